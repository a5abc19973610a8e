// The duties of the scan thread that are not monitors.
#include "manager/MonitorSlots.h"

CHostResInforMgr::Duties StandardDuties() { return {}; }
