#pragma once

#include "monitors/SignedItemMonitor.h"

// The autorun entries of the machine, offered to the host as they change.
class CHostAutoRun : public hostres::SignedItemMonitor<_AutoStartInfo, IHostAutoRunMonitor> {
public:
    CHostAutoRun(const char* dbPath, hostres::Env& env);
};
