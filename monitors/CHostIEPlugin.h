#pragma once

#include "monitors/SignedItemMonitor.h"

// The browser plug-ins of the machine, offered to the host as they change.
class CHostIEPlugin : public hostres::SignedItemMonitor<_IEPluginInfo, IHostIEPluginMonitor> {
public:
    CHostIEPlugin(const char* dbPath, hostres::Env& env);
};
