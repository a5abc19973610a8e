#pragma once

#include "monitors/SignedItemMonitor.h"

// The logon items of the machine, offered to the host as they change.
class CHostWinLogon : public hostres::SignedItemMonitor<_LoginInfo, IHostLoginMonitor> {
public:
    CHostWinLogon(const char* dbPath, hostres::Env& env);
};
