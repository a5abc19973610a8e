#pragma once

#include "monitors/MonitorFramework.h"

// The history of USB storage media used on the machine, keyed by serial
// number and PID/VID together.
class CHostUSBMedia : public hostres::ListMonitor<_UsbInfo, IHostUSBMediaMonitor> {
public:
    CHostUSBMedia(const char* dbPath, hostres::Env& env);
};
