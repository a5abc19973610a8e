#include "monitors/CHostJobs.h"

namespace {

#define JOB_NAME HOSTRES_TEXT(_JobInfo, Name, "Name")
#define JOB_ICON HOSTRES_TEXT(_JobInfo, Icon, "Icon")
#define JOB_SIGN HOSTRES_TEXT(_JobInfo, Sign, "Sign")
#define JOB_PATH HOSTRES_TEXT(_JobInfo, Path, "Path")
#define JOB_COMPANY HOSTRES_TEXT(_JobInfo, Company, "Company")

const hostres::MonitorSpec kSpec{
    .className = "CHostJobs",
    .sourceFile = "HostJobs",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostJobs';",
    .createSql = "CREATE TABLE tlkHostJobs (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path TEXT, "
                 "Company TEXT);",
    .selectSql = "SELECT * FROM tlkHostJobs;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostJobs_Name ON tlkHostJobs (Name);",
    .key = {JOB_NAME},
    .compared = {JOB_PATH},
    .restored = {JOB_NAME, JOB_COMPANY, JOB_PATH},
    .insert = {"INSERT INTO tlkHostJobs (Name, Icon, Sign, Path, Company) VALUES (?, ?, ?, ?, ?);",
               {JOB_NAME, JOB_ICON, JOB_SIGN, JOB_PATH, JOB_COMPANY}},
    .update = {"UPDATE tlkHostJobs SET Icon = ?, Sign = ?, Path = ?, Company = ? WHERE Name = ?;",
               {JOB_ICON, JOB_SIGN, JOB_PATH, JOB_COMPANY, JOB_NAME}},
    .remove = {"DELETE FROM tlkHostJobs WHERE Name = ?;", {JOB_NAME}},
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

const hostres::ConfigItemSpec kItem{.itemKind = 7, .text4 = JOB_NAME, .text524 = JOB_PATH, .text784 = JOB_COMPANY};

}  // namespace

CHostJobs::CHostJobs(const char* dbPath, hostres::Env& env)
    : SignedItemMonitor(dbPath, env, kSpec, kItem, &CvnGetHostPlanInfo) {}

HOSTRES_MONITOR_FACTORY(CHostJobs)
