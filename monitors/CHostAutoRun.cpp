#include "monitors/CHostAutoRun.h"

namespace {

constexpr hostres::FieldDesc kArName = HOSTRES_TEXT(_AutoStartInfo, Name, "Name");
constexpr hostres::FieldDesc kArIcon = HOSTRES_TEXT(_AutoStartInfo, Icon, "Icon");
constexpr hostres::FieldDesc kArSign = HOSTRES_TEXT(_AutoStartInfo, Sign, "Sign");
constexpr hostres::FieldDesc kArPath = HOSTRES_TEXT(_AutoStartInfo, Path, "Path");
constexpr hostres::FieldDesc kArCompany = HOSTRES_TEXT(_AutoStartInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostAutoRun",
    .sourceFile = "HostAutoRun",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostAutoRun';",
    .createSql =
        "CREATE TABLE tlkHostAutoRun (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path "
        "TEXT, Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostAutoRun;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostAutoRun_Name ON tlkHostAutoRun (Name);",
    .key = {kArName},
    .compared = {kArPath},
    .restored = {kArName, kArPath},
    .insert = {"INSERT INTO tlkHostAutoRun (Name, Icon, Sign, Path, Company) VALUES (?, ?, ?, ?, ?);",
               {kArName, kArIcon, kArSign, kArPath, kArCompany}},
    .update = {"UPDATE tlkHostAutoRun SET Icon = ?, Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {kArIcon, kArSign, kArPath, kArCompany, kArName}},
    .remove = {"DELETE FROM tlkHostAutoRun WHERE Name = ?;", {kArName}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 3, .displayName = kArName, .path = kArPath, .company = kArCompany};

}  // namespace

CHostAutoRun::CHostAutoRun(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostAutoStartInfo) {}

HOSTRES_MONITOR_FACTORY(CHostAutoRun)
