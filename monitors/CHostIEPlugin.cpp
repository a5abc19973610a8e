#include "monitors/CHostIEPlugin.h"

namespace {

constexpr hostres::FieldDesc kIepName = HOSTRES_TEXT(_IEPluginInfo, Name, "Name");
constexpr hostres::FieldDesc kIepSign = HOSTRES_TEXT(_IEPluginInfo, Sign, "Sign");
constexpr hostres::FieldDesc kIepPath = HOSTRES_TEXT(_IEPluginInfo, Path, "Path");
constexpr hostres::FieldDesc kIepCompany = HOSTRES_TEXT(_IEPluginInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostIEPlugin",
    .sourceFile = "HostIEPlugin",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostIEPlugin';",
    .createSql =
        "CREATE TABLE tlkHostIEPlugin (ID INTEGER PRIMARY KEY, Name TEXT,Icon TEXT, Sign TEXT, Path TEXT, "
        "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostIEPlugin;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostIEPlugin_Name ON tlkHostIEPlugin (Name);",
    .key = {kIepName},
    .compared = {kIepPath},
    .restored = {kIepName, kIepCompany, kIepPath},
    // The Icon column is never written: the record has no icon.
    .insert = {"INSERT INTO tlkHostIEPlugin (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {kIepName, kIepSign, kIepPath, kIepCompany}},
    .update = {"UPDATE tlkHostIEPlugin SET Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {kIepSign, kIepPath, kIepCompany, kIepName}},
    .remove = {"DELETE FROM tlkHostIEPlugin WHERE Name = ?;", {kIepName}},
    .period = 60,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 4, .displayName = kIepName, .path = kIepPath, .company = kIepCompany};

}  // namespace

CHostIEPlugin::CHostIEPlugin(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostIEPluginInfo) {}

HOSTRES_MONITOR_FACTORY(CHostIEPlugin)
