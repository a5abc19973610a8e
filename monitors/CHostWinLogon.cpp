#include "monitors/CHostWinLogon.h"

namespace {

constexpr hostres::FieldDesc kLoginName = HOSTRES_TEXT(_LoginInfo, Name, "Name");
constexpr hostres::FieldDesc kLoginPath = HOSTRES_TEXT(_LoginInfo, Path, "Path");
constexpr hostres::FieldDesc kLoginCompany = HOSTRES_TEXT(_LoginInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostWinLogon",
    .sourceFile = "HostWinLogon",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostLogin';",
    .createSql = "CREATE TABLE tlkHostLogin (ID INTEGER PRIMARY KEY, Name TEXT, Path TEXT, Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostLogin;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostLogin_Name ON tlkHostLogin (Name);",
    .key = {kLoginName},
    .compared = {kLoginPath},
    .restored = {kLoginName, kLoginPath, kLoginCompany},
    .insert = {"INSERT INTO tlkHostLogin (Name, Path, Company) VALUES (?, ?, ?);",
               {kLoginName, kLoginPath, kLoginCompany}},
    .update = {"UPDATE tlkHostLogin SET Path = ?, Company = ? WHERE Name = ?;",
               {kLoginPath, kLoginCompany, kLoginName}},
    .remove = {"DELETE FROM tlkHostLogin WHERE Name = ?;", {kLoginName}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{
    .itemKind = 6, .displayName = kLoginName, .path = kLoginPath, .company = kLoginCompany};

}  // namespace

CHostWinLogon::CHostWinLogon(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostLoginInfo) {}

HOSTRES_MONITOR_FACTORY(CHostWinLogon)
