#include "monitors/CHostDriverInfo.h"

namespace {

#define DRV_NAME HOSTRES_TEXT(_DriverInfo, Name, "Name")
#define DRV_SIGN HOSTRES_TEXT(_DriverInfo, Sign, "Sign")
#define DRV_PATH HOSTRES_TEXT(_DriverInfo, Path, "Path")
#define DRV_COMPANY HOSTRES_TEXT(_DriverInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostDriverInfo",
    .sourceFile = "HostDriverInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkTerminalHostDriver';",
    .createSql = "CREATE TABLE tlkTerminalHostDriver (ID INTEGER PRIMARY KEY, Name TEXT,        Sign TEXT, Path TEXT, "
                 "Company TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalHostDriver;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalHostDriver_Name ON tlkTerminalHostDriver (Name);",
    .key = {DRV_NAME},
    .compared = {DRV_PATH},
    .restored = {DRV_NAME, DRV_COMPANY, DRV_PATH},
    .insert = {"INSERT INTO tlkTerminalHostDriver (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {DRV_NAME, DRV_SIGN, DRV_PATH, DRV_COMPANY}},
    .update = {"UPDATE tlkTerminalHostDriver SET Path = ? WHERE Name = ?;",
               {DRV_PATH, DRV_NAME}},
    .remove = {"DELETE FROM tlkTerminalHostDriver WHERE Name = ?;", {DRV_NAME}},
    .period = 60,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 2, .text4 = DRV_NAME, .text524 = DRV_PATH, .text784 = DRV_COMPANY};

}  // namespace

CHostDriverInfo::CHostDriverInfo(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostDriverInfo) {}

HOSTRES_MONITOR_FACTORY(CHostDriverInfo)
