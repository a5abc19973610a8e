#pragma once

#include "monitors/MonitorFramework.h"

// What the machine runs in: one record, kept in a table of one row. Its first
// scan is an addition, any later change an update of that row.
class CHostVirtualization : public hostres::ListMonitor<_VirtualizationInfo, IHostVirtualizationMonitor> {
public:
    CHostVirtualization(const char* dbPath, hostres::Env& env);
};
