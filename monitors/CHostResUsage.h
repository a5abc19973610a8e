#pragma once

#include "monitors/MonitorFramework.h"

// Keeps the resource-usage table; its scan collects, stores and reports nothing.
class CHostResUsage : public hostres::ListMonitor<_SysResource, IHostResUsageMonitor> {
public:
    CHostResUsage(const char* dbPath, hostres::Env& env);

    void CheckHostResChanged() override {}
};
