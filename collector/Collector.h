// The Linux collector: one source per getter. Each reads this machine and
// fills records; false means the source is absent here (the getter fails).
// The parsing of every source is kept apart from its I/O (see the parsers'
// headers) so that it can be tested on fixture texts.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/CollectorRecords.h"

namespace cvncollector {

bool CollectSoftware(std::vector<_HostSoftware>& out);
bool CollectFullSoftware(std::vector<_HostSoftwareFull>& out);
bool CollectCutSoftware(std::vector<_HostSoftwareFull>& out);
bool CollectDevices(std::vector<_DeviceInfo>& out);
bool CollectFullDevices(std::vector<_DeviceInfoFull>& out);
bool CollectAccounts(std::vector<_HostAccountInfo>& out);
bool CollectGroups(std::vector<_HostGroupInfo>& out);
bool CollectInstalledPatches(std::vector<_HostSystemPatch>& out);
bool CollectMissingPatches(std::vector<_PatchInstLeak>& out);
bool CollectAutoStart(std::vector<_AutoStartInfo>& out);
bool CollectDrivers(std::vector<_DriverInfo>& out);
bool CollectJobs(std::vector<_JobInfo>& out);
bool CollectBrowserPlugins(std::vector<_IEPluginInfo>& out);
bool CollectNetworkProviders(std::vector<SPIInfo>& out);
bool CollectLogonItems(std::vector<_LoginInfo>& out);
bool CollectServices(std::vector<_ServiceInfo>& out);
bool CollectShares(std::vector<_NetshareInfo>& out);
bool CollectArp(std::vector<_ArpInfo>& out);
bool CollectUsbMedia(std::vector<_UsbInfo>& out);
bool CollectSystemLog(uint32_t startRecord, std::vector<EventLogRecord>& out);
bool CollectApplicationLog(uint32_t startRecord, std::vector<EventLogRecord>& out);

bool CollectHardware(_HostHardware& out);
bool CollectBaseInfo(_HostBaseInfo& out);
bool CollectSysResource(_SysResource& out);
bool CollectSafeConfig(_SafeConfigInfo& out);
bool CollectSafeStrategy(_SafeStrategyInfo& out);

// The list getter of a resource type (hostlibs/CvnHostResource.cpp hands out
// what it collects): one specialisation per list type, declared here from the
// list; a type's source defines its own (Collector.cpp maps the ones above).
template <class Record>
bool CollectList(std::vector<Record>& out);
#define HOSTRES_LIST_TYPE(Slot, index, Record, ...) \
    template <>                                     \
    bool CollectList<Record>(std::vector<Record> & out);
#include "contract/ResourceTypes.def"

}  // namespace cvncollector
