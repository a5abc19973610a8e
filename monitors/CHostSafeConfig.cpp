#include "monitors/CHostSafeConfig.h"

namespace {

#define CONFIG_ACCOUNT_OUT_DATE HOSTRES_TEXT(_SafeConfigInfo, AccountOutDate, "AccountOutDate")
#define CONFIG_LAST_PWD_SET_TIME HOSTRES_TEXT(_SafeConfigInfo, LastPwdSetTime, "LastPwdSetTime")
#define CONFIG_PWD_OUT_DATE HOSTRES_TEXT(_SafeConfigInfo, PwdOutDate, "PwdOutDate")
#define CONFIG_PWD_CHG HOSTRES_TEXT(_SafeConfigInfo, PwdChg, "PwdChg")
#define CONFIG_PWD_STATE HOSTRES_INT(_SafeConfigInfo, PwdState, "PwdState", Int32Text)
#define CONFIG_COLUMNS \
    CONFIG_ACCOUNT_OUT_DATE, CONFIG_LAST_PWD_SET_TIME, CONFIG_PWD_OUT_DATE, CONFIG_PWD_CHG, CONFIG_PWD_STATE

const hostres::MonitorSpec kSpec{
    .className = "CHostSafeConfig",
    .sourceFile = "HostSafeConfig",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostSafeConfig';",
    .createSql = "CREATE TABLE tlkHostSafeConfig (ID INTEGER PRIMARY KEY, AccountOutDate TEXT, LastPwdSetTime TEXT, "
                 "PwdOutDate TEXT, PwdChg TEXT, PwdState TEXT);",
    .selectSql = "SELECT * FROM tlkHostSafeConfig;",
    .key = {},  // one row
    .compared = {},  // the whole record is compared
    .restored = {CONFIG_COLUMNS},
    .insert = {"INSERT INTO tlkHostSafeConfig (AccountOutDate, LastPwdSetTime, PwdOutDate, PwdChg, PwdState) "
               "VALUES (?, ?, ?, ?, ?);",
               {CONFIG_COLUMNS}},
    .update = {"UPDATE tlkHostSafeConfig SET AccountOutDate = ?, LastPwdSetTime = ?, PwdOutDate = ?, PwdChg = ?, "
               "PwdState = ?;",
               {CONFIG_COLUMNS}},
    .remove = {},
    .period = 6,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Deliver,
    .writeMode = hostres::WriteMode::EachStatement,
};

}  // namespace

CHostSafeConfig::CHostSafeConfig(const char* dbPath, hostres::Env& env)
    : SingleRecordMonitor(dbPath, env, kSpec, &CvnGetHostSafeConfigInfo, &CvnDestroySafeConfigInfo,
                          DestroyNull::No) {}

HOSTRES_MONITOR_FACTORY(CHostSafeConfig)
