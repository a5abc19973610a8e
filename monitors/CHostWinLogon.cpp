#include "monitors/CHostWinLogon.h"

namespace {

#define LOGIN_NAME HOSTRES_TEXT(_LoginInfo, Name, "Name")
#define LOGIN_PATH HOSTRES_TEXT(_LoginInfo, Path, "Path")
#define LOGIN_COMPANY HOSTRES_TEXT(_LoginInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostWinLogon",
    .sourceFile = "HostWinLogon",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostLogin';",
    .createSql = "CREATE TABLE tlkHostLogin (ID INTEGER PRIMARY KEY, Name TEXT, Path TEXT, Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostLogin;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostLogin_Name ON tlkHostLogin (Name);",
    .key = {LOGIN_NAME},
    .compared = {LOGIN_PATH},
    .restored = {LOGIN_NAME, LOGIN_PATH, LOGIN_COMPANY},
    .insert = {"INSERT INTO tlkHostLogin (Name, Path, Company) VALUES (?, ?, ?);",
               {LOGIN_NAME, LOGIN_PATH, LOGIN_COMPANY}},
    .update = {"UPDATE tlkHostLogin SET Path = ?, Company = ? WHERE Name = ?;",
               {LOGIN_PATH, LOGIN_COMPANY, LOGIN_NAME}},
    .remove = {"DELETE FROM tlkHostLogin WHERE Name = ?;", {LOGIN_NAME}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{
    .itemKind = 6, .text4 = LOGIN_NAME, .text524 = LOGIN_PATH, .text784 = LOGIN_COMPANY};

}  // namespace

CHostWinLogon::CHostWinLogon(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostLoginInfo) {}

HOSTRES_MONITOR_FACTORY(CHostWinLogon)
