#include "monitors/CHostSafeConfig.h"

namespace {

constexpr hostres::FieldDesc kConfigAccountOutDate = HOSTRES_TEXT(_SafeConfigInfo, AccountOutDate, "AccountOutDate");
constexpr hostres::FieldDesc kConfigLastPwdSetTime = HOSTRES_TEXT(_SafeConfigInfo, LastPwdSetTime, "LastPwdSetTime");
constexpr hostres::FieldDesc kConfigPwdOutDate = HOSTRES_TEXT(_SafeConfigInfo, PwdOutDate, "PwdOutDate");
constexpr hostres::FieldDesc kConfigPwdChg = HOSTRES_TEXT(_SafeConfigInfo, PwdChg, "PwdChg");
constexpr hostres::FieldDesc kConfigPwdState = HOSTRES_INT(_SafeConfigInfo, PwdState, "PwdState", Int32Text);
const hostres::FieldList kColumns = {kConfigAccountOutDate, kConfigLastPwdSetTime, kConfigPwdOutDate, kConfigPwdChg,
                                     kConfigPwdState};

const hostres::MonitorSpec kSpec{
    .className = "CHostSafeConfig",
    .sourceFile = "HostSafeConfig",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostSafeConfig';",
    .createSql =
        "CREATE TABLE tlkHostSafeConfig (ID INTEGER PRIMARY KEY, AccountOutDate TEXT, LastPwdSetTime TEXT, "
        "PwdOutDate TEXT, PwdChg TEXT, PwdState TEXT);",
    .selectSql = "SELECT * FROM tlkHostSafeConfig;",
    .key = {},       // one row
    .compared = {},  // the whole record is compared
    .restored = kColumns,
    .insert = {"INSERT INTO tlkHostSafeConfig (AccountOutDate, LastPwdSetTime, PwdOutDate, PwdChg, PwdState) "
               "VALUES (?, ?, ?, ?, ?);",
               kColumns},
    .update = {"UPDATE tlkHostSafeConfig SET AccountOutDate = ?, LastPwdSetTime = ?, PwdOutDate = ?, PwdChg = ?, "
               "PwdState = ?;",
               kColumns},
    .remove = {},
    .period = 6,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Deliver,
    .writeMode = hostres::WriteMode::EachStatement,
};

}  // namespace

CHostSafeConfig::CHostSafeConfig(const char* dbPath, hostres::Env& env)
    : SingleRecordMonitor(dbPath, env, kSpec, &CvnGetHostSafeConfigInfo, &CvnDestroySafeConfigInfo, DestroyNull::No) {}

HOSTRES_MONITOR_FACTORY(CHostSafeConfig)
