#pragma once

#include "monitors/SingleRecordMonitor.h"

// The account and password state of the machine, one row.
class CHostSafeConfig : public hostres::SingleRecordMonitor<_SafeConfigInfo, IHostSecureConfigMonitor> {
public:
    CHostSafeConfig(const char* dbPath, hostres::Env& env);

    // 1 when the collector gave a record (copied into `record`), else 0.
    int GetSafeConfigInfo(_SafeConfigInfo& record) { return CollectRecord(record) ? 1 : 0; }
};
