#include "monitors/CHostAutoRun.h"

namespace {

#define AR_NAME HOSTRES_TEXT(_AutoStartInfo, Name, "Name")
#define AR_ICON HOSTRES_TEXT(_AutoStartInfo, Icon, "Icon")
#define AR_SIGN HOSTRES_TEXT(_AutoStartInfo, Sign, "Sign")
#define AR_PATH HOSTRES_TEXT(_AutoStartInfo, Path, "Path")
#define AR_COMPANY HOSTRES_TEXT(_AutoStartInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostAutoRun",
    .sourceFile = "HostAutoRun",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostAutoRun';",
    .createSql = "CREATE TABLE tlkHostAutoRun (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path "
                 "TEXT, Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostAutoRun;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostAutoRun_Name ON tlkHostAutoRun (Name);",
    .key = {AR_NAME},
    .compared = {AR_PATH},
    .restored = {AR_NAME, AR_PATH},
    .insert = {"INSERT INTO tlkHostAutoRun (Name, Icon, Sign, Path, Company) VALUES (?, ?, ?, ?, ?);",
               {AR_NAME, AR_ICON, AR_SIGN, AR_PATH, AR_COMPANY}},
    .update = {"UPDATE tlkHostAutoRun SET Icon = ?, Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {AR_ICON, AR_SIGN, AR_PATH, AR_COMPANY, AR_NAME}},
    .remove = {"DELETE FROM tlkHostAutoRun WHERE Name = ?;", {AR_NAME}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 3, .text4 = AR_NAME, .text524 = AR_PATH, .text784 = AR_COMPANY};

}  // namespace

CHostAutoRun::CHostAutoRun(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostAutoStartInfo) {}

HOSTRES_MONITOR_FACTORY(CHostAutoRun)
