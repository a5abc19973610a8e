/*
 * Joins two views of the machine by socket inode: which sockets listen, and which process has each
 * of them open. The sockets come from the kernel's diagnostics or, when those give no result, from
 * the text tables in /proc/net. Both sources end in ListenPortsOf, which asks FindOwners for the
 * holders, sorts, drops duplicates and appends the records. Nothing is kept between calls, and a
 * socket whose holder can't be found is still reported, without a process.
 */
#include "collector/machine/ListenPorts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_set>

#include "collector/Collector.h"
#include "collector/files/Fields.h"
#include "collector/machine/Processes.h"
#include "collector/machine/SocketDiag.h"

namespace cvncollector::ports {

namespace {

constexpr uint64_t kTcpListen = 0x0A;       // TCP_LISTEN
constexpr uint64_t kUdpUnconnected = 0x07;  // TCP_CLOSE: bound, no peer

// The digits must reach the end of the text: "" and "12x" give nullopt, not 0 or 12.
std::optional<uint64_t> Number(std::string_view text, int base) {
    uint64_t value = 0;
    if (text.empty() ||
        std::from_chars(text.data(), text.data() + text.size(), value, base).ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "0100007F" (IPv4) or 32 digits (IPv6): the address as the kernel prints it,
// 32-bit words of network-order bytes in host order.
std::string AddressText(std::string_view hex) {
    const size_t words = hex.size() / 8;
    // Only 8 or 32 digits pass, so the words fit the 16 bytes below.
    if ((words != 1 && words != 4) || hex.size() % 8 != 0) return {};
    unsigned char bytes[16];
    for (size_t i = 0; i < words; ++i) {
        const auto word = Number(hex.substr(8 * i, 8), 16);
        if (!word) return {};
        const uint32_t value = static_cast<uint32_t>(*word);
        // Storing the number in host order brings the network order back: on a little-endian
        // machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + 4 * i, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace

std::vector<Socket> ParseSocketTable(std::string_view text, std::string_view protocol) {
    // "  0: 00000000:07E8 00000000:0000 0A ... uid timeout inode": slot, local, remote, state, queues,
    // timer, retransmits, uid, timeout, inode.
    const bool tcp = protocol.substr(0, 3) == "tcp";
    std::vector<Socket> out;
    for (const auto line : cfgio::Lines(text)) {
        const auto w = cfgio::Words(line);
        // The heading line is dropped here, since its first word doesn't end in a colon. Ten words
        // are needed because the inode is w[9].
        if (w.size() < 10 || w[0].empty() || w[0].back() != ':') continue;
        const size_t colon = w[1].find(':');
        if (colon == std::string_view::npos) continue;
        const auto state = Number(w[3], 16);
        // The state number means listening for TCP but merely unconnected for UDP, so the protocol
        // decides which one to keep.
        if (!state || *state != (tcp ? kTcpListen : kUdpUnconnected)) continue;
        // The port is hexadecimal but, unlike the address, needs no byte swap: "07E8" is 2024. The
        // inode is decimal.
        const auto port = Number(w[1].substr(colon + 1), 16);
        const auto inode = Number(w[9], 10);
        std::string address = AddressText(w[1].substr(0, colon));
        if (!port || *port > 65535 || !inode || address.empty()) continue;
        out.push_back(Socket{std::string(protocol), std::move(address), static_cast<int32_t>(*port), *inode});
    }
    return out;
}

std::map<uint64_t, Owner> FindOwners(const cfgio::Fs& fs, const std::vector<Socket>& sockets) {
    std::map<uint64_t, Owner> owners;
    if (sockets.empty()) return owners;
    // Holds the link targets as /proc/PID/fd shows them, so other descriptors are dismissed by one
    // lookup without parsing. Being a set, it counts each inode once, which the size comparison at
    // the end of the walk relies on.
    std::unordered_set<std::string> wanted;
    for (const Socket& s : sockets) wanted.insert("socket:[" + std::to_string(s.inode) + "]");
    // Ascending: the lowest holder of a socket wins, so the walk may end once every socket has one.
    for (const int32_t pid : procs::UserProcessIds(fs)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        cfgio::ForEachLink(fs, dir + "/fd", [&](std::string_view, const std::string* target, int error) {
            // Who may not read one descriptor of a process may read none of them.
            if (target == nullptr) return error != EACCES && error != EPERM;
            if (wanted.count(*target) == 0) return true;
            // The target equals a string built above, so the digits are there to dereference.
            // "socket:[12345]" has 14 characters; 8 before the number and 1 after it leave 5.
            const uint64_t inode = *Number(std::string_view(*target).substr(8, target->size() - 9), 10);
            // The first holder stays, also when a process has the socket open twice. Testing
            // before the reads below spares them for repeats.
            if (owners.count(inode) != 0) return true;
            Owner owner{pid, {}, {}};
            // Either read may fail; the owner is then kept with its process id and an empty name
            // or path.
            if (const auto comm = cfgio::ReadFile(fs, dir + "/comm", 4096))
                owner.name = std::string(cfgio::Trim(*comm));
            if (const auto exe = cfgio::ReadLink(fs, dir + "/exe")) owner.exe = *exe;
            owners.emplace(inode, std::move(owner));
            return true;
        });
        if (owners.size() == wanted.size()) break;
    }
    return owners;
}

bool CollectListenPortsFrom(const cfgio::Fs& fs, std::vector<_ListenPortInfo>& out) {
    std::vector<Socket> sockets;
    // Tells "no table could be read" (false) from "tables read, nothing listens" (true with no
    // records). One missing table, such as tcp6 without IPv6, is just skipped.
    bool anyTable = false;
    for (const char* protocol : {"tcp", "tcp6", "udp", "udp6"}) {
        const auto text = cfgio::ReadFile(fs, std::string("/proc/net/") + protocol, 64u << 20);
        if (!text) continue;
        anyTable = true;
        for (Socket& s : ParseSocketTable(*text, protocol)) sockets.push_back(std::move(s));
    }
    if (!anyTable) return false;
    ListenPortsOf(fs, std::move(sockets), out);
    return true;
}

void ListenPortsOf(const cfgio::Fs& fs, std::vector<Socket> sockets, std::vector<_ListenPortInfo>& out) {
    const std::map<uint64_t, Owner> owners = FindOwners(fs, sockets);
    // One record per protocol, address and port: of several sockets the one
    // with the lowest owning process (an owned one before an unowned one).
    auto rank = [&](const Socket& s) {
        const auto owner = owners.find(s.inode);
        // Process ids are 32 bits wide, so an unowned socket ranks after every owned one.
        return owner == owners.end() ? INT64_MAX : static_cast<int64_t>(owner->second.pid);
    };
    std::sort(sockets.begin(), sockets.end(), [&](const Socket& a, const Socket& b) {
        // The rank must come last: it orders only sockets equal in protocol, port and address, and
        // the loop below keeps the first of those. With holders 900 and 901 on the same port, 900
        // is reported.
        return std::make_tuple(a.protocol, a.port, a.address, rank(a)) <
               std::make_tuple(b.protocol, b.port, b.address, rank(b));
    });
    std::set<std::tuple<std::string, std::string, int32_t>> seen;
    for (const Socket& s : sockets) {
        if (!seen.emplace(s.protocol, s.address, s.port).second) continue;
        _ListenPortInfo record;
        // A socket without an owner keeps these zeros: process id 0, empty name and path.
        std::memset(&record, 0, sizeof record);
        SetText(record.Protocol, s.protocol);
        SetText(record.Address, s.address);
        record.Port = s.port;
        const auto owner = owners.find(s.inode);
        if (owner != owners.end()) {
            record.Pid = owner->second.pid;
            SetText(record.ProcessName, owner->second.name);
            SetText(record.ExePath, owner->second.exe);
        }
        out.push_back(record);
    }
}

}  // namespace cvncollector::ports

namespace cvncollector {

// An empty list from the diagnostics counts as an answer; only a missing result leads to the
// /proc/net tables.
template <>
bool CollectList(std::vector<_ListenPortInfo>& out) {
    const cfgio::Fs& fs = cfgio::ThisMachine();
    if (auto sockets = ports::DiagListeningSockets()) {
        ports::ListenPortsOf(fs, std::move(*sockets), out);
        return true;
    }
    return ports::CollectListenPortsFrom(fs, out);
}

}  // namespace cvncollector
