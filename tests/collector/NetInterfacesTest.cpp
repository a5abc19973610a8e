// The network interfaces: a netlink address dump, /proc/net's route tables and
// a /sys/class/net tree captured from a machine, then this machine against `ip`.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>

#include "collector/Collector.h"
#include "collector/machine/BaseInfo.h"
#include "collector/machine/NetInterfaces.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/SystemTool.h"

namespace {

using namespace cvncollector;
using configtest::Fixture;

// Checks the network parsers one by one on captured text, then the collector that joins their
// results, first over this captured tree and last on the running machine. Small helpers turn
// records into strings and sets so that whole results can be compared at once. The collector takes
// the address list as an argument, so the same tree can be combined with a netlink dump or with
// the text of if_inet6. The live tests run ip and expect the collector to agree with it.
const cfgio::Fs kTree{std::string(COLLECTOR_FIXTURES) + "/net/root"};

std::vector<std::string> Describe(const std::vector<netif::Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) {
        char text[INET6_ADDRSTRLEN] = {};
        // The family decides whether 4 or 16 bytes are read, and INET6_ADDRSTRLEN has room for
        // either text form. If the call fails, the zeroed buffer gives an empty address.
        inet_ntop(a.family, a.bytes.data(), text, sizeof text);
        out.push_back(std::to_string(a.interfaceIndex) + " " + text + "/" + std::to_string(a.prefix));
    }
    return out;
}

// EXPECT_EQ on two char pointers would compare addresses; a std::string makes it compare the
// characters. The field must be null-terminated.
std::string Text(const char* field) { return field; }

std::set<std::string> CommaParts(const std::string& joined) {
    std::set<std::string> parts;
    for (size_t start = 0; start < joined.size();) {
        // Without a further comma find gives npos, which is clamped to the size so that the last
        // part is taken and the loop ends. For "a,b" start goes 0, 2, 4; an empty string gives an
        // empty set.
        const size_t comma = std::min(joined.find(',', start), joined.size());
        parts.insert(joined.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

TEST(NetInterfaces, AddressDumpGivesEachInterfacesOwnAddresses) {
    EXPECT_EQ(Describe(netif::ParseAddressDump(Fixture("net/addresses.netlink"))),
              (std::vector<std::string>{"1 127.0.0.1/8", "4 192.0.2.2/24", "1 ::1/128", "4 fd00::2/64",
                                        "4 fe80::fc:ff:fe00:1/64"}));
}

TEST(NetInterfaces, ATruncatedOrForeignDumpKeepsTheWholeMessagesOnly) {
    const std::string dump = Fixture("net/addresses.netlink");
    // Cut inside the third message: the first two stand.
    EXPECT_EQ(netif::ParseAddressDump(dump.substr(0, 170)).size(), 2u);
    // The length field reads as 0xffffffff, far more than the 64 bytes present, so not even one
    // message is taken.
    EXPECT_TRUE(netif::ParseAddressDump(std::string(64, '\xff')).empty());
    EXPECT_TRUE(netif::ParseAddressDump("").empty());
    // A length field that points past the end ends the walk.
    std::string broken = dump;
    // A netlink message starts with its 32-bit length in host byte order. On a little-endian
    // machine these two bytes make it at least 0x7f7f, or 32639. With the first length unusable
    // there is no way to find the next message, so nothing is returned.
    broken[0] = '\x7f';
    broken[1] = '\x7f';
    EXPECT_TRUE(netif::ParseAddressDump(broken).empty());
}

TEST(NetInterfaces, IfInet6GivesTheIpv6Addresses) {
    // The order is that of the file, fe80 before fd00, as sorting is left to JoinAddresses.
    // Prefixes in if_inet6 are hexadecimal: 40 is 64 and 80 is 128.
    EXPECT_EQ(Describe(netif::ParseIfInet6(Fixture("net/root/proc/net/if_inet6"))),
              (std::vector<std::string>{"1 ::1/128", "4 fe80::fc:ff:fe00:1/64", "4 fd00::2/64"}));
    // "zz" is not a hexadecimal address, so the line is skipped.
    EXPECT_TRUE(netif::ParseIfInet6("zz 01 40 00 80 eth0\n").empty());
}

TEST(NetInterfaces, DefaultGatewaysByInterface) {
    // Both parsers add to the same map, so the IPv4 gateway comes first because its table is
    // parsed first.
    netif::Gateways gateways;
    netif::ParseIpv4Gateways(Fixture("net/root/proc/net/route"), gateways);
    netif::ParseIpv6Gateways(Fixture("net/root/proc/net/ipv6_route"), gateways);
    EXPECT_EQ(gateways, (netif::Gateways{{"eth0", {"192.0.2.1", "fd00::1"}}}));
    // A default route without a gateway (a point-to-point link) names none.
    netif::Gateways none;
    // Flags 0001 says the route is up but lacks the gateway bit 0002. The interface must not get
    // even an empty entry, or the map would not be empty.
    netif::ParseIpv4Gateways(
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n",
        none);
    EXPECT_TRUE(none.empty());
}

TEST(NetInterfaces, NameServersInOrderOnce) {
    EXPECT_EQ(netif::ParseNameServers("# generated\nnameserver 10.0.0.1\nsearch lan\nnameserver ::1\n"
                                      "nameserver 10.0.0.1\nnameserver\n"),
              (std::vector<std::string>{"10.0.0.1", "::1"}));
}

TEST(NetInterfaces, AddressesAreSortedIpv4First) {
    const auto dump = netif::ParseAddressDump(Fixture("net/addresses.netlink"));
    std::vector<netif::Address> eth0;
    for (const auto& a : dump)
        if (a.interfaceIndex == 4) eth0.insert(eth0.begin(), a);  // reversed on purpose
    EXPECT_EQ(netif::JoinAddresses(eth0), "192.0.2.2/24,fd00::2/64,fe80::fc:ff:fe00:1/64");
    EXPECT_EQ(netif::JoinAddresses({}), "");
}

TEST(NetInterfaces, RecordsOfTheCapturedTree) {
    std::vector<_NetInterfaceInfo> list;
    ASSERT_TRUE(netif::CollectInterfacesFrom(kTree, netif::ParseAddressDump(Fixture("net/addresses.netlink")), list));
    // Records are sorted by name, which is why the checks below can take eth0, ifb0 and lo by
    // position although lo has the lower interface index.
    ASSERT_EQ(list.size(), 3u);
    const _NetInterfaceInfo& eth0 = list[0];
    EXPECT_EQ(Text(eth0.Name), "eth0");
    EXPECT_EQ(Text(eth0.MAC), "02-FC-00-00-00-01");
    EXPECT_EQ(Text(eth0.Addresses), "192.0.2.2/24,fd00::2/64,fe80::fc:ff:fe00:1/64");
    EXPECT_EQ(Text(eth0.Gateway), "192.0.2.1,fd00::1");
    EXPECT_EQ(Text(eth0.DNS), "10.255.255.53");
    EXPECT_EQ(Text(eth0.State), "up");
    // -1 stands for a speed that is not known, here on a link that is up.
    EXPECT_EQ(eth0.Speed, -1);
    EXPECT_EQ(eth0.MTU, 1400);
    EXPECT_EQ(Text(eth0.Driver), "virtio_net");
    EXPECT_EQ(Text(eth0.Type), "physical");

    const _NetInterfaceInfo& ifb0 = list[1];
    EXPECT_EQ(Text(ifb0.Name), "ifb0");
    EXPECT_EQ(Text(ifb0.Addresses), "");
    EXPECT_EQ(Text(ifb0.State), "down");
    EXPECT_EQ(ifb0.Speed, -1);  // the kernel refuses the read of a link that is down
    EXPECT_EQ(Text(ifb0.Driver), "");
    EXPECT_EQ(Text(ifb0.Type), "virtual");

    const _NetInterfaceInfo& lo = list[2];
    EXPECT_EQ(Text(lo.Addresses), "127.0.0.1/8,::1/128");
    EXPECT_EQ(Text(lo.DNS), "");  // the resolver is not the loopback interface's
    EXPECT_EQ(lo.MTU, 65536);
    EXPECT_EQ(Text(lo.Type), "virtual");
}

TEST(NetInterfaces, WithoutNetlinkTheIpv6AddressesStillCome) {
    std::vector<_NetInterfaceInfo> list;
    ASSERT_TRUE(netif::CollectInterfacesFrom(kTree, netif::ParseIfInet6(Fixture("net/root/proc/net/if_inet6")), list));
    ASSERT_EQ(list.size(), 3u);
    // The interfaces come from the tree, so all three remain, but the IPv4 address is gone because
    // if_inet6 holds none. The addresses are sorted here too, as the file has fe80 first.
    EXPECT_EQ(Text(list[0].Addresses), "fd00::2/64,fe80::fc:ff:fe00:1/64");
}

TEST(NetInterfaces, NoClassNetFails) {
    configtest::ConfigTree empty;
    std::vector<_NetInterfaceInfo> list;
    EXPECT_FALSE(netif::CollectInterfacesFrom(empty.fs(), {}, list));
}

// This machine: the same interfaces, MAC addresses, addresses, states and MTUs as `ip -j addr`.
TEST(NetInterfacesLive, AgreesWithIp) {
    SKIP_WITHOUT_TOOL("ip");
    const auto ip = systemtool::Json("ip -j addr");
    ASSERT_TRUE(ip) << "ip -j addr gave no JSON";
    std::vector<_NetInterfaceInfo> list;
    ASSERT_TRUE(CollectList(list));
    // The map points into list, so list must not grow or be reordered once this is filled.
    std::map<std::string, const _NetInterfaceInfo*> byName;
    for (const auto& r : list) byName[r.Name] = &r;
    // Equal counts, together with each name from ip being found below, mean that neither side has
    // an interface the other lacks.
    ASSERT_EQ(list.size(), ip->size());
    for (const auto& link : *ip) {
        const std::string name = link.value("ifname", "");
        SCOPED_TRACE(name);
        // This must stop the test, since operator[] on an absent name would insert a null pointer
        // that is then dereferenced.
        ASSERT_EQ(byName.count(name), 1u);
        const _NetInterfaceInfo& r = *byName[name];
        EXPECT_EQ(Text(r.MAC), inventory::WindowsMac(link.value("address", "")));
        EXPECT_EQ(r.MTU, link.value("mtu", -1));
        // ip prints the state in capitals while the record has it in lower case.
        EXPECT_EQ(cfgio::Lower(r.State), cfgio::Lower(link.value("operstate", "")));
        std::set<std::string> expected;
        for (const auto& a : link.value("addr_info", nlohmann::json::array()))
            expected.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", -1)));
        // Compared as sets, because ip lists addresses in its own order.
        EXPECT_EQ(CommaParts(r.Addresses), expected);
    }
}

TEST(NetInterfacesLive, GatewaysAgreeWithIpRoute) {
    SKIP_WITHOUT_TOOL("ip");
    std::map<std::string, std::set<std::string>> expected;
    // Without -6 the route command shows IPv4 only, so both outputs are merged into one set per
    // interface.
    for (const char* command : {"ip -j route show default", "ip -6 -j route show default"}) {
        const auto routes = systemtool::Json(command);
        ASSERT_TRUE(routes) << command;
        for (const auto& route : *routes)
            if (route.contains("gateway")) expected[route.value("dev", "")].insert(route.value("gateway", ""));
    }
    std::vector<_NetInterfaceInfo> list;
    ASSERT_TRUE(CollectList(list));
    std::map<std::string, std::set<std::string>> got;
    // Interfaces without a gateway are left out, as ip gives them no entry in expected and an
    // empty set would make the maps differ.
    for (const auto& r : list)
        if (r.Gateway[0] != '\0') got[r.Name] = CommaParts(r.Gateway);
    EXPECT_EQ(got, expected);
}

}  // namespace
