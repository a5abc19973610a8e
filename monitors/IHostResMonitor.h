// The interfaces every monitor implements: the manager's view
// (`IHostResMonitor`) and the per-type view with listener registration.
#pragma once

#include "report/ChangeListeners.h"

// Has no template parameter, so monitors with different listener types can be handled through one
// pointer type.
class IHostResMonitor {
public:
    // Call this before the first check: ListMonitor fills its cache here, and with an empty cache
    // every collected record would count as added. It returns 1 on success and 0 after a logged
    // error.
    virtual int InitHostResDBTable() = 0;
    // May do nothing: ListMonitor counts the calls and scans only when its period is due.
    virtual void CheckHostResChanged() = 0;
    // Virtual, so that deleting a monitor through this base also runs the derived destructor.
    virtual ~IHostResMonitor() = default;
};

// The registration half of every per-type monitor interface.
template <class Listener>
class IHostTypedMonitor : public IHostResMonitor {
public:
    using ListenerType = Listener;
    // ListMonitor stores the bare pointer without owning it, so a listener must be unregistered
    // before it is destroyed. A second registration of the same pointer is ignored, and only the
    // earliest one still registered is notified.
    virtual void RegisterNotify(Listener* listener) = 0;
    // In ListMonitor an unknown pointer is ignored; removing the first listener makes the next one
    // the receiver.
    virtual void UnregisterNotify(Listener* listener) = 0;
};

// Makes a distinct class per monitor type. The semicolon is part of the expansion, so the uses
// below carry none.
#define HOSTRES_MONITOR_INTERFACE(Interface, Listener) \
    class Interface : public IHostTypedMonitor<Listener> {};

// ListMonitor takes its listener type from the interface's ListenerType, so the pairing here
// decides what a monitor accepts: one built on IHostUSBMediaMonitor registers
// IHostUSBMediaChangedNotify pointers.
HOSTRES_MONITOR_INTERFACE(IHostSoftwareMonitor, IHostSoftwareChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostHardwareMonitor, IHostHardwareChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostHDInfoMonitor, IHostHDInfoChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostBaseInfoMonitor, IHostBaseInfoChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostPatchMonitor, IHostPatchChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostUnPatchMonitor, IHostUnPatchChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostSysEventLogMonitor, IHostSysEventLogChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostAccountInfoMonitor, IHostAccountInfoChangeNotify)
HOSTRES_MONITOR_INTERFACE(IHostAccountGroupMonitor, IHostAccountGroupChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostAutoRunMonitor, IHostAutoRunChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostDriverMonitor, IHostDriverChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostSPIMonitor, IHostSPIChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostJobsMonitor, IHostJobsChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostIEPluginMonitor, IHostIEPluginChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostServiceMonitor, IHostServiceChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostNetshareMonitor, IHostNetshareChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostARPTableMonitor, IHostARPTableChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostSecureConfigMonitor, IHostSecureConfigChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostSecurePolicyMonitor, IHostSecurePolicyChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostUSBMediaMonitor, IHostUSBMediaChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostResUsageMonitor, IHostResUsageChangedNotify)
HOSTRES_MONITOR_INTERFACE(IHostLoginMonitor, IHostLoginChangedNotify)

#undef HOSTRES_MONITOR_INTERFACE
