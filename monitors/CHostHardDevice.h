#pragma once

#include "monitors/MonitorFramework.h"

// The one summary record of the machine's main components. Every byte of it
// counts: a change anywhere, stored or not, rewrites the row.
class CHostHardDevice : public hostres::ListMonitor<_HostHardware, IHostHDInfoMonitor> {
public:
    CHostHardDevice(const char* dbPath, hostres::Env& env);

    // 1 when the collector gave a record (copied into `record`), else 0.
    int GetHostHardwareInfo(_HostHardware& record);

protected:
    bool Collect(Lists& lists) override;
    void FindChanges(Lists& lists) override;
};
