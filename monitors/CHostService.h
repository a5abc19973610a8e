#pragma once

#include "monitors/SignedItemMonitor.h"

// The installed system services, known by their short name; a change of
// status is an update, offered to the host like the other signed items.
class CHostService : public hostres::SignedItemMonitor<_ServiceInfo, IHostServiceMonitor> {
public:
    CHostService(const char* dbPath, hostres::Env& env);
};
