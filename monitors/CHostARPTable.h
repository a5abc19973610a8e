#pragma once

#include "monitors/MonitorFramework.h"

// Which IP address each MAC address has. The stored table only grows: an
// address that leaves the ARP table stays known.
class CHostARPTable : public hostres::ListMonitor<_ArpInfo, IHostARPTableMonitor> {
public:
    CHostARPTable(const char* dbPath, hostres::Env& env);
};
