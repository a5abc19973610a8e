#include "monitors/CHostDriverInfo.h"

namespace {

constexpr hostres::FieldDesc kDrvName = HOSTRES_TEXT(_DriverInfo, Name, "Name");
constexpr hostres::FieldDesc kDrvSign = HOSTRES_TEXT(_DriverInfo, Sign, "Sign");
constexpr hostres::FieldDesc kDrvPath = HOSTRES_TEXT(_DriverInfo, Path, "Path");
constexpr hostres::FieldDesc kDrvCompany = HOSTRES_TEXT(_DriverInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostDriverInfo",
    .sourceFile = "HostDriverInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkTerminalHostDriver';",
    .createSql =
        "CREATE TABLE tlkTerminalHostDriver (ID INTEGER PRIMARY KEY, Name TEXT,        Sign TEXT, Path TEXT, "
        "Company TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalHostDriver;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalHostDriver_Name ON tlkTerminalHostDriver (Name);",
    .key = {kDrvName},
    .compared = {kDrvPath},
    .restored = {kDrvName, kDrvCompany, kDrvPath},
    .insert = {"INSERT INTO tlkTerminalHostDriver (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {kDrvName, kDrvSign, kDrvPath, kDrvCompany}},
    .update = {"UPDATE tlkTerminalHostDriver SET Path = ? WHERE Name = ?;", {kDrvPath, kDrvName}},
    .remove = {"DELETE FROM tlkTerminalHostDriver WHERE Name = ?;", {kDrvName}},
    .period = 60,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 2, .displayName = kDrvName, .path = kDrvPath, .company = kDrvCompany};

}  // namespace

CHostDriverInfo::CHostDriverInfo(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostDriverInfo) {}

HOSTRES_MONITOR_FACTORY(CHostDriverInfo)
