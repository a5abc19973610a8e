#pragma once

#include "manager/CHostResInforMgr.h"

// The monitors of every slot, constructed in slot order and registered with the sink.
CHostResInforMgr::Slots BuildMonitorSlots(CHostResReport& sink, hostres::Env& env);
// The history step, identity refresh and clock watcher of the scan thread.
CHostResInforMgr::Duties StandardDuties();
