// The getters of Collector.h on this machine: each source reads from a root
// (cfgio::Fs) so that tests can point it at a fixture tree; here the root is /.
#include "collector/Collector.h"

#include <ctime>

#include "collector/files/ConfigFileIo.h"
#include "collector/logs/SyslogEvents.h"
#include "collector/logs/WtmpEvents.h"
#include "collector/machine/Accounts.h"
#include "collector/machine/BaseInfo.h"
#include "collector/machine/BrowserExtensions.h"
#include "collector/machine/HardwareSummary.h"
#include "collector/machine/KernelModules.h"
#include "collector/machine/NssProviders.h"
#include "collector/machine/ProcArp.h"
#include "collector/machine/SecuritySettings.h"
#include "collector/machine/Shares.h"
#include "collector/machine/SysResource.h"
#include "collector/machine/SysfsDevices.h"
#include "collector/machine/UsbStorage.h"
#include "collector/packages/AptHistory.h"
#include "collector/packages/AptLists.h"
#include "collector/packages/InstalledSoftware.h"
#include "collector/startup/Autostart.h"
#include "collector/startup/CronJobs.h"
#include "collector/startup/LogonItems.h"
#include "collector/startup/SystemdServices.h"

namespace cvncollector {

bool CollectSoftware(std::vector<_HostSoftware>& out) {
    return inventory::CollectSoftwareFrom(cfgio::ThisMachine(), out);
}
bool CollectFullSoftware(std::vector<_HostSoftwareFull>& out) {
    return inventory::CollectFullSoftwareFrom(cfgio::ThisMachine(), out);
}
bool CollectCutSoftware(std::vector<_HostSoftwareFull>& out) {
    return inventory::CollectCutSoftwareFrom(cfgio::ThisMachine(), out);
}

bool CollectApplicationLog(uint32_t startRecord, std::vector<EventLogRecord>& out) {
    return inventory::CollectApplicationLogFrom(cfgio::ThisMachine(), startRecord, out);
}

bool CollectSystemLog(uint32_t startRecord, std::vector<EventLogRecord>& out) {
    return inventory::CollectSystemLogFrom(cfgio::ThisMachine(), startRecord, out);
}

bool CollectAccounts(std::vector<_HostAccountInfo>& out) {
    return inventory::CollectAccountsFrom(cfgio::ThisMachine(), std::time(nullptr), out);
}

bool CollectGroups(std::vector<_HostGroupInfo>& out) { return inventory::CollectGroupsFrom(cfgio::ThisMachine(), out); }

bool CollectBaseInfo(_HostBaseInfo& out) { return inventory::CollectBaseInfoFrom(cfgio::ThisMachine(), out); }

bool CollectBrowserPlugins(std::vector<_IEPluginInfo>& out) {
    return browsers::CollectBrowserPluginsFrom(cfgio::ThisMachine(), out);
}

bool CollectHardware(_HostHardware& out) { return inventory::CollectHardwareFrom(cfgio::ThisMachine(), out); }

bool CollectDrivers(std::vector<_DriverInfo>& out) { return modules::CollectDriversFrom(cfgio::ThisMachine(), out); }

bool CollectNetworkProviders(std::vector<SPIInfo>& out) {
    return nss::CollectNetworkProvidersFrom(cfgio::ThisMachine(), out);
}

bool CollectArp(std::vector<_ArpInfo>& out) { return arp::CollectArpFrom(cfgio::ThisMachine(), out); }

bool CollectSafeConfig(_SafeConfigInfo& out) {
    return inventory::CollectSafeConfigFrom(cfgio::ThisMachine(), std::time(nullptr), out);
}

bool CollectSafeStrategy(_SafeStrategyInfo& out) {
    return inventory::CollectSafeStrategyFrom(cfgio::ThisMachine(), std::time(nullptr), out);
}

bool CollectShares(std::vector<_NetshareInfo>& out) { return shares::CollectSharesFrom(cfgio::ThisMachine(), out); }

bool CollectSysResource(_SysResource& out) { return inventory::CollectSysResourceFrom(cfgio::ThisMachine(), out); }

bool CollectDevices(std::vector<_DeviceInfo>& out) { return inventory::CollectDevicesFrom(cfgio::ThisMachine(), out); }
bool CollectFullDevices(std::vector<_DeviceInfoFull>& out) {
    return inventory::CollectFullDevicesFrom(cfgio::ThisMachine(), out);
}

bool CollectUsbMedia(std::vector<_UsbInfo>& out) { return usb::CollectUsbMediaFrom(cfgio::ThisMachine(), out); }

bool CollectInstalledPatches(std::vector<_HostSystemPatch>& out) {
    return inventory::CollectInstalledPatchesFrom(cfgio::ThisMachine(), out);
}

bool CollectMissingPatches(std::vector<_PatchInstLeak>& out) {
    return inventory::CollectMissingPatchesFrom(cfgio::ThisMachine(), out);
}

bool CollectAutoStart(std::vector<_AutoStartInfo>& out) {
    return autostart::CollectAutoStartFrom(cfgio::ThisMachine(), out);
}

bool CollectJobs(std::vector<_JobInfo>& out) { return cron::CollectJobsFrom(cfgio::ThisMachine(), out); }

bool CollectLogonItems(std::vector<_LoginInfo>& out) { return logon::CollectLogonItemsFrom(cfgio::ThisMachine(), out); }

bool CollectServices(std::vector<_ServiceInfo>& out) {
    return services::CollectServicesFrom(cfgio::ThisMachine(), out);
}

// The list getters of the types above, by their records.
template <>
bool CollectList(std::vector<_HostSoftware>& out) {
    return CollectSoftware(out);
}
template <>
bool CollectList(std::vector<_DeviceInfo>& out) {
    return CollectDevices(out);
}
template <>
bool CollectList(std::vector<_HostAccountInfo>& out) {
    return CollectAccounts(out);
}
template <>
bool CollectList(std::vector<_HostGroupInfo>& out) {
    return CollectGroups(out);
}
template <>
bool CollectList(std::vector<_HostSystemPatch>& out) {
    return CollectInstalledPatches(out);
}
template <>
bool CollectList(std::vector<_PatchInstLeak>& out) {
    return CollectMissingPatches(out);
}
template <>
bool CollectList(std::vector<_AutoStartInfo>& out) {
    return CollectAutoStart(out);
}
template <>
bool CollectList(std::vector<_DriverInfo>& out) {
    return CollectDrivers(out);
}
template <>
bool CollectList(std::vector<_JobInfo>& out) {
    return CollectJobs(out);
}
template <>
bool CollectList(std::vector<_IEPluginInfo>& out) {
    return CollectBrowserPlugins(out);
}
template <>
bool CollectList(std::vector<SPIInfo>& out) {
    return CollectNetworkProviders(out);
}
template <>
bool CollectList(std::vector<_LoginInfo>& out) {
    return CollectLogonItems(out);
}
template <>
bool CollectList(std::vector<_ServiceInfo>& out) {
    return CollectServices(out);
}
template <>
bool CollectList(std::vector<_NetshareInfo>& out) {
    return CollectShares(out);
}
template <>
bool CollectList(std::vector<_ArpInfo>& out) {
    return CollectArp(out);
}
template <>
bool CollectList(std::vector<_UsbInfo>& out) {
    return CollectUsbMedia(out);
}

}  // namespace cvncollector
