#pragma once

#include "monitors/MonitorFramework.h"

// The listening ports, by protocol, address and port. The owner is compared
// by program (name and executable), not by process id: a daemon that restarts
// keeps its port without a report.
class CHostListenPort : public hostres::ListMonitor<_ListenPortInfo, IHostListenPortMonitor> {
public:
    CHostListenPort(const char* dbPath, hostres::Env& env);
};
