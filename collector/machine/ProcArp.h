// The ARP table: the kernel's IPv4 neighbours in /proc/net/arp. Incomplete
// entries (no hardware address yet) are left out; a MAC address that answers
// for several IP addresses is given once, with its lowest address, since the
// table is kept by MAC address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::arp {

struct Neighbour {
    std::string ip;
    std::string mac;  // "02-FC-00-00-00-05", as the utility library writes MAC addresses
    bool permanent;   // a static entry
};
// The complete entries of a /proc/net/arp text, one per MAC address, by IP address.
std::vector<Neighbour> ParseProcArp(std::string_view text);

// The words of the State field.
inline constexpr const char* kDynamic = "动态";
inline constexpr const char* kStatic = "静态";

bool CollectArpFrom(const cfgio::Fs& fs, std::vector<_ArpInfo>& out);

}  // namespace cvncollector::arp
