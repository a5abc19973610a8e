#include "monitors/CHostJobs.h"

namespace {

constexpr hostres::FieldDesc kJobName = HOSTRES_TEXT(_JobInfo, Name, "Name");
constexpr hostres::FieldDesc kJobIcon = HOSTRES_TEXT(_JobInfo, Icon, "Icon");
constexpr hostres::FieldDesc kJobSign = HOSTRES_TEXT(_JobInfo, Sign, "Sign");
constexpr hostres::FieldDesc kJobPath = HOSTRES_TEXT(_JobInfo, Path, "Path");
constexpr hostres::FieldDesc kJobCompany = HOSTRES_TEXT(_JobInfo, Company, "Company");

const hostres::MonitorSpec kSpec{
    .className = "CHostJobs",
    .sourceFile = "HostJobs",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostJobs';",
    .createSql =
        "CREATE TABLE tlkHostJobs (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path TEXT, "
        "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostJobs;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostJobs_Name ON tlkHostJobs (Name);",
    .key = {kJobName},
    .compared = {kJobPath},
    .restored = {kJobName, kJobCompany, kJobPath},
    .insert = {"INSERT INTO tlkHostJobs (Name, Icon, Sign, Path, Company) VALUES (?, ?, ?, ?, ?);",
               {kJobName, kJobIcon, kJobSign, kJobPath, kJobCompany}},
    .update = {"UPDATE tlkHostJobs SET Icon = ?, Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {kJobIcon, kJobSign, kJobPath, kJobCompany, kJobName}},
    .remove = {"DELETE FROM tlkHostJobs WHERE Name = ?;", {kJobName}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

const hostres::ConfigItemSpec kItem{.itemKind = 7, .displayName = kJobName, .path = kJobPath, .company = kJobCompany};

}  // namespace

CHostJobs::CHostJobs(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostPlanInfo) {}

HOSTRES_MONITOR_FACTORY(CHostJobs)
