// Sources not yet read on Linux: their getters fail, so their monitors change nothing.
#include "client/collector/Collector.h"

namespace cvncollector {

// Each function here returns false without touching its output argument, so a caller has to go by
// the result: a list that is empty after the call says nothing about the machine.
bool CollectSoftware(std::vector<_HostSoftware>&) { return false; }
bool CollectDevices(std::vector<_DeviceInfo>&) { return false; }
bool CollectAccounts(std::vector<_HostAccountInfo>&) { return false; }
bool CollectGroups(std::vector<_HostGroupInfo>&) { return false; }
bool CollectInstalledPatches(std::vector<_HostSystemPatch>&) { return false; }
bool CollectMissingPatches(std::vector<_PatchInstLeak>&) { return false; }
bool CollectSystemLog(uint32_t, std::vector<EventLogRecord>&) { return false; }
bool CollectApplicationLog(uint32_t, std::vector<EventLogRecord>&) { return false; }
// The single records behave like the lists: they keep what the caller had put in them.
bool CollectHardware(_HostHardware&) { return false; }
bool CollectBaseInfo(_HostBaseInfo&) { return false; }
bool CollectSysResource(_SysResource&) { return false; }
bool CollectSafeConfig(_SafeConfigInfo&) { return false; }
bool CollectSafeStrategy(_SafeStrategyInfo&) { return false; }

}  // namespace cvncollector
