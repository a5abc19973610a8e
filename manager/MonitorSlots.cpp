// Which monitor sits in which slot: the list of contract/ResourceTypes.def.
#include "manager/MonitorSlots.h"

namespace {

using SlotMaker = std::unique_ptr<IHostResMonitor> (*)(CHostResReport&, hostres::Env&);

// Builds the monitor with `New` and registers the sink with it.
template <auto New>
std::unique_ptr<IHostResMonitor> Make(CHostResReport& sink, hostres::Env& env) {
    auto monitor = New(GetHostResDBPath(env), env);
    monitor->RegisterNotify(&sink);
    return monitor;
}

// The event-log monitor keeps no table and takes no path.
template <auto New>
std::unique_ptr<IHostResMonitor> MakeNoPath(CHostResReport& sink, hostres::Env& env) {
    auto monitor = New(nullptr, env);
    monitor->RegisterNotify(&sink);
    return monitor;
}

// The slot table of contract/ResourceTypes.def; unused slots stay null.
constexpr std::array<SlotMaker, HRTCount> BuildSlotTable() {
    std::array<SlotMaker, HRTCount> slots{};
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, ...) \
    slots[Slot] = &Make<&hostres::New##Monitor>;
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_BASE_TYPE(Slot, index, Interface, Monitor, show) slots[Slot] = &Make<&hostres::New##Monitor>;
#define HOSTRES_EVENT_LOG_TYPE(Slot, index, Record, Listener, Interface, Monitor) \
    slots[Slot] = &MakeNoPath<&hostres::New##Monitor>;
#include "contract/ResourceTypes.def"
    return slots;
}

constexpr std::array<SlotMaker, HRTCount> kSlots = BuildSlotTable();

}  // namespace

// Slots whose maker is null stay empty pointers, which the manager tests for before using a slot.
// If a maker throws, the monitors already built are destroyed with the local array.
CHostResInforMgr::Slots BuildMonitorSlots(CHostResReport& sink, hostres::Env& env) {
    CHostResInforMgr::Slots slots;
    for (int index = 0; index < HRTCount; ++index)
        if (kSlots[index] != nullptr) slots[index] = kSlots[index](sink, env);
    return slots;
}

// StandardDuties turns the outbox on, so the delegated constructor has it created and active
// before it calls the builder.
CHostResInforMgr::CHostResInforMgr(hostres::Env& env) : CHostResInforMgr(env, &BuildMonitorSlots, StandardDuties()) {}
