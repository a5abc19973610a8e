#include "monitors/CHostService.h"

namespace {

#define SVC_DISPLAY_NAME HOSTRES_TEXT(_ServiceInfo, DisplayName, "DisplayName")
#define SVC_NAME HOSTRES_TEXT(_ServiceInfo, Name, "Name")
#define SVC_DESCRIPTION HOSTRES_TEXT(_ServiceInfo, Description, "Description")
#define SVC_COMPANY HOSTRES_TEXT(_ServiceInfo, Company, "Company")
#define SVC_PATH HOSTRES_TEXT(_ServiceInfo, Path, "Path")
// Every column is text: the codes are stored as decimal text.
#define SVC_TYPE HOSTRES_INT(_ServiceInfo, Type, "Type", Int32Text)
#define SVC_STATUS HOSTRES_INT(_ServiceInfo, Status, "Status", Int32Text)

const hostres::MonitorSpec kSpec{
    .className = "CHostService",
    .sourceFile = "HostService",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostService';",
    .createSql = "CREATE TABLE tlkHostService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tDisplayName TEXT, Description "
                 "TEXT, Status TEXT, Type TEXT, Company TEXT, Path TEXT);",
    .selectSql = "SELECT * FROM tlkHostService;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostService_Name ON tlkHostService (Name);",
    .key = {SVC_NAME},
    .compared = {SVC_STATUS},
    .restored = {SVC_NAME, SVC_DISPLAY_NAME, SVC_PATH, SVC_STATUS},
    .insert = {"INSERT INTO tlkHostService (Name, DisplayName, Description, Status, Type, Company, Path) VALUES (?, "
               "?, ?, ?, ?, ?, ?);",
               {SVC_NAME, SVC_DISPLAY_NAME, SVC_DESCRIPTION, SVC_STATUS, SVC_TYPE, SVC_COMPANY, SVC_PATH}},
    .update = {"UPDATE tlkHostService SET Status = ? WHERE Name = ?;", {SVC_STATUS, SVC_NAME}},
    .remove = {"DELETE FROM tlkHostService WHERE Name = ?;", {SVC_NAME}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{
    .itemKind = 1, .text4 = SVC_DISPLAY_NAME, .text524 = SVC_PATH, .text784 = SVC_COMPANY, .text1304 = SVC_NAME};

}  // namespace

CHostService::CHostService(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostServiceInfo) {}

HOSTRES_MONITOR_FACTORY(CHostService)
