#include "monitors/CHostService.h"

namespace {

constexpr hostres::FieldDesc kSvcDisplayName = HOSTRES_TEXT(_ServiceInfo, DisplayName, "DisplayName");
constexpr hostres::FieldDesc kSvcName = HOSTRES_TEXT(_ServiceInfo, Name, "Name");
constexpr hostres::FieldDesc kSvcDescription = HOSTRES_TEXT(_ServiceInfo, Description, "Description");
constexpr hostres::FieldDesc kSvcCompany = HOSTRES_TEXT(_ServiceInfo, Company, "Company");
constexpr hostres::FieldDesc kSvcPath = HOSTRES_TEXT(_ServiceInfo, Path, "Path");
// Every column is text: the codes are stored as decimal text.
constexpr hostres::FieldDesc kSvcType = HOSTRES_INT(_ServiceInfo, Type, "Type", Int32Text);
constexpr hostres::FieldDesc kSvcStatus = HOSTRES_INT(_ServiceInfo, Status, "Status", Int32Text);

const hostres::MonitorSpec kSpec{
    .className = "CHostService",
    .sourceFile = "HostService",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostService';",
    .createSql =
        "CREATE TABLE tlkHostService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tDisplayName TEXT, Description "
        "TEXT, Status TEXT, Type TEXT, Company TEXT, Path TEXT);",
    .selectSql = "SELECT * FROM tlkHostService;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostService_Name ON tlkHostService (Name);",
    .key = {kSvcName},
    .compared = {kSvcStatus},
    .restored = {kSvcName, kSvcDisplayName, kSvcPath, kSvcStatus},
    .insert = {"INSERT INTO tlkHostService (Name, DisplayName, Description, Status, Type, Company, Path) VALUES (?, "
               "?, ?, ?, ?, ?, ?);",
               {kSvcName, kSvcDisplayName, kSvcDescription, kSvcStatus, kSvcType, kSvcCompany, kSvcPath}},
    .update = {"UPDATE tlkHostService SET Status = ? WHERE Name = ?;", {kSvcStatus, kSvcName}},
    .remove = {"DELETE FROM tlkHostService WHERE Name = ?;", {kSvcName}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const hostres::ConfigItemSpec kItem{
    .itemKind = 1, .displayName = kSvcDisplayName, .path = kSvcPath, .company = kSvcCompany, .serviceName = kSvcName};

}  // namespace

CHostService::CHostService(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostServiceInfo) {}

HOSTRES_MONITOR_FACTORY(CHostService)
