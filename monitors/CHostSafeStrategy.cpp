#include "monitors/CHostSafeStrategy.h"

namespace {

#define POLICY_CHECK_LEVEL HOSTRES_INT(_SafeStrategyInfo, CheckLevel, "CheckLevel", Int32)
#define POLICY_CHG_INTERVAL HOSTRES_INT(_SafeStrategyInfo, PwdChgInterval, "PwdChgInterval", Int32)
#define POLICY_MIN_LEN HOSTRES_INT(_SafeStrategyInfo, PwdMinLen, "PwdMinLen", Int32)
#define POLICY_HISTORY_NUM HOSTRES_INT(_SafeStrategyInfo, PwdHistoryNum, "PwdHistoryNum", Int32)
#define POLICY_USE_GUEST HOSTRES_INT(_SafeStrategyInfo, UseGuest, "UseGuest", Int32)
#define POLICY_COLUMNS POLICY_CHECK_LEVEL, POLICY_CHG_INTERVAL, POLICY_MIN_LEN, POLICY_HISTORY_NUM, POLICY_USE_GUEST

const hostres::MonitorSpec kSpec{
    .className = "CHostSafeStrategy",
    .sourceFile = "HostSafeStrategy",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostSafePolicy';",
    .createSql = "CREATE TABLE tlkHostSafePolicy (ID INTEGER PRIMARY KEY, CheckLevel INTEGER, PwdChgInterval "
                 "INTEGER, PwdMinLen INTEGER, PwdHistoryNum INTEGER, UseGuest INTEGER);",
    .selectSql = "SELECT * FROM tlkHostSafePolicy;",
    .key = {},  // one row
    .compared = {},  // the whole record is compared
    .restored = {POLICY_COLUMNS},
    .insert = {"INSERT INTO tlkHostSafePolicy (CheckLevel, PwdChgInterval, PwdMinLen, PwdHistoryNum, UseGuest) "
               "VALUES (?, ?, ?, ?, ?);",
               {POLICY_COLUMNS}},
    .update = {"UPDATE tlkHostSafePolicy SET CheckLevel = ?, PwdChgInterval = ?, PwdMinLen = ?, PwdHistoryNum = ?, "
               "UseGuest = ?;",
               {POLICY_COLUMNS}},
    .remove = {},
    .period = 6,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Deliver,
    .writeMode = hostres::WriteMode::EachStatement,
};

}  // namespace

CHostSafeStrategy::CHostSafeStrategy(const char* dbPath, hostres::Env& env)
    : SingleRecordMonitor(dbPath, env, kSpec, &CvnGetHostSafeStrategyInfo, &CvnDestroySafeStrategyInfo,
                          DestroyNull::Yes) {}

HOSTRES_MONITOR_FACTORY(CHostSafeStrategy)
