/*
 * Asks the kernel over a netlink socket for listening TCP and unconnected UDP sockets and turns
 * the answers into Socket entries. One socket serves four dumps in turn, and each is read up to
 * its end mark before the next request goes out, so the answers of two tables do not mix. A
 * failure in one of them discards everything gathered, so the caller gets either all four tables
 * or nullopt.
 */
#include "collector/machine/SocketDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvncollector::ports {

namespace {

constexpr uint32_t kTcpListenState = 10;      // TCP_LISTEN
constexpr uint32_t kUdpUnconnectedState = 7;  // TCP_CLOSE: bound, no peer
// Bounds each wait for an answer; when it runs out, recv fails and the dump is given up instead of
// blocking the collector.
constexpr int kReceiveTimeoutSeconds = 5;

class NetlinkSocket {
public:
    // The constructor does not throw: without a socket fd() stays negative, which the user must
    // check before sending.
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0) return;
        const timeval timeout{kReceiveTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns the descriptor; a copy would close it a second time.
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// One dump of one family and protocol, the sockets in `state`; false on any
// error of the exchange (the caller then reads /proc/net instead).
bool Dump(int fd, uint8_t family, uint8_t protocol, uint32_t state, const char* name, std::vector<Socket>& out) {
    // The request must follow the header directly, as both go out as one message. The braces zero
    // the remaining fields, so no address or port is asked for in particular.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = protocol;
    // The kernel takes a bit mask of states, not a number: state 10 becomes 1 << 10 = 1024.
    message.request.idiag_states = 1u << state;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;

    // Aligned because the bytes are read in place as nlmsghdr. One datagram can hold several
    // messages, and a dump can take several datagrams.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        const auto size = static_cast<size_t>(got);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // Checked before moving on: a length below the header size could keep the loop in
            // place, and one above the rest would lead past the received bytes.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) return false;
            // Messages start at multiples of 4, so a length of 90 advances by 92. This comes
            // before the `continue` lines so that a skipped message is passed over too.
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* diag = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
            if (diag->idiag_state != state || diag->idiag_family != family) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(family, diag->id.idiag_src, text, sizeof text) == nullptr) continue;
            // The port arrives in network byte order, while the address was already turned into
            // text.
            out.push_back(Socket{name, text, ntohs(diag->id.idiag_sport), diag->idiag_inode});
        }
    }
}

}  // namespace

// An empty list means that the kernel answered and nothing listens; nullopt means that it could
// not be asked.
std::optional<std::vector<Socket>> DiagListeningSockets() {
    NetlinkSocket netlink;
    if (netlink.fd() < 0) return std::nullopt;
    struct Table {
        uint8_t family, protocol;
        uint32_t state;
        const char* name;
    };
    constexpr Table kTables[] = {{AF_INET, IPPROTO_TCP, kTcpListenState, "tcp"},
                                 {AF_INET6, IPPROTO_TCP, kTcpListenState, "tcp6"},
                                 {AF_INET, IPPROTO_UDP, kUdpUnconnectedState, "udp"},
                                 {AF_INET6, IPPROTO_UDP, kUdpUnconnectedState, "udp6"}};
    std::vector<Socket> sockets;
    for (const Table& t : kTables)
        if (!Dump(netlink.fd(), t.family, t.protocol, t.state, t.name, sockets)) return std::nullopt;
    return sockets;
}

}  // namespace cvncollector::ports
