#include "fleet/Kinds.h"

#include "common/FixedWords.h"

#include <utility>

namespace cvnfleet {

const std::vector<KindDescription>& Kinds() {
    static const std::vector<KindDescription> kinds = {
        {"software", "SoftewareInfoType", "SoftwareInfo", "Software", {"Name"}, "Version"},
        {"hardware", "DeviceInfoType", "HardwareInfo", "Hardware", {"Name"}, "State"},
        {"hardware-summary", "HardwareInfoType", nullptr, "HardwareInfo", {}, nullptr},
        {"base", "BasicAssetsType", nullptr, "BasicAssetsInfo", {}, "HostName"},
        {"patches", "PatchInfoType", "PatchInfo", "Patch", {"PatchName"}, "InstallTime"},
        {"missing-patches", "LeakInfoType", "LeakInfo", "Leak", {"LeakKBID"}, "LeakTitle"},
        {"accounts", "HostAccountInfoType", "HostAccountInfo", "HostAccount", {"Name"}, "Status"},
        {"groups", "HostAccountInfoType", "HostGroupInfo", "HostGroup", {"Name"}, "Desc"},
        {"services", "RunTimeServiceType", "ServiceInfo", "Service", {"ServiceName"}, "ServiceStatus"},
        {"drivers", "ConfigDriverType", "DriverInfo", "Driver", {"DriverName"}, "Path"},
        {"autorun", "AutoStartType", "Items", "Item", {"ProcName"}, "Path"},
        {"jobs", "PlanType", "Items", "Item", {"PlanName"}, "Path"},
        {"logon", "LoginType", "Items", "Item", {"LoginName"}, "LoginPath"},
        {"net-providers", "SPIType", "Items", "Item", {"ServerName"}, "ServerPath"},
        {"browser-plugins", "IEPluginType", "Items", "Item", {"Name"}, "Path"},
        {"shares", "NetshareInfoType", "NetshareInfo", "Netshare", {"ShareName"}, "SharePath"},
        {"arp", "ArpType", "Items", "Item", {"IP", "MAC"}, "State"},
        {"usb", "USBDeviceType", "USBDevice", "Item", {"PIDVID"}, "Type"},
        {"security-config", "SafeConfigType", nullptr, "Item", {}, nullptr},
        {"security-policy", "SafePolicyType", nullptr, "Item", {}, nullptr},
        {"resources", "SysResourceType", nullptr, "SysResourceInfo", {}, nullptr},
        {"processes", "RunTimeProcessType", "ProcessInfo", "Process", {"Name"}, nullptr},
        {"history", "HistoryInfoType", nullptr, "HistoryInfo", {}, "OSVersion"},
        {"user-assets", "UserAssetsType", nullptr, "UserInfo", {}, "UserIdentity"},
    };
    return kinds;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const KindDescription* FindKind(std::string_view name) {
    const std::string wanted(name);
    for (const KindDescription& k : Kinds()) {
        const std::string own = k.kind;
        if (EqualsIgnoringCase(wanted, own) || EqualsIgnoringCase(wanted + "s", own) ||
            EqualsIgnoringCase(wanted, own + "s") || (own.ends_with("es") && EqualsIgnoringCase(wanted + "es", own)))
            return &k;
    }
    return nullptr;
}

namespace {

constexpr std::pair<const char*, const char*> kLabels[] = {
    {"型号：", "model: "},
    {"序列号：", "serial number: "},
    {"厂商：", "vendor: "},
    {"容量(MB)：", "capacity (MB): "},
};

}  // namespace

std::string Gloss(std::string_view value) {
    if (const std::string_view english = cvnclient::FixedWordGloss(value); !english.empty())
        return std::string(english);
    std::string out(value);
    for (const auto& [label, english] : kLabels) {
        const std::string_view from(label);
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
            out.replace(at, from.size(), english);
            at += std::string_view(english).size();
        }
    }
    return out;
}

}  // namespace cvnfleet
