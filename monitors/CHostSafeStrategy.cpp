#include "monitors/CHostSafeStrategy.h"

namespace {

constexpr hostres::FieldDesc kPolicyCheckLevel = HOSTRES_INT(_SafeStrategyInfo, CheckLevel, "CheckLevel", Int32);
constexpr hostres::FieldDesc kPolicyChgInterval =
    HOSTRES_INT(_SafeStrategyInfo, PwdChgInterval, "PwdChgInterval", Int32);
constexpr hostres::FieldDesc kPolicyMinLen = HOSTRES_INT(_SafeStrategyInfo, PwdMinLen, "PwdMinLen", Int32);
constexpr hostres::FieldDesc kPolicyHistoryNum = HOSTRES_INT(_SafeStrategyInfo, PwdHistoryNum, "PwdHistoryNum", Int32);
constexpr hostres::FieldDesc kPolicyUseGuest = HOSTRES_INT(_SafeStrategyInfo, UseGuest, "UseGuest", Int32);
const hostres::FieldList kColumns = {kPolicyCheckLevel, kPolicyChgInterval, kPolicyMinLen, kPolicyHistoryNum,
                                     kPolicyUseGuest};

const hostres::MonitorSpec kSpec{
    .className = "CHostSafeStrategy",
    .sourceFile = "HostSafeStrategy",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostSafePolicy';",
    .createSql =
        "CREATE TABLE tlkHostSafePolicy (ID INTEGER PRIMARY KEY, CheckLevel INTEGER, PwdChgInterval "
        "INTEGER, PwdMinLen INTEGER, PwdHistoryNum INTEGER, UseGuest INTEGER);",
    .selectSql = "SELECT * FROM tlkHostSafePolicy;",
    .key = {},       // one row
    .compared = {},  // the whole record is compared
    .restored = kColumns,
    .insert = {"INSERT INTO tlkHostSafePolicy (CheckLevel, PwdChgInterval, PwdMinLen, PwdHistoryNum, UseGuest) "
               "VALUES (?, ?, ?, ?, ?);",
               kColumns},
    .update = {"UPDATE tlkHostSafePolicy SET CheckLevel = ?, PwdChgInterval = ?, PwdMinLen = ?, PwdHistoryNum = ?, "
               "UseGuest = ?;",
               kColumns},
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
