// The terminal's base information: host name, operating system (os-release),
// the installation time of the system (birth of the root file system), IPv4
// and MAC address of the interface of the default route, the plug-in's version
// as client version, and ClamAV when it is installed. Owner, department,
// device type, network state and security level are the host's (AppInfo): the
// collector leaves them empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/PackageDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

// PRETTY_NAME of an os-release file, else NAME and VERSION; quotes and escapes removed.
std::string ParseOsRelease(std::string_view osRelease);

// The interface of the default IPv4 route in /proc/net/route (the lowest
// metric wins); "" when there is none.
std::string DefaultRouteInterface(std::string_view procNetRoute);

// "00:1a:2b:3c:4d:5e" -> "00-1A-2B-3C-4D-5E", as the host writes MAC addresses.
std::string WindowsMac(std::string_view sysfsAddress);

// The signature version in the header of a ClamAV database (daily.cvd / .cld):
// "ClamAV-VDB:<date>:<version>:...".
std::string ParseClamDbVersion(std::string_view header);

struct Antivirus {
    std::string name, company, version, dbVersion;
};
// ClamAV from the installed packages; nullopt when it is not installed.
std::optional<Antivirus> FindClamAv(const std::vector<packages::InstalledPackage>& packages);
// The antivirus that the package databases of the machine tell of (without its
// signature version, which is read anew each time); nullopt when none.
std::optional<Antivirus> InstalledAntivirus(const cfgio::Fs& fs);

// "1.0.0.0" from the version word of a plug-in information record.
std::string PluginVersionText(uint32_t version);

struct BaseFacts {
    std::string hostName;
    std::string systemVersion;
    std::optional<int64_t> installTime;
    std::string ip, mac;
    std::string clientVersion;
    std::optional<Antivirus> antivirus;
};
void BuildBaseInfoRecord(const BaseFacts& facts, _HostBaseInfo& out);

BaseFacts ReadBaseFacts(const cfgio::Fs& fs);
// false when the host name cannot be read.
bool CollectBaseInfoFrom(const cfgio::Fs& fs, _HostBaseInfo& out);

}  // namespace cvncollector::inventory
