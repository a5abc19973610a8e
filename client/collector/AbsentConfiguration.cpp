// Sources not yet read on Linux: their getters fail, so their monitors change nothing.
#include "client/collector/Collector.h"

namespace cvncollector {

bool CollectAutoStart(std::vector<_AutoStartInfo>&) { return false; }
bool CollectDrivers(std::vector<_DriverInfo>&) { return false; }
bool CollectJobs(std::vector<_JobInfo>&) { return false; }
bool CollectBrowserPlugins(std::vector<_IEPluginInfo>&) { return false; }
bool CollectNetworkProviders(std::vector<SPIInfo>&) { return false; }
bool CollectLogonItems(std::vector<_LoginInfo>&) { return false; }
bool CollectServices(std::vector<_ServiceInfo>&) { return false; }
bool CollectShares(std::vector<_NetshareInfo>&) { return false; }
bool CollectArp(std::vector<_ArpInfo>&) { return false; }
bool CollectUsbMedia(std::vector<_UsbInfo>&) { return false; }

}  // namespace cvncollector
