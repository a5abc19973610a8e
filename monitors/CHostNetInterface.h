#pragma once

#include "monitors/MonitorFramework.h"

// The network interfaces, one record per interface: a changed address, gateway,
// state or link property of a known interface is an update of it.
class CHostNetInterface : public hostres::ListMonitor<_NetInterfaceInfo, IHostNetInterfaceMonitor> {
public:
    CHostNetInterface(const char* dbPath, hostres::Env& env);
};
