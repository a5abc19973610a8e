// The interfaces every monitor implements: the manager's view
// (`IHostResMonitor`) and the per-type view with listener registration.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/Env.h"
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

// One interface per type of contract/ResourceTypes.def, and the function that
// builds its monitor (defined with HOSTRES_MONITOR_FACTORY beside the monitor),
// so that the slot table needs no monitor's header.
#define HOSTRES_MONITOR_INTERFACE(Interface, Listener, Monitor)            \
    class Interface : public IHostTypedMonitor<Listener> {};               \
    namespace hostres {                                                    \
    std::unique_ptr<Interface> New##Monitor(const char* dbPath, Env& env); \
    }
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, ...) \
    HOSTRES_MONITOR_INTERFACE(Interface, Listener, Monitor)
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_BASE_TYPE(Slot, index, Interface, Monitor, show) \
    HOSTRES_MONITOR_INTERFACE(Interface, IHostBaseInfoChangedNotify, Monitor)
#define HOSTRES_EVENT_LOG_TYPE(Slot, index, Record, Listener, Interface, Monitor) \
    HOSTRES_MONITOR_INTERFACE(Interface, Listener, Monitor)
#include "contract/ResourceTypes.def"
#undef HOSTRES_MONITOR_INTERFACE

namespace hostres {
// A monitor over the snapshot database at `dbPath`; one that keeps no table
// takes no path.
template <class Monitor>
std::unique_ptr<Monitor> MakeMonitor(const char* dbPath, Env& env) {
    if constexpr (std::is_constructible_v<Monitor, const char*, Env&>) return std::make_unique<Monitor>(dbPath, env);
    else return std::make_unique<Monitor>();
}
}  // namespace hostres

// Defines the builder of `Monitor` declared above, in the monitor's source.
#define HOSTRES_MONITOR_FACTORY(Monitor)                                                            \
    auto hostres::New##Monitor(const char* dbPath, Env& env)->decltype(New##Monitor(dbPath, env)) { \
        return MakeMonitor<Monitor>(dbPath, env);                                                   \
    }
