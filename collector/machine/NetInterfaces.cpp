/*
 * Builds one record for each interface directory in /sys/class/net, adding what sysfs doesn't
 * hold: addresses, default gateways and name servers. Addresses come from a netlink dump, or from
 * /proc/net/if_inet6 when the dump fails, and are matched to an interface by index. Gateways come
 * from the two route tables in /proc/net and are matched by interface name. The parsers take text
 * or bytes already read and pass over entries they can't use, so a bad line costs only itself.
 * Just a missing /sys/class/net makes the collection fail; other unreadable sources leave their
 * fields at a default.
 */
#include "collector/machine/NetInterfaces.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <tuple>

#include "collector/Collector.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/machine/BaseInfo.h"

namespace cvncollector::netif {

namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

// Takes bare digits only. With a "0x" in front parsing stops at the x and gives nullopt, so a
// caller has to strip the prefix first.
std::optional<uint64_t> Hex(std::string_view text) {
    uint64_t value = 0;
    if (text.empty() ||
        std::from_chars(text.data(), text.data() + text.size(), value, 16).ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// 32 hexadecimal digits -> 16 bytes in network order.
std::optional<std::string> Ipv6Bytes(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::string bytes(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
        const auto byte = Hex(hex.substr(2 * i, 2));
        if (!byte) return std::nullopt;
        bytes[i] = static_cast<char>(*byte);
    }
    return bytes;
}

// inet_ntop reads 4 or 16 bytes according to the family and can't check the length, so the caller
// must pass bytes of the right size.
std::string AddressText(int family, const std::string& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

// Keeps the order of first appearance, which a set would lose.
void AddOnce(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// A failed read and a blank file both give "". Trimming away the newline that ends a sysfs value
// matters to SignedNumber, which accepts nothing after the digits.
std::string FirstLine(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(cfgio::Trim(text->substr(0, text->find('\n'))));
}

// Signed because the kernel may report a speed of -1. "1500\n" gives 1500; an empty or partly
// numeric line gives nullopt.
std::optional<int64_t> SignedNumber(const std::optional<std::string>& text) {
    const std::string line = FirstLine(text);
    int64_t value = 0;
    if (line.empty() || std::from_chars(line.data(), line.data() + line.size(), value).ptr != line.data() + line.size())
        return std::nullopt;
    return value;
}

}  // namespace

// Walks a run of netlink messages, each a header, an ifaddrmsg and a list of attributes. Headers
// are copied out with memcpy because the bytes of a string_view needn't be aligned for the
// structs.
std::vector<Address> ParseAddressDump(std::string_view dump) {
    std::vector<Address> out;
    size_t offset = 0;
    while (dump.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, dump.data() + offset, sizeof header);
        // A length below the header's own size would let the walk stand still, and one beyond the
        // rest would read past the end. Either ends the walk, keeping the addresses found so far.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > dump.size() - offset) break;
        const std::string_view message = dump.substr(offset, header.nlmsg_len);
        offset += NLMSG_ALIGN(header.nlmsg_len);
        // The offset already points to the next message, so skipping this one can't repeat it.
        if (header.nlmsg_type != RTM_NEWADDR || message.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
        ifaddrmsg info;
        std::memcpy(&info, message.data() + NLMSG_HDRLEN, sizeof info);
        // The width also serves as the family filter: 0 drops whatever is neither IPv4 nor IPv6.
        // Payloads of another size are ignored below, so AddressText gets the byte count it needs.
        const size_t width = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
        if (width == 0) continue;
        // The interface's own address is IFA_LOCAL where there is one (on a
        // point-to-point link IFA_ADDRESS is the peer), else IFA_ADDRESS.
        std::string local, address;
        uint32_t index = info.ifa_index;
        for (size_t at = NLMSG_LENGTH(sizeof(ifaddrmsg)); message.size() - at >= sizeof(rtattr);) {
            rtattr attribute;
            std::memcpy(&attribute, message.data() + at, sizeof attribute);
            if (attribute.rta_len < sizeof attribute || attribute.rta_len > message.size() - at) break;
            // rta_len includes the 4-byte attribute header: an IPv4 address has rta_len 8 and a
            // payload of 4.
            const std::string_view payload = message.substr(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
            if (attribute.rta_type == IFA_LOCAL && payload.size() == width) local = payload;
            if (attribute.rta_type == IFA_ADDRESS && payload.size() == width) address = payload;
            at += RTA_ALIGN(attribute.rta_len);
        }
        // Chosen after the loop, so the order of the two attributes in the message doesn't matter.
        std::string bytes = !local.empty() ? local : address;
        if (bytes.empty()) continue;
        out.push_back(Address{static_cast<int32_t>(index), info.ifa_family, std::move(bytes), info.ifa_prefixlen});
    }
    return out;
}

std::vector<Address> ParseIfInet6(std::string_view text) {
    // "fe8000000000000000fc00fffe000001 04 40 20 80     eth0": address, index, prefix, scope, flags, name.
    std::vector<Address> out;
    for (const auto line : cfgio::Lines(text)) {
        const auto words = cfgio::Words(line);
        if (words.size() < 6) continue;
        // These digits are already in network order, so they aren't swapped as the IPv4 route
        // table's are.
        const auto bytes = Ipv6Bytes(words[0]);
        const auto index = Hex(words[1]);
        // Index and prefix are hexadecimal: "40" is a prefix of 64. The interface name isn't used,
        // as the index does the matching.
        const auto prefix = Hex(words[2]);
        if (!bytes || !index || !prefix || *prefix > 128) continue;
        out.push_back(Address{static_cast<int32_t>(*index), AF_INET6, *bytes, static_cast<int>(*prefix)});
    }
    return out;
}

// Returns the raw reply messages without the closing one, ready for ParseAddressDump. A list
// counts only when the kernel has marked its end; a timeout, an error or an oversized reply gives
// nullopt, so a partial list is never taken for a whole one.
std::optional<std::string> DumpAddresses() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    // A kernel that does not answer must not hold the scan.
    const timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for all addresses rather than one, and AF_UNSPEC below for every family.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::string> dump;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        std::string collected;
        std::vector<char> buffer(32768);
        // A dump of more than 16 MiB is not an address list any more.
        for (bool done = false; !done && collected.size() < (16u << 20);) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            // Also reached when the two seconds pass without data; the dump then stays unset.
            if (got <= 0) break;
            for (size_t at = 0; static_cast<size_t>(got) - at >= sizeof(nlmsghdr);) {
                nlmsghdr header;
                std::memcpy(&header, buffer.data() + at, sizeof header);
                if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<size_t>(got) - at) break;
                // Both types end the reading, but only NLMSG_DONE hands over what was collected.
                // After an error the caller gets nullopt and can use its other source.
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    if (header.nlmsg_type == NLMSG_DONE) dump = collected;
                    break;
                }
                collected.append(buffer.data() + at, header.nlmsg_len);
                at += NLMSG_ALIGN(header.nlmsg_len);
            }
        }
    }
    close(fd);
    return dump;
}

std::string JoinAddresses(std::vector<Address> addresses) {
    std::sort(addresses.begin(), addresses.end(), [](const Address& a, const Address& b) {
        return std::tie(a.family, a.bytes, a.prefix) < std::tie(b.family, b.bytes, b.prefix);
    });
    std::vector<std::string> parts;
    for (const Address& a : addresses) AddOnce(parts, AddressText(a.family, a.bytes) + "/" + std::to_string(a.prefix));
    return Join(parts);
}

void ParseIpv4Gateways(std::string_view procNetRoute, Gateways& out) {
    // "eth0 00000000 010200C0 0003 ...": interface, destination, gateway, flags, ..., mask (8th).
    for (const auto line : cfgio::Lines(procNetRoute)) {
        const auto w = cfgio::Words(line);
        if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
        const auto gateway = Hex(w[2]);
        const auto flags = Hex(w[3]);
        // The route must be up and go through a gateway, so flags "0003" pass and "0001", a
        // directly attached route, doesn't.
        if (!gateway || !flags || *gateway == 0 || (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
            continue;
        // The kernel prints the address as the host-order number of its network-order bytes.
        const uint32_t value = static_cast<uint32_t>(*gateway);
        std::string bytes(4, '\0');
        // On a little-endian machine "010200C0" is stored as C0 00 02 01, which is 192.0.2.1.
        std::memcpy(bytes.data(), &value, 4);
        // An interface with several default routes collects their gateways in table order, each
        // once.
        AddOnce(out[std::string(w[0])], AddressText(AF_INET, bytes));
    }
}

void ParseIpv6Gateways(std::string_view procIpv6Route, Gateways& out) {
    // destination, its prefix, source, its prefix, next hop, metric, references, use, flags, interface.
    for (const auto line : cfgio::Lines(procIpv6Route)) {
        const auto w = cfgio::Words(line);
        if (w.size() < 10 || w[1] != "00") continue;
        const auto destination = Ipv6Bytes(w[0]);
        const auto nextHop = Ipv6Bytes(w[4]);
        const auto flags = Hex(w[8]);
        // Only ::/0 with a real next hop passes; an all-zero next hop means that the route names
        // no gateway.
        if (!destination || *destination != std::string(16, '\0') || !nextHop || *nextHop == std::string(16, '\0') ||
            !flags || (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
            continue;
        AddOnce(out[std::string(w[9])], AddressText(AF_INET6, *nextHop));
    }
}

// The order of the file is kept because the resolver asks the servers in that order. Comments and
// other settings drop out, as their first word isn't "nameserver".
std::vector<std::string> ParseNameServers(std::string_view resolvConf) {
    std::vector<std::string> out;
    for (const auto line : cfgio::Lines(resolvConf)) {
        const auto w = cfgio::Words(line);
        if (w.size() >= 2 && w[0] == "nameserver") AddOnce(out, std::string(w[1]));
    }
    return out;
}

// The addresses are passed in, so this part depends only on the given file system. Returns true
// even if no interface is found.
bool CollectInterfacesFrom(const cfgio::Fs& fs, const std::vector<Address>& addresses,
                           std::vector<_NetInterfaceInfo>& out) {
    if (!cfgio::IsDirectory(fs, "/sys/class/net")) return false;
    Gateways gateways;
    // Both calls add to the same map, so an interface's IPv4 gateways stand before its IPv6 ones.
    if (const auto route = cfgio::ReadFile(fs, "/proc/net/route", 4u << 20)) ParseIpv4Gateways(*route, gateways);
    if (const auto route = cfgio::ReadFile(fs, "/proc/net/ipv6_route", 4u << 20)) ParseIpv6Gateways(*route, gateways);
    const auto resolvConf = cfgio::ReadFile(fs, "/etc/resolv.conf");
    const std::string nameServers = resolvConf ? Join(ParseNameServers(*resolvConf)) : "";

    for (const cfgio::Entry& entry : cfgio::ListDir(fs, "/sys/class/net", 4096)) {
        const std::string dir = "/sys/class/net/" + entry.name;
        if (!cfgio::IsDirectory(fs, dir)) continue;  // bonding_masters and the like
        _NetInterfaceInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, entry.name);
        SetText(record.MAC, inventory::WindowsMac(FirstLine(cfgio::ReadFile(fs, dir + "/address", 4096))));

        // Without a readable index no address can be matched; the record is still written, with
        // its addresses empty.
        const auto index = SignedNumber(cfgio::ReadFile(fs, dir + "/ifindex", 4096));
        std::vector<Address> own;
        for (const Address& a : addresses)
            if (index && a.interfaceIndex == *index) own.push_back(a);
        SetText(record.Addresses, JoinAddresses(std::move(own)));

        const auto gateway = gateways.find(entry.name);
        if (gateway != gateways.end()) SetText(record.Gateway, Join(gateway->second));
        const std::string flagLine = FirstLine(cfgio::ReadFile(fs, dir + "/flags", 4096));
        std::string_view flagText = flagLine;
        // sysfs writes the flags as "0x1003", and Hex takes only the "1003".
        if (flagText.substr(0, 2) == "0x") flagText.remove_prefix(2);
        const auto flagBits = Hex(flagText);
        // The resolver serves every interface but the loopback one.
        if (!flagBits || (*flagBits & IFF_LOOPBACK) == 0) SetText(record.DNS, nameServers);

        SetText(record.State, FirstLine(cfgio::ReadFile(fs, dir + "/operstate", 4096)));
        // A link that is down or has no notion of speed refuses the read, or gives -1.
        const auto speed = SignedNumber(cfgio::ReadFile(fs, dir + "/speed", 4096));
        // -1 stands for an unknown speed. The upper bound matters as well: 4294967295 would not
        // fit the field and also becomes -1.
        record.Speed = speed && *speed >= 0 && *speed <= INT32_MAX ? static_cast<int32_t>(*speed) : -1;
        const auto mtu = SignedNumber(cfgio::ReadFile(fs, dir + "/mtu", 4096));
        // Here 0 marks a value that couldn't be read or doesn't fit.
        record.MTU = mtu && *mtu >= 0 && *mtu <= INT32_MAX ? static_cast<int32_t>(*mtu) : 0;

        // sysfs gives an interface a "device" entry when a device stands behind it; loopback and
        // bridges have none. A virtual machine's virtio card has one and so counts as physical.
        const bool physical = cfgio::KindOf(fs, dir + "/device", true) == cfgio::Kind::Directory;
        SetText(record.Type, physical ? kPhysical : kVirtual);
        if (physical) {
            // The link leads to the driver's directory, whose last part is the name:
            // ".../bus/pci/drivers/e1000e" gives "e1000e".
            if (const auto driver = cfgio::ReadLink(fs, dir + "/device/driver"))
                SetText(record.Driver, cfgio::BaseName(*driver));
        }
        out.push_back(record);
    }
    return true;
}

}  // namespace cvncollector::netif

namespace cvncollector {

// The fallback table holds IPv6 addresses only, so without a dump the IPv4 ones are absent. A dump
// that succeeds but lists nothing doesn't trigger it. If both fail, the interfaces are still
// listed, without addresses.
template <>
bool CollectList(std::vector<_NetInterfaceInfo>& out) {
    std::optional<std::string> dump = netif::DumpAddresses();
    std::vector<netif::Address> addresses;
    if (dump) {
        addresses = netif::ParseAddressDump(*dump);
    } else if (const auto inet6 = cfgio::ReadFile(cfgio::ThisMachine(), "/proc/net/if_inet6", 4u << 20)) {
        addresses = netif::ParseIfInet6(*inet6);
    }
    return netif::CollectInterfacesFrom(cfgio::ThisMachine(), addresses, out);
}

}  // namespace cvncollector
