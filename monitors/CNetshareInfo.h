#pragma once

#include "monitors/MonitorFramework.h"

// The shared folders of the machine.
class CNetshareInfo : public hostres::ListMonitor<_NetshareInfo, IHostNetshareMonitor> {
public:
    CNetshareInfo(const char* dbPath, hostres::Env& env);
};
