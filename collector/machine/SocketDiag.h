// The listening sockets as the kernel's socket diagnostics give them
// (NETLINK_SOCK_DIAG, what `ss` asks): the kernel picks the TCP sockets in the
// LISTEN state and the unconnected UDP ones, so the cost is that of the
// listening sockets alone. /proc/net/tcp prints every connection of the
// machine and is walked bucket by bucket of the whole connection table, which
// on a busy server is tens of megabytes read on every pass.
#pragma once

#include <optional>
#include <vector>

#include "collector/machine/ListenPorts.h"

namespace cvncollector::ports {

// tcp, tcp6, udp, udp6 in that order; nullopt when the kernel does not answer
// for one of them (no sock_diag modules, a filter refusing netlink sockets).
std::optional<std::vector<Socket>> DiagListeningSockets();

}  // namespace cvncollector::ports
