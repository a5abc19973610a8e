// The listening ports: /proc/net tables and a process's descriptors captured
// while it listened on each protocol, then this machine against ss.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "collector/Collector.h"
#include "collector/machine/ListenPorts.h"
#include "collector/machine/SocketDiag.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/SystemTool.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// A captured tree kept with the fixtures, used read-only as the machine's root. The parser test
// below reads its /proc/net tables directly, and the owner test runs the whole collector on it.
const cfgio::Fs kTree{std::string(COLLECTOR_FIXTURES) + "/ports/root"};

// The inode is part of the text because it is what later ties a socket to the process that holds
// it.
std::vector<std::string> Describe(const std::vector<ports::Socket>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.protocol + " " + s.address + " " + std::to_string(s.port) + " " + std::to_string(s.inode));
    return out;
}

// A record without an owner reads as pid 0 followed by two spaces, the empty name and path each
// leaving its separator.
std::vector<std::string> Describe(const std::vector<_ListenPortInfo>& list) {
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(std::string(r.Protocol) + " " + r.Address + " " + std::to_string(r.Port) + " " +
                      std::to_string(r.Pid) + " " + r.ProcessName + " " + r.ExePath);
    return out;
}

// The parser keeps the table's order, so port 8631 stands before 2024 here, while the collector's
// records below are sorted. The protocol in each socket is the name passed in, not something read
// from the table.
TEST(ListenPorts, ListeningTcpAndUnconnectedUdpOnly) {
    // Established and closing connections, and the connected UDP socket, are not listening.
    EXPECT_EQ(Describe(ports::ParseSocketTable(Fixture("ports/root/proc/net/tcp"), "tcp")),
              (std::vector<std::string>{"tcp 127.0.0.1 8631 656775", "tcp 0.0.0.0 2024 1040"}));
    EXPECT_EQ(Describe(ports::ParseSocketTable(Fixture("ports/root/proc/net/tcp6"), "tcp6")),
              (std::vector<std::string>{"tcp6 :: 8632 656776"}));
    EXPECT_EQ(Describe(ports::ParseSocketTable(Fixture("ports/root/proc/net/udp"), "udp")),
              (std::vector<std::string>{"udp 0.0.0.0 8633 656777"}));
    EXPECT_EQ(Describe(ports::ParseSocketTable(Fixture("ports/root/proc/net/udp6"), "udp6")),
              (std::vector<std::string>{"udp6 ::1 8634 656778"}));
}

TEST(ListenPorts, MalformedLinesAreSkipped) {
    // Each line is in the listening state 0A and has one flaw. Here the port is not hexadecimal;
    // next, the address has four digits where IPv4 needs eight; then the line ends before the
    // inode.
    EXPECT_TRUE(ports::ParseSocketTable("   0: 0100007F:XYZ 00000000:0000 0A 0:0 0:0 0 0 0 12\n", "tcp").empty());
    EXPECT_TRUE(ports::ParseSocketTable("   0: 0100:0016 00000000:0000 0A 0:0 0:0 0 0 0 12\n", "tcp").empty());
    EXPECT_TRUE(ports::ParseSocketTable("   0: 0100007F:0016 00000000:0000 0A\n", "tcp").empty());
    EXPECT_TRUE(ports::ParseSocketTable("", "udp").empty());
}

TEST(ListenPorts, RecordsNameTheOwningProcess) {
    std::vector<_ListenPortInfo> list;
    ASSERT_TRUE(ports::CollectListenPortsFrom(kTree, list));
    // The leading space joins this to the port in the expected lines. One process held the four
    // captured sockets, so they share pid, name and path.
    const std::string python = " 13318 python3 /root/.pyenv/versions/3.11.7/bin/python3.11";
    // By protocol, then port; the socket of no process seen here has no owner.
    EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                  "tcp 0.0.0.0 2024 0  ",
                                  "tcp 127.0.0.1 8631" + python,
                                  "tcp6 :: 8632" + python,
                                  "udp 0.0.0.0 8633" + python,
                                  "udp6 ::1 8634" + python,
                              }));
}

TEST(ListenPorts, ASharedSocketIsTheLowestProcesssAndAReusedPortIsOnce) {
    ConfigTree tree;
    // Two listening sockets on port 80 (0x0050), as when several processes reuse a port: same
    // protocol, address and port, but inodes 900 and 901.
    tree.Write("/proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 900 1\n"
               "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 901 1\n");
    tree.Write("/proc/700/comm", "nginx\n")
        .Link("/proc/700/exe", "/usr/sbin/nginx")
        .Link("/proc/700/fd/6", "socket:[901]");
    tree.Write("/proc/650/comm", "nginx\n")
        .Link("/proc/650/exe", "/usr/sbin/nginx")
        .Link("/proc/650/fd/6", "socket:[900]");
    // Inode 900 is held by both 650 and 80. The pids are chosen so that order as text and as
    // numbers differ: "650" sorts before "80", but 80 is the lowest process and must win.
    tree.Write("/proc/80/comm", "nginx\n")
        .Link("/proc/80/exe", "/usr/sbin/nginx")
        .Link("/proc/80/fd/6", "socket:[900]");
    std::vector<_ListenPortInfo> list;
    ASSERT_TRUE(ports::CollectListenPortsFrom(tree.fs(), list));
    // Both sockets fold into one record, and its owner is the lowest pid among the holders 80, 650
    // and 700.
    EXPECT_EQ(Describe(list), (std::vector<std::string>{"tcp 0.0.0.0 80 80 nginx /usr/sbin/nginx"}));
}

TEST(ListenPorts, NoTablesFail) {
    ConfigTree empty;
    std::vector<_ListenPortInfo> list;
    // An empty list with success would mean that nothing listens; without any table the collector
    // has to report failure.
    EXPECT_FALSE(ports::CollectListenPortsFrom(empty.fs(), list));
}

// "127.0.0.1:8631", "[::1]:8634", "*:8632", "127.0.0.53%lo:53" -> address and port.
std::pair<std::string, int> SsAddress(const std::string& text) {
    // The last colon separates the port, since an IPv6 address has colons of its own. The text
    // must end in a number or std::stoi throws; the -n option in SsListening keeps ss from
    // printing service names there.
    const size_t colon = text.rfind(':');
    std::string address = text.substr(0, colon);
    const size_t percent = address.find('%');
    if (percent != std::string::npos) address = address.substr(0, percent) + (address[0] == '[' ? "]" : "");
    // Records carry IPv6 addresses without brackets, so "[::1]" becomes "::1" before the two are
    // compared.
    if (address.size() >= 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
    return {address, std::stoi(text.substr(colon + 1))};
}

// This machine: the same sockets as `ss -ltnup` (protocol, address, port), and
// the same process where ss names one.
// A socket of this test, bound to a free port of the loopback address.
class OwnSocket {
public:
    // The address is zeroed and its port left at 0, so the kernel picks a free port and tests
    // running side by side do not collide. A failure is not reported here: bound() stays false and
    // each test decides whether that matters.
    OwnSocket(int family, int type) : fd_(socket(family, type, 0)) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        // The chain stops at the first step that fails. listen is for TCP only, since a UDP socket
        // counts once it is bound. getsockname comes last because it overwrites the address with
        // the port that the kernel chose.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 (type != SOCK_STREAM || listen(fd_, 4) == 0) &&
                 getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (bound_)
            port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~OwnSocket() {
        // The descriptor may be open even when binding failed, so this tests fd_ and not bound_.
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice, the second time perhaps one that was opened
    // since.
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;
    bool bound() const { return bound_; }
    int port() const { return port_; }

private:
    int fd_;
    bool bound_ = false;
    int port_ = 0;
};

// ss's sockets as "protocol address port", with the process ss names for each.
struct SsSockets {
    std::set<std::string> keys;
    std::map<std::string, std::string> processes;
};
// Returns nullopt when ss gives no output to read, which the test treats as a failure and not as a
// machine without ports.
std::optional<SsSockets> SsListening() {
    const auto text = systemtool::Output("ss -H -ltnup");
    if (!text) return std::nullopt;
    SsSockets out;
    for (const auto line : cfgio::Lines(*text)) {
        const auto w = cfgio::Words(line);
        // The columns are protocol, state, two queues, local address, peer and process. The
        // process column is absent where ss cannot see the owner, hence the separate check for
        // seven words.
        if (w.size() < 5) continue;
        auto [address, port] = SsAddress(std::string(w[4]));
        // ss writes plain "tcp" or "udp" for both families, so the family is taken from the
        // address. "tcp" with "*:8632" gives the key "tcp6 :: 8632", the form of the collector's
        // records.
        const bool v6 = address.find(':') != std::string::npos || address == "*";
        if (address == "*") address = "::";  // a dual-stack socket on every address
        const std::string key = std::string(w[0]) + (v6 ? "6 " : " ") + address + " " + std::to_string(port);
        out.keys.insert(key);  // a port bound by several sockets is in ss once per socket
        if (w.size() >= 7) {
            const std::string users(w[6]);
            const size_t pid = users.find("pid=");
            // Takes the digits between "pid=" and the next comma: from "pid=80,fd=6" it keeps
            // "80". Only the first process of a shared socket is kept.
            if (pid != std::string::npos) out.processes[key] = users.substr(pid + 4, users.find(',', pid) - pid - 4);
        }
    }
    return out;
}

TEST(ListenPortsLive, AgreesWithSs) {
    SKIP_WITHOUT_TOOL("ss");
    // Sockets of ours, so that there is an owner to find on any machine.
    OwnSocket tcp(AF_INET, SOCK_STREAM), udp6(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(tcp.bound());
    // Other programs open and close ports meanwhile: ss before and after the
    // collect, and what both saw is what must be found.
    const auto before = SsListening();
    std::vector<_ListenPortInfo> list;
    ASSERT_TRUE(CollectList(list));
    const auto after = SsListening();
    ASSERT_TRUE(before && after) << "ss failed";
    std::set<std::string> got;
    for (const auto& r : list) {
        const std::string key = std::string(r.Protocol) + " " + r.Address + " " + std::to_string(r.Port);
        // insert reports false for a key already present, so this also checks that a port shared
        // by several sockets gives one record.
        EXPECT_TRUE(got.insert(key).second) << key << " twice";
        // Being in either ss run is enough, as a port may have opened after the first or closed
        // before the second.
        EXPECT_TRUE(before->keys.count(key) != 0 || after->keys.count(key) != 0) << key << " unknown to ss";
        // ss names one holder of a shared socket; we name the lowest: check that there is one.
        if (before->processes.count(key) != 0 && after->processes.count(key) != 0) {
            EXPECT_NE(r.Pid, 0) << key;
        }
    }
    // The opposite direction is stricter: only a port present in both runs must have been
    // collected, since one seen once may not have been open during the collect.
    for (const std::string& key : before->keys) {
        if (after->keys.count(key) != 0) {
            EXPECT_EQ(got.count(key), 1u) << key << " missing";
        }
    }

    char exe[4096] = {};
    // readlink writes no terminating zero. The zeroed buffer and the size less one leave a zero
    // after the path.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    bool foundOwn = false;
    for (const auto& r : list) {
        if (std::string(r.Protocol) == "tcp" && std::string(r.Address) == "127.0.0.1" && r.Port == tcp.port()) {
            foundOwn = true;
            // This socket belongs to the test itself, so its pid and path are known exactly,
            // without relying on what ss may see.
            EXPECT_EQ(r.Pid, getpid());
            EXPECT_STREQ(r.ExePath, exe);
        }
    }
    EXPECT_TRUE(foundOwn);
    if (udp6.bound()) {
        EXPECT_EQ(got.count("udp6 ::1 " + std::to_string(udp6.port())), 1u);
    }
}

// The kernel's socket diagnostics give the sockets that /proc/net lists, the
// same (protocol, address, port, inode) each, among them sockets of ours.
TEST(ListenPortsLive, SocketDiagnosticsGiveWhatProcNetLists) {
    OwnSocket tcp(AF_INET, SOCK_STREAM), tcp6(AF_INET6, SOCK_STREAM), udp(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(tcp.bound() && udp.bound());
    // The inode is included, unlike in the test against ss, so two sockets sharing a port are
    // compared one by one.
    auto key = [](const ports::Socket& s) {
        return s.protocol + " " + s.address + " " + std::to_string(s.port) + " " + std::to_string(s.inode);
    };
    auto fromProc = [&] {
        std::set<std::string> keys;
        for (const char* protocol : {"tcp", "tcp6", "udp", "udp6"}) {
            const auto text = cfgio::ReadFile(cfgio::ThisMachine(), std::string("/proc/net/") + protocol, 64u << 20);
            // A table may be absent, for example the IPv6 ones where IPv6 is off; the others are
            // still compared.
            if (!text) continue;
            for (const auto& s : ports::ParseSocketTable(*text, protocol)) keys.insert(key(s));
        }
        return keys;
    };
    // The tables are read on both sides of the diagnostics call, for the same reason as with ss:
    // other programs open and close sockets meanwhile.
    const std::set<std::string> before = fromProc();
    const auto diag = ports::DiagListeningSockets();
    if (!diag) GTEST_SKIP() << "the kernel gives no socket diagnostics here";
    const std::set<std::string> after = fromProc();
    std::set<std::string> got;
    for (const auto& s : *diag) got.insert(key(s));
    for (const std::string& k : got) EXPECT_TRUE(before.count(k) != 0 || after.count(k) != 0) << k;
    for (const std::string& k : before) {
        if (after.count(k) != 0) {
            EXPECT_EQ(got.count(k), 1u) << k << " missing";
        }
    }
    // Without this the comparisons would also pass if both sources missed our sockets. tcp6 is
    // left out because it may not be bound; if it is, the comparison above covers it.
    bool ownTcp = false, ownUdp = false;
    for (const auto& s : *diag) {
        ownTcp |= s.protocol == "tcp" && s.address == "127.0.0.1" && s.port == tcp.port();
        ownUdp |= s.protocol == "udp" && s.address == "127.0.0.1" && s.port == udp.port();
    }
    EXPECT_TRUE(ownTcp && ownUdp);
}

}  // namespace
