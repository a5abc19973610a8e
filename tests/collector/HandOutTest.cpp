#include "collector/cache/HandOut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collector/cache/SourceCache.h"
#include "collector/packages/InstalledSoftware.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector;
using inventory_test::Text;

struct Item {
    char name[40];
    uint32_t number;
    char tail[24];
};

std::vector<Item> Items(size_t count) {
    std::vector<Item> items(count);
    for (size_t i = 0; i < count; ++i) {
        std::memset(&items[i], 0, sizeof(Item));
        // Runs of zeros of every length, a full field and an empty one.
        const std::string name = std::string(i % 40 == 39 ? 40 : i % 40, static_cast<char>('a' + i % 26));
        std::memcpy(items[i].name, name.data(), name.size());
        items[i].number = static_cast<uint32_t>(i * 2654435761u);
        if (i % 3 == 0) std::memset(items[i].tail, 0x7f, sizeof items[i].tail);
    }
    return items;
}

// What the getter gets through its armed hand-out is, record for record, what
// the unpacked vector holds; the vector itself stays empty.
TEST(HandOut, GivesTheRecordsOfTheVectorByteForByte) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{41}, size_t{5000}}) {
        const std::vector<Item> items = Items(count);
        cache::RecordsMemo memo;
        std::vector<Item> unpacked;
        ASSERT_TRUE(cache::CollectList(memo, "k", unpacked, [&](std::vector<Item>& out) {
            out = items;
            return true;
        }));
        ASSERT_EQ(unpacked.size(), count);
        if (count > 0) {
            ASSERT_EQ(std::memcmp(unpacked.data(), items.data(), count * sizeof(Item)), 0);
        }

        std::vector<Item> target;
        cache::HandOut direct(&target, sizeof(Item));
        ASSERT_TRUE(cache::CollectList(memo, "k", target, [](std::vector<Item>&) { return false; }));
        ASSERT_TRUE(direct.Filled());
        EXPECT_TRUE(target.empty());
        ASSERT_EQ(direct.Count(), static_cast<int64_t>(count));
        EXPECT_TRUE(direct.Complete());
        void** records = direct.ReleaseItems();
        ASSERT_NE(records, nullptr);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::memcmp(records[i], &items[i], sizeof(Item)), 0) << count << " records, #" << i;
            // In blocks, each held by its first item.
            const size_t first = i - i % cache::kRecordsPerBlock;
            EXPECT_EQ(records[i], static_cast<char*>(records[first]) + (i - first) * sizeof(Item));
        }
        cache::FreeRecordBlock(records, static_cast<int64_t>(count));
    }
}

// Only the getter's own vector is filled in place: a source that collects
// another list on the way, or the same list into another vector, gets it as
// always; an absent source fills nothing.
TEST(HandOut, OnlyTheArmedVectorIsFilledInPlace) {
    const std::vector<Item> items = Items(3);
    cache::RecordsMemo memo;
    std::vector<Item> target, other;
    cache::HandOut direct(&target, sizeof(Item));
    ASSERT_TRUE(cache::CollectList(memo, "k", other, [&](std::vector<Item>& out) {
        out = items;
        return true;
    }));
    EXPECT_EQ(other.size(), 3u);
    EXPECT_FALSE(direct.Filled());
    EXPECT_EQ(cache::HandOut::For(&target, sizeof(Item) + 1), nullptr);

    EXPECT_FALSE(cache::CollectList(memo, "absent", target, [](std::vector<Item>&) { return false; }));
    EXPECT_FALSE(direct.Filled());

    ASSERT_TRUE(cache::CollectList(memo, "k", target, [](std::vector<Item>&) { return false; }));
    EXPECT_TRUE(direct.Filled());
    EXPECT_EQ(direct.Count(), 3);
    // Filled once: a second collect into the vector is an ordinary one.
    EXPECT_EQ(cache::HandOut::For(&target, sizeof(Item)), nullptr);
    // The records not taken are freed with the hand-out (the sanitizer build tells).
}

// Armed for the generation only, a hand-out unpacks nothing and tells the
// stamp of the kept result: the same while the memo reuses it, another once
// the source was read again.
TEST(HandOut, GenerationIsTheStampOfTheKeptResult) {
    const std::vector<Item> items = Items(3);
    cache::RecordsMemo memo;
    const auto stampOf = [&](const std::string& key) {
        std::vector<Item> target;
        cache::HandOut probe(&target, sizeof(Item), cache::HandOut::Mode::GenerationOnly);
        EXPECT_TRUE(cache::CollectList(memo, key, target, [&](std::vector<Item>& out) {
            out = items;
            return true;
        }));
        EXPECT_TRUE(probe.Filled());
        EXPECT_EQ(probe.Count(), 0);
        EXPECT_EQ(probe.ReleaseItems(), nullptr);
        EXPECT_TRUE(target.empty());
        return probe.Stamp();
    };
    const uint64_t first = stampOf("k");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(stampOf("k"), first);
    const uint64_t other = stampOf("other");
    EXPECT_NE(other, first);
    cache::ForgetInMemory();  // read again, as a new process or a changed input would
    EXPECT_NE(stampOf("k"), first);
}

class SoftwareOrder : public inventory_test::UtcTest {};

// The software list is sorted by name, records of one name (names are cut to
// their field) in the order of the database, as a stable sort of the records
// would leave them.
TEST_F(SoftwareOrder, IsAStableSortByName) {
    std::mt19937 random(7);
    std::vector<packages::InstalledPackage> packages;
    const std::string longStem(255, 'q');
    for (int i = 0; i < 400; ++i) {
        packages::InstalledPackage p;
        const int pick = static_cast<int>(random() % 5);
        // Names that meet after the cut, equal names of other architectures and plain ones.
        p.name = pick == 0 ? longStem + std::to_string(random() % 1000) : "pkg" + std::to_string(random() % 60);
        p.arch = pick == 1 ? "i386" : "amd64";
        p.version = std::to_string(i);
        p.state = "installed";
        packages.push_back(p);
    }
    const std::vector<_HostSoftware> sorted = inventory::BuildSoftwareRecords(
        packages, [](const packages::InstalledPackage&) { return packages::PackageFiles{}; });

    std::vector<_HostSoftware> expected =
        inventory::BuildSoftwareRecords({}, [](const packages::InstalledPackage&) { return packages::PackageFiles{}; });
    for (const packages::InstalledPackage& p : packages) {
        const auto one = inventory::BuildSoftwareRecords(
            {p}, [](const packages::InstalledPackage&) { return packages::PackageFiles{}; });
        expected.push_back(one.front());
    }
    std::stable_sort(expected.begin(), expected.end(), [](const _HostSoftware& a, const _HostSoftware& b) {
        return Text(a.SoftwareName) < Text(b.SoftwareName);
    });
    ASSERT_EQ(sorted.size(), expected.size());
    for (size_t i = 0; i < sorted.size(); ++i)
        ASSERT_EQ(std::memcmp(&sorted[i], &expected[i], sizeof(_HostSoftware)), 0)
            << i << ": " << Text(sorted[i].SoftwareName) << " version " << Text(sorted[i].version);
}

}  // namespace
