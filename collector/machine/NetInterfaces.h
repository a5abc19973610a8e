// The network interfaces: one record per interface of /sys/class/net, with
// its addresses from the kernel's address dump (netlink RTM_GETADDR, what
// `ip addr` shows; /proc/net/if_inet6 gives the IPv6 ones when netlink is
// not at hand), its default gateways from /proc/net/route and ipv6_route, the
// resolver's name servers and its link state, speed, MTU and driver.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::netif {

struct Address {
    int32_t interfaceIndex = 0;
    int family = 0;     // AF_INET or AF_INET6
    std::string bytes;  // the address in network order: 4 or 16 bytes
    int prefix = 0;
};

// The RTM_NEWADDR messages of a netlink dump (as read from the socket, messages
// back to back). Truncated or foreign messages are skipped.
std::vector<Address> ParseAddressDump(std::string_view dump);
// The addresses of a /proc/net/if_inet6 text (IPv6 only).
std::vector<Address> ParseIfInet6(std::string_view text);
// The kernel's address dump of this machine; nullopt when netlink is refused.
std::optional<std::string> DumpAddresses();

// "192.0.2.2/24,fd00::2/64": IPv4 first, then IPv6, each by address and prefix.
std::string JoinAddresses(std::vector<Address> addresses);

// The default gateways by interface name: IPv4 ones of /proc/net/route, IPv6
// ones of /proc/net/ipv6_route, in file order, each once.
using Gateways = std::map<std::string, std::vector<std::string>>;
void ParseIpv4Gateways(std::string_view procNetRoute, Gateways& out);
void ParseIpv6Gateways(std::string_view procIpv6Route, Gateways& out);

// The "nameserver" entries of a resolv.conf text, in order, each once.
std::vector<std::string> ParseNameServers(std::string_view resolvConf);

inline constexpr const char* kPhysical = "physical";
inline constexpr const char* kVirtual = "virtual";

// The interfaces below `fs` with the given addresses (netlink's interface
// indexes are matched with /sys/class/net/X/ifindex), sorted by name; false
// when /sys/class/net cannot be listed.
bool CollectInterfacesFrom(const cfgio::Fs& fs, const std::vector<Address>& addresses,
                           std::vector<_NetInterfaceInfo>& out);

}  // namespace cvncollector::netif
