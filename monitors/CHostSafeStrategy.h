#pragma once

#include "monitors/SingleRecordMonitor.h"

// The password policy of the machine, one row.
class CHostSafeStrategy : public hostres::SingleRecordMonitor<_SafeStrategyInfo, IHostSecurePolicyMonitor> {
public:
    CHostSafeStrategy(const char* dbPath, hostres::Env& env);

    // 1 when the collector gave a record (copied into `record`), else 0.
    int GetSafeStrategyInfo(_SafeStrategyInfo& record) { return CollectRecord(record) ? 1 : 0; }
};
