#include "collector/machine/ProcArp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "collector/files/Fields.h"

namespace cvncollector::arp {

namespace {

constexpr unsigned kComplete = 0x2;   // ATF_COM
constexpr unsigned kPermanent = 0x4;  // ATF_PERM

// "02:fc:00:00:00:05" -> "02-FC-00-00-00-05"; "" unless six hexadecimal pairs, not all zero.
std::string NormalMac(std::string_view text) {
    if (text.size() != 17) return {};
    std::string out(text);
    bool nonZero = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != ':') return {};
            out[i] = '-';
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return {};
            out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
            nonZero = nonZero || out[i] != '0';
        }
    }
    return nonZero ? out : std::string();
}

}  // namespace

std::vector<Neighbour> ParseProcArp(std::string_view text) {
    // By MAC address, the lowest IP address (in host order) wins.
    std::map<std::string, std::pair<uint32_t, Neighbour>> byMac;
    bool header = true;
    for (const auto line : cfgio::Lines(text)) {
        if (header) {
            header = false;
            if (line.find("IP address") != std::string_view::npos) continue;
        }
        const auto words = cfgio::Words(line);
        if (words.size() < 4) continue;
        const std::string ip(words[0]);
        in_addr address{};
        if (inet_pton(AF_INET, ip.c_str(), &address) != 1) continue;
        auto flagsText = words[2];
        if (flagsText.substr(0, 2) == "0x" || flagsText.substr(0, 2) == "0X") flagsText.remove_prefix(2);
        unsigned flags = 0;
        if (flagsText.empty() ||
            std::from_chars(flagsText.data(), flagsText.data() + flagsText.size(), flags, 16).ptr !=
                flagsText.data() + flagsText.size()) {
            continue;
        }
        if ((flags & kComplete) == 0) continue;
        const std::string mac = NormalMac(words[3]);
        if (mac.empty()) continue;
        const uint32_t order = ntohl(address.s_addr);
        auto found = byMac.find(mac);
        if (found == byMac.end() || order < found->second.first) {
            byMac[mac] = {order, Neighbour{ip, mac, (flags & kPermanent) != 0}};
        }
    }
    std::vector<std::pair<uint32_t, Neighbour>> sorted;
    for (auto& [mac, entry] : byMac) sorted.push_back(std::move(entry));
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.mac < b.second.mac;
    });
    std::vector<Neighbour> out;
    for (auto& [order, neighbour] : sorted) out.push_back(std::move(neighbour));
    return out;
}

bool CollectArpFrom(const cfgio::Fs& fs, std::vector<_ArpInfo>& out) {
    const auto text = cfgio::ReadFile(fs, "/proc/net/arp", 4u << 20);
    if (!text) return false;
    for (const auto& neighbour : ParseProcArp(*text)) {
        _ArpInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.IP, neighbour.ip);
        SetText(record.MAC, neighbour.mac);
        SetText(record.State, neighbour.permanent ? kStatic : kDynamic);
        out.push_back(record);
    }
    return true;
}

}  // namespace cvncollector::arp
