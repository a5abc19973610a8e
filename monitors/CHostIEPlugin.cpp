#include "monitors/CHostIEPlugin.h"

namespace {

#define IEP_NAME HOSTRES_TEXT(_IEPluginInfo, Name, "Name")
#define IEP_SIGN HOSTRES_TEXT(_IEPluginInfo, Sign, "Sign")
#define IEP_PATH HOSTRES_TEXT(_IEPluginInfo, Path, "Path")
#define IEP_COMPANY HOSTRES_TEXT(_IEPluginInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostIEPlugin",
    .sourceFile = "HostIEPlugin",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostIEPlugin';",
    .createSql = "CREATE TABLE tlkHostIEPlugin (ID INTEGER PRIMARY KEY, Name TEXT,Icon TEXT, Sign TEXT, Path TEXT, "
                 "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostIEPlugin;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostIEPlugin_Name ON tlkHostIEPlugin (Name);",
    .key = {IEP_NAME},
    .compared = {IEP_PATH},
    .restored = {IEP_NAME, IEP_COMPANY, IEP_PATH},
    // The Icon column is never written: the record has no icon.
    .insert = {"INSERT INTO tlkHostIEPlugin (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {IEP_NAME, IEP_SIGN, IEP_PATH, IEP_COMPANY}},
    .update = {"UPDATE tlkHostIEPlugin SET Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {IEP_SIGN, IEP_PATH, IEP_COMPANY, IEP_NAME}},
    .remove = {"DELETE FROM tlkHostIEPlugin WHERE Name = ?;", {IEP_NAME}},
    .period = 60,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{.itemKind = 4, .text4 = IEP_NAME, .text524 = IEP_PATH, .text784 = IEP_COMPANY};

}  // namespace

CHostIEPlugin::CHostIEPlugin(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostIEPluginInfo) {}

HOSTRES_MONITOR_FACTORY(CHostIEPlugin)
