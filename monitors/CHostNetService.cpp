#include "monitors/CHostNetService.h"

namespace {

constexpr hostres::FieldDesc kSpiName = HOSTRES_TEXT(SPIInfo, Name, "Name");
constexpr hostres::FieldDesc kSpiSign = HOSTRES_TEXT(SPIInfo, Sign, "Sign");
constexpr hostres::FieldDesc kSpiPath = HOSTRES_TEXT(SPIInfo, Path, "Path");
constexpr hostres::FieldDesc kSpiCompany = HOSTRES_TEXT(SPIInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostNetService",
    .sourceFile = "HostNetService",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostNetService';",
    .createSql =
        "CREATE TABLE tlkHostNetService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tSign TEXT, Path TEXT, "
        "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostNetService;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostNetService_Name ON tlkHostNetService (Name);",
    .key = {kSpiName},
    .compared = {kSpiPath},
    .restored = {kSpiName, kSpiCompany, kSpiPath},
    .insert = {"INSERT INTO tlkHostNetService (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {kSpiName, kSpiSign, kSpiPath, kSpiCompany}},
    .update = {"UPDATE tlkHostNetService SET Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {kSpiSign, kSpiPath, kSpiCompany, kSpiName}},
    .remove = {"DELETE FROM tlkHostNetService WHERE Name = ?;", {kSpiName}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

const hostres::ConfigItemSpec kItem{.itemKind = 5, .displayName = kSpiName, .path = kSpiPath, .company = kSpiCompany};

}  // namespace

CHostNetService::CHostNetService(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostSPIInfo) {}

HOSTRES_MONITOR_FACTORY(CHostNetService)
