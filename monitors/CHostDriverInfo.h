#pragma once

#include "monitors/SignedItemMonitor.h"

// The installed drivers of the machine, offered to the host as they change.
class CHostDriverInfo : public hostres::SignedItemMonitor<_DriverInfo, IHostDriverMonitor> {
public:
    CHostDriverInfo(const char* dbPath, hostres::Env& env);
};
