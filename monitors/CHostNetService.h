#pragma once

#include "monitors/SignedItemMonitor.h"

// The network service providers of the machine, offered to the host as they
// change. Each row is written on its own: a failure keeps the rows before it.
class CHostNetService : public hostres::SignedItemMonitor<SPIInfo, IHostSPIMonitor> {
public:
    CHostNetService(const char* dbPath, hostres::Env& env);
};
