// The cache index: "the first entry with this key" and the entries after it,
// in cache order, through growth and removal.
#include <gtest/gtest.h>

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
        ips.emplace_back(hostres::FieldText(cache.records()[p].IP));
    return ips;
}

TEST(SnapshotCache, ChainsEntriesOfOneKeyInCacheOrderThroughGrowthAndRemoval) {
    hostres::SnapshotCache<_ArpInfo> cache(kKey);
    EXPECT_EQ(cache.First(Entry("m", 0)), cache.kNone);
    // Enough distinct keys to grow the index several times, with one key repeated between them.
    for (int i = 0; i < 5000; ++i) {
        cache.Append(Entry("k" + std::to_string(i), i));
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

}  // namespace
