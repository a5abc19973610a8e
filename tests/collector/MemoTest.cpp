// The bounds of a memo: which result goes when it is full, and that a memo
// sized from its input keeps every result of a pass for the next one.
#include "collector/cache/Memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/packages/DpkgFileLists.h"
#include "collector/packages/InstalledSoftware.h"
#include "collector/packages/PackageOwners.h"
#include "tests/collector/CacheClock.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector;
using namespace inventory_test;

// Reads of a memo without inputs: each result is unchanged until it goes.
struct CountingMemo {
    explicit CountingMemo(size_t capacity) : memo(capacity) {}
    int Get(const std::string& key) {
        return *memo.Get(key, [&](int& value) {
            ++reads;
            value = static_cast<int>(key.size());
        });
    }
    cache::Memo<int> memo;
    int reads = 0;
};

TEST(MemoBounds, TheLeastRecentlyUsedResultGoes) {
    CountingMemo m(2);
    m.Get("a");
    m.Get("b");
    m.Get("a");  // "b" is now the least recent
    m.Get("c");
    EXPECT_EQ(m.memo.Size(), 2u);
    EXPECT_EQ(m.reads, 3);
    m.Get("a");
    m.Get("c");
    EXPECT_EQ(m.reads, 3);
    m.Get("b");
    EXPECT_EQ(m.reads, 4);
}

// More keys than a memo of 1<<16 could hold, asked in a cycle as the
// software list and the owner index ask for file lists: sized from the count,
// the second round reads nothing (a constant bound reads every one again).
TEST(MemoBounds, ACyclicPassOverMoreThanTheOldBoundIsFoundAgain) {
    constexpr int kKeys = (1 << 16) + 5000;
    CountingMemo m(4);
    m.memo.HoldAtLeast(kKeys);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kKeys; ++i) m.Get("/var/lib/dpkg/info/package-" + std::to_string(i) + ".list");
    EXPECT_EQ(m.reads, kKeys);
    EXPECT_EQ(m.memo.Size(), static_cast<size_t>(kKeys));
}

TEST(MemoBounds, HoldingMoreNeverShrinks) {
    CountingMemo m(8);
    m.memo.HoldAtLeast(3);
    EXPECT_EQ(m.memo.Capacity(), 8u);
    m.memo.HoldAtLeast(100);
    EXPECT_EQ(m.memo.Capacity(), 100u);
}

// The software list reads every file list; the owner index that follows
// finds each of them kept, though there are more of them than a machine of
// few packages keeps.
TEST(MemoBounds, TheOwnerIndexReadsNoFileListTheSoftwareListRead) {
    constexpr int kPackages = 6000;
    cache::ScopedClock clock(&TestNow);
    Tree tree;
    std::string status;
    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "pkg" + std::to_string(i);
        status += "Package: " + name + "\nStatus: install ok installed\nArchitecture: all\nVersion: 1.0\n\n";
        tree.Write("/var/lib/dpkg/info/" + name + ".list", "/.\n/etc\n/etc/" + name + ".conf\n");
    }
    tree.Write("/var/lib/dpkg/status", status);
    SettleClock(tree);

    std::vector<_HostSoftware> software;
    ASSERT_TRUE(inventory::CollectSoftwareFrom(tree.fs(), software));
    ASSERT_EQ(software.size(), static_cast<size_t>(kPackages));
    EXPECT_GE(packages::KeptFactsOfFileListsCapacity(), static_cast<size_t>(kPackages));

    const cache::Activity before = cache::CountedActivity();
    const auto owner = packages::OwnerOf(tree.fs(), "/etc/pkg4321.conf");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->name, "pkg4321");
    // One read: the index itself (a new process may find it in its file).
    EXPECT_LE(cache::CountedActivity().reads - before.reads, 1u);
}

}  // namespace
