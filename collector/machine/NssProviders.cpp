#include "collector/machine/NssProviders.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"

namespace cvncollector::nss {

std::vector<std::string> ParseNsswitch(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : cfgio::Lines(text)) {
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto database = cfgio::Trim(line.substr(0, colon));
        if (database.empty() || cfgio::Words(database).size() != 1) continue;
        bool inAction = false;
        for (const auto word : cfgio::Words(line.substr(colon + 1))) {
            if (inAction || word.front() == '[') {
                inAction = word.back() != ']';
                continue;
            }
            const bool valid = std::all_of(word.begin(), word.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
            });
            if (!valid) continue;
            if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
        }
    }
    return out;
}

namespace {

bool ReadNetworkProviders(const cfgio::Fs& fs, std::vector<SPIInfo>& out) {
    const auto text = cfgio::ReadFile(fs, "/etc/nsswitch.conf");
    if (!text) return false;
    for (const auto& service : ParseNsswitch(*text)) {
        const std::string path = cfgio::FindFile(fs, cfgio::LibraryDirs(), "libnss_" + service + ".so.2");
        SPIInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, service);
        SetText(record.Path, path);
        SetText(record.Company, path.empty() ? std::string() : packages::CompanyOf(fs, path));
        out.push_back(record);
    }
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectNetworkProvidersFrom(const cfgio::Fs& fs, std::vector<SPIInfo>& out) {
    static const cache::CachedSource<SPIInfo> networkProviders("network-providers");
    return networkProviders.List(fs, out,
                                 [&](std::vector<SPIInfo>& records) { return ReadNetworkProviders(fs, records); });
}

}  // namespace cvncollector::nss
