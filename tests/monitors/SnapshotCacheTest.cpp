// The cache index: "the first entry with this key" and the entries after it,
// in cache order, through growth and removal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "monitors/MonitorFramework.h"

namespace {

const hostres::FieldList kKey{HOSTRES_TEXT(_ArpInfo, MAC, "MAC")};

_ArpInfo Entry(const std::string& mac, int n) {
    _ArpInfo r{};
    hostres::SetFieldText(r.MAC, mac);
    hostres::SetFieldText(r.IP, std::to_string(n));
    return r;
}

std::vector<std::string> IpsWithKey(const hostres::SnapshotCache<_ArpInfo>& cache, const std::string& mac) {
    std::vector<std::string> ips;
    for (size_t p = cache.First(Entry(mac, 0)); p != cache.kNone; p = cache.Next(p))
        ips.emplace_back(hostres::FieldText(cache.Get(p).IP));
    return ips;
}

TEST(SnapshotCache, ChainsEntriesOfOneKeyInCacheOrderThroughGrowthAndRemoval) {
    hostres::SnapshotCache<_ArpInfo> cache(kKey);
    EXPECT_EQ(cache.First(Entry("m", 0)), cache.kNone);
    // Enough distinct keys to grow the index several times, with one key repeated between them.
    for (int i = 0; i < 5000; ++i) {
        // Appended: g++ 12 at -O3 sees a false overlap in "k" + std::string (-Wrestrict).
        cache.Append(Entry(std::string("k").append(std::to_string(i)), i));
        if (i % 1000 == 0) cache.Append(Entry("dup", i));
    }
    EXPECT_EQ(IpsWithKey(cache, "dup"), (std::vector<std::string>{"0", "1000", "2000", "3000", "4000"}));
    EXPECT_EQ(IpsWithKey(cache, "k4321"), std::vector<std::string>{"4321"});
    EXPECT_FALSE(cache.Contains(Entry("K4321", 0)));  // keys are case-sensitive
    EXPECT_FALSE(cache.Contains(Entry("k5000", 0)));

    std::vector<_ArpInfo> removed;
    cache.RemoveIf([](const _ArpInfo& r) { return hostres::FieldText(r.IP) != "2000"; }, removed);
    ASSERT_EQ(removed.size(), 2u);  // "k2000" and the "dup" entry of 2000
    EXPECT_EQ(IpsWithKey(cache, "dup"), (std::vector<std::string>{"0", "1000", "3000", "4000"}));
    EXPECT_FALSE(cache.Contains(Entry("k2000", 0)));
    EXPECT_EQ(cache.size(), 5003u);

    cache.Clear();
    EXPECT_FALSE(cache.Contains(Entry("dup", 0)));
}

// Entries are kept packed and come back byte for byte, whatever the record
// holds: texts, integers with zero bytes inside, bytes after a terminator.
TEST(SnapshotCache, PackedEntriesComeBackByteForByteAndSmall) {
    struct Case {
        const char* name;
        std::function<void(_HostSoftware&)> fill;
    };
    const std::vector<Case> cases = {
        {"all zero", [](_HostSoftware&) {}},
        {"texts",
         [](_HostSoftware& r) {
             hostres::SetFieldText(r.SoftwareName, "libfoo-1234");
             hostres::SetFieldText(r.version, "3.17-2");
             hostres::SetFieldText(r.helpLink, "https://example.org/");
         }},
        {"full width without terminator",
         [](_HostSoftware& r) { std::memset(r.SoftwareName, 'n', sizeof r.SoftwareName); }},
        {"bytes after the terminator",
         [](_HostSoftware& r) {
             hostres::SetFieldText(r.remark, "a");
             r.remark[7] = 'x';
             r.remark[8] = '\x01';
         }},
        {"short zero runs",
         [](_HostSoftware& r) {
             const char bytes[] = {'a', 0, 'b', 0, 0, 'c', 0, 0, 0, 'd', 0, 0, 0, 0, 'e'};
             std::memcpy(r.InstallPath, bytes, sizeof bytes);
         }},
        {"integer and last byte",
         [](_HostSoftware& r) {
             r.usageCount = 0x01000100u;
             reinterpret_cast<unsigned char*>(&r)[sizeof r - 1] = 0xff;
         }},
    };
    const hostres::FieldList key{HOSTRES_TEXT(_HostSoftware, SoftwareName, "SoftwareName")};
    for (const Case& c : cases) {
        _HostSoftware r;
        std::memset(&r, 0, sizeof r);
        c.fill(r);
        hostres::SnapshotCache<_HostSoftware> cache(key);
        cache.Append(r);
        const _HostSoftware back = cache.Get(0);
        EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0) << c.name;
    }
    _HostSoftware typical{};
    hostres::SetFieldText(typical.SoftwareName, "libfoo-1234");
    hostres::SetFieldText(typical.version, "3.17-2");
    hostres::SetFieldText(typical.companyName, "Debian Foo Maintainers <foo@example.org>");
    EXPECT_LT(hostres::PackRecord(&typical, sizeof typical).size(), 100u);  // of 3,044 bytes
}

}  // namespace
