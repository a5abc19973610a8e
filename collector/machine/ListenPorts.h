// The listening ports: TCP sockets in the LISTEN state and bound, unconnected
// UDP sockets, what `ss -ltnup` lists (from the kernel's socket diagnostics on
// this machine, SocketDiag.h, else /proc/net/{tcp,tcp6,udp,udp6}), each
// with the process that holds it (the socket's inode among the descriptors in
// /proc/PID/fd). A socket held by several processes (a parent and its workers)
// is given with the lowest process id; a port bound by several sockets
// (SO_REUSEPORT) once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::ports {

struct Socket {
    std::string protocol;  // "tcp", "tcp6", "udp", "udp6"
    std::string address;
    int32_t port = 0;
    uint64_t inode = 0;
};
// The listening sockets of one /proc/net table; `protocol` names it.
std::vector<Socket> ParseSocketTable(std::string_view text, std::string_view protocol);

struct Owner {
    int32_t pid = 0;
    std::string name;  // /proc/PID/comm
    std::string exe;   // /proc/PID/exe
};
// The holders of the given socket inodes, from /proc/PID/fd.
std::map<uint64_t, Owner> FindOwners(const cfgio::Fs& fs, const std::vector<Socket>& sockets);

// From the four /proc/net tables; false when none of them can be read.
bool CollectListenPortsFrom(const cfgio::Fs& fs, std::vector<_ListenPortInfo>& out);
// The records of `sockets` (from either source), their owners found in fs's /proc.
void ListenPortsOf(const cfgio::Fs& fs, std::vector<Socket> sockets, std::vector<_ListenPortInfo>& out);

}  // namespace cvncollector::ports
