// /proc/net/arp: the complete entries, one per MAC address, by IP address.
#include <arpa/inet.h>

#include <set>

#include "collector/machine/ProcArp.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector::arp;

// Parses the input as an ARP table and walks the result once, carrying the previous address and
// the set of MACs seen so far to check order and uniqueness.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Neighbour> table = ParseProcArp(fuzz::Text(data, size));
    std::set<std::string> macs;
    uint32_t previous = 0;
    for (const Neighbour& n : table) {
        in_addr address{};
        fuzz::Require(inet_pton(AF_INET, n.ip.c_str(), &address) == 1, "an entry whose IP address does not parse",
                      n.ip);
        const uint32_t order = ntohl(address.s_addr);
        fuzz::Require(order >= previous, "entries not ordered by IP address", n.ip);
        previous = order;
        fuzz::Require(macs.insert(n.mac).second, "a MAC address given twice", n.mac);
        fuzz::Require(n.mac.size() == 17 && n.mac != "00-00-00-00-00-00", "a MAC address of the wrong form", n.mac);
        for (size_t i = 0; i < n.mac.size(); ++i) {
            const char c = n.mac[i];
            // Positions 2, 5, 8, 11 and 14 hold dashes, the others upper-case hex digits.
            fuzz::Require(i % 3 == 2 ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')),
                          "a MAC address of the wrong form", n.mac);
        }
    }
    return 0;
}
