#include "monitors/CHostNetService.h"

namespace {

#define SPI_NAME HOSTRES_TEXT(SPIInfo, Name, "Name")
#define SPI_SIGN HOSTRES_TEXT(SPIInfo, Sign, "Sign")
#define SPI_PATH HOSTRES_TEXT(SPIInfo, Path, "Path")
#define SPI_COMPANY HOSTRES_TEXT(SPIInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostNetService",
    .sourceFile = "HostNetService",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostNetService';",
    .createSql = "CREATE TABLE tlkHostNetService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tSign TEXT, Path TEXT, "
                 "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostNetService;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostNetService_Name ON tlkHostNetService (Name);",
    .key = {SPI_NAME},
    .compared = {SPI_PATH},
    .restored = {SPI_NAME, SPI_COMPANY, SPI_PATH},
    .insert = {"INSERT INTO tlkHostNetService (Name, Sign, Path, Company) VALUES (?, ?, ?, ?);",
               {SPI_NAME, SPI_SIGN, SPI_PATH, SPI_COMPANY}},
    .update = {"UPDATE tlkHostNetService SET Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {SPI_SIGN, SPI_PATH, SPI_COMPANY, SPI_NAME}},
    .remove = {"DELETE FROM tlkHostNetService WHERE Name = ?;", {SPI_NAME}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

const hostres::ConfigItemSpec kItem{.itemKind = 5, .text4 = SPI_NAME, .text524 = SPI_PATH, .text784 = SPI_COMPANY};

}  // namespace

CHostNetService::CHostNetService(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostSPIInfo) {}

HOSTRES_MONITOR_FACTORY(CHostNetService)
