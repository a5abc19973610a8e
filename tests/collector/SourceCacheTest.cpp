#include "collector/cache/SourceCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/InstalledSoftware.h"
#include "tests/collector/CacheClock.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector;
using inventory_test::Fixture;
using inventory_test::Text;
using inventory_test::Tree;

using inventory_test::LatestChange;
using inventory_test::SettleClock;
using inventory_test::TestNow;

// The wall clock of the racy rule, set by each test.
struct timespec& testNow = inventory_test::TestNowValue();

void SetTimeNs(const Tree& tree, const std::string& path, int64_t sec, long nsec) {
    const struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(path).c_str(), times, 0), 0) << path;
}

class SourceCacheTest : public ::testing::Test {
protected:
    cache::ScopedClock clock_{&TestNow};
    Tree tree_;
};

// ---- The memo over a small source ------------------------------------------

// Reads a file, a listed directory, the kind of a home directory and a file
// that is not there; the value tells all of it.
std::string ReadSmallSource(const cfgio::Fs& fs, int& reads) {
    ++reads;
    std::string value = cfgio::ReadFile(fs, "/etc/app.conf").value_or("<none>") + "|";
    for (const auto& entry : cfgio::ListDir(fs, "/etc/app.d")) value += entry.name + ",";
    value += cfgio::IsDirectory(fs, "/home/u") ? "|home" : "|no home";
    value += "|" + cfgio::ReadFile(fs, "/etc/late.conf").value_or("<none>");
    return value;
}

constexpr int64_t kWritten = 1700000000;  // the files' mtime

TEST_F(SourceCacheTest, AnUnchangedSourceIsReusedAndEveryChangeIsSeen) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> change;  // after the first read; nullptr: nothing
        bool racy;                          // "now" within the racy window of the writes
        bool readAgain;
    };
    const Case cases[] = {
        {"unchanged", nullptr, false, false},
        {"size changes", [](Tree& t) { t.WriteAt("/etc/app.conf", "port=80800\n", kWritten); }, false, true},
        {"same size, new mtime",
         [](Tree& t) {
             t.Write("/etc/app.conf", "port=9090\n");
             SetTimeNs(t, "/etc/app.conf", kWritten + 1, 0);
         },
         false, true},
        {"same size, mtime set back", [](Tree& t) { t.WriteAt("/etc/app.conf", "port=7070\n", kWritten); }, false,
         true},
        {"replaced by a new file (inode)",
         [](Tree& t) {
             t.WriteAt("/etc/app.conf.new", "port=6060\n", kWritten);
             std::filesystem::rename(t.Path("/etc/app.conf.new"), t.Path("/etc/app.conf"));
         },
         false, true},
        {"permissions change", [](Tree& t) { chmod(t.Path("/etc/app.conf").c_str(), 0600); }, false, true},
        {"racy: written just before the read", nullptr, true, true},
        {"directory gains an entry", [](Tree& t) { t.Write("/etc/app.d/20-more.conf", "x"); }, false, true},
        {"directory loses an entry", [](Tree& t) { std::filesystem::remove(t.Path("/etc/app.d/10-base.conf")); }, false,
         true},
        {"a missing file appears", [](Tree& t) { t.Write("/etc/late.conf", "late"); }, false, true},
        {"a directory asked only for its kind changes inside", [](Tree& t) { t.Write("/home/u/.profile", "x"); }, false,
         false},
        {"a directory asked for its kind goes", [](Tree& t) { std::filesystem::remove_all(t.Path("/home/u")); }, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.WriteAt("/etc/app.conf", "port=8080\n", kWritten);
        tree.WriteAt("/etc/app.d/10-base.conf", "base", kWritten);
        tree.Dir("/home/u");
        SettleClock(tree);
        if (c.racy) {
            testNow = LatestChange(tree);
            testNow.tv_nsec += 500'000'000;  // half a second after the last write
        }
        cache::Memo<std::string> memo;
        int reads = 0;
        const auto read = [&](std::string& value) { value = ReadSmallSource(tree.fs(), reads); };
        const std::string key = cache::SourceKey(tree.fs());
        int uncached = 0;
        EXPECT_EQ(*memo.Get(key, read), ReadSmallSource(tree.fs(), uncached));
        if (c.change) c.change(tree);
        // What an uncached read gives now.
        const std::string expected = ReadSmallSource(tree.fs(), uncached);
        EXPECT_EQ(*memo.Get(key, read), expected);
        EXPECT_EQ(reads, c.readAgain ? 2 : 1);
    }
}

TEST_F(SourceCacheTest, FilesOfTheKernelAreReadOnEveryCall) {
    // A fixture tree stands for /proc and /sys as well: the path decides.
    for (const char* path : {"/proc/net/arp", "/sys/class/net/eth0/address"}) {
        SCOPED_TRACE(path);
        Tree tree;
        tree.WriteAt(path, "some state\n", kWritten);
        SettleClock(tree);
        cache::Memo<std::string> memo;
        int reads = 0;
        const auto read = [&](std::string& value) {
            ++reads;
            value = cfgio::ReadFile(tree.fs(), path).value_or("");
        };
        memo.Get("k", read);
        memo.Get("k", read);
        EXPECT_EQ(reads, 2);
    }
}

TEST_F(SourceCacheTest, AnInnerResultMakesItsInputsThoseOfTheOuterOne) {
    // A small inner result is merged into the outer one, a large one (the
    // package index) shared: a change of either is a change of the outer result.
    for (const int innerFiles : {1, 40}) {
        SCOPED_TRACE(innerFiles);
        Tree tree;
        for (int i = 0; i < innerFiles; ++i) tree.WriteAt("/etc/inner/" + std::to_string(i), "inner", kWritten);
        tree.WriteAt("/etc/outer.conf", "outer", kWritten);
        SettleClock(tree);
        cache::Memo<std::string> inner, outer;
        int innerReads = 0, outerReads = 0;
        const auto readInner = [&](std::string& v) {
            ++innerReads;
            for (int i = 0; i < innerFiles; ++i)
                v = cfgio::ReadFile(tree.fs(), "/etc/inner/" + std::to_string(i)).value_or("");
        };
        const auto readOuter = [&](std::string& v) {
            ++outerReads;
            // Asked twice within one read: checked once, read once.
            v = *inner.Get("i", readInner) + *inner.Get("i", readInner) +
                cfgio::ReadFile(tree.fs(), "/etc/outer.conf").value_or("");
        };
        EXPECT_EQ(*outer.Get("o", readOuter), "innerinnerouter");
        EXPECT_EQ(*outer.Get("o", readOuter), "innerinnerouter");
        EXPECT_EQ(innerReads, 1);
        EXPECT_EQ(outerReads, 1);
        tree.WriteAt("/etc/inner/" + std::to_string(innerFiles - 1), "INNER!", kWritten);
        SettleClock(tree);
        EXPECT_EQ(*outer.Get("o", readOuter), "INNER!INNER!outer");
        EXPECT_EQ(innerReads, 2);
        EXPECT_EQ(outerReads, 2);
        EXPECT_EQ(*outer.Get("o", readOuter), "INNER!INNER!outer");
        EXPECT_EQ(outerReads, 2);
    }
}

TEST_F(SourceCacheTest, TwoThreadsAskingForOneResultReadItOnce) {
    tree_.WriteAt("/etc/app.conf", "port=8080\n", kWritten);
    SettleClock(tree_);
    cache::Memo<std::string> memo;
    std::atomic<int> reads{0};
    std::atomic<bool> go{false};
    const auto ask = [&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            const auto value = memo.Get("k", [&](std::string& v) {
                ++reads;
                v = cfgio::ReadFile(tree_.fs(), "/etc/app.conf").value_or("");
            });
            ASSERT_EQ(*value, "port=8080\n");
        }
    };
    std::thread a(ask), b(ask);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(reads, 1);
}

TEST(PackedRecords, UnpackGivesTheSameBytes) {
    struct Record {
        char text[40];
        uint32_t number;
        char tail[7];
    };
    const auto make = [](const char* text, uint32_t number, char tailByte) {
        Record r;
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.text, text, std::min(std::strlen(text), sizeof r.text - 1));
        r.number = number;
        std::memset(r.tail, tailByte, sizeof r.tail);
        return r;
    };
    const std::vector<std::vector<Record>> cases = {
        {},
        {make("", 0, 0)},                                                    // all zeros
        {make("a full text of thirty-nine characters..", 0xffffffff, 'x')},  // ends in non-zero bytes
        {make("a", 1, 0), make("", 0x01000000, 0),
         make("b\x01"
              "c",
              7, 'z')},
    };
    for (const auto& records : cases) {
        cache::PackedRecords packed;
        cache::Pack(records, packed);
        std::vector<Record> back;
        cache::Unpack(packed, back);
        ASSERT_EQ(back.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(std::memcmp(&back[i], &records[i], sizeof(Record)), 0) << i;
    }
    // The zeros of a record's unused field ends are not kept.
    cache::PackedRecords packed;
    cache::Pack(std::vector<Record>(100, make("a", 1, 0)), packed);
    EXPECT_LT(packed.bytes.size(), 100 * sizeof(Record) / 5);
}

// The packed bytes are those of the format's definition (stored results of
// older builds are read by newer ones): runs of zeros and of other bytes at
// every length and alignment, against a byte-at-a-time packer.
TEST(PackedRecords, PackedBytesFollowTheDefinition) {
    const auto count = [](size_t n, std::string& out) {
        for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
        out.push_back(static_cast<char>(n));
    };
    const auto byDefinition = [&](const std::string& bytes) {
        std::string out;
        for (size_t i = 0; i < bytes.size();) {
            size_t zeros = 0, literal = 0;
            while (i + zeros < bytes.size() && bytes[i + zeros] == 0) ++zeros;
            while (i + zeros + literal < bytes.size() && bytes[i + zeros + literal] != 0) ++literal;
            count(zeros, out);
            count(literal, out);
            out.append(bytes, i + zeros, literal);
            i += zeros + literal;
        }
        return out;
    };
    uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const size_t size = next() % 300;
        while (bytes.size() < size) {
            const bool zero = next() % 2 == 0;
            const size_t run = 1 + next() % (next() % 4 == 0 ? 200 : 12);
            for (size_t k = 0; k < run && bytes.size() < size; ++k)
                bytes.push_back(zero ? '\0' : static_cast<char>(1 + next() % 255));
        }
        std::string packed;
        cache::PackBytes(bytes.data(), bytes.size(), packed);
        ASSERT_EQ(packed, byDefinition(bytes)) << "round " << round;
        std::string back(bytes.size(), 'x');
        size_t at = 0;
        ASSERT_TRUE(cache::UnpackBytes(packed, at, back.data(), back.size()));
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(at, packed.size());
    }
}

// ---- Through a real source: the dpkg software list -------------------------

class SoftwareSteadyPass : public inventory_test::UtcTest {
protected:
    cache::ScopedClock clock_{&TestNow};
    Tree tree_;

    std::vector<_HostSoftware> Collect() {
        std::vector<_HostSoftware> out;
        EXPECT_TRUE(inventory::CollectSoftwareFrom(tree_.fs(), out));
        return out;
    }
};

std::vector<std::string> Versions(const std::vector<_HostSoftware>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(Text(r.SoftwareName) + "=" + Text(r.version) + "@" + Text(r.InstallDate));
    return out;
}

TEST_F(SoftwareSteadyPass, AChangeOfTheDatabaseIsSeenAtTheNextCall) {
    if (inventory::NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
    const std::string status = Fixture("status");
    tree_.WriteAt("/var/lib/dpkg/status", status, kWritten);
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list", "/.\n/usr/sbin/adduser\n", kWritten);
    SettleClock(tree_);

    const std::vector<_HostSoftware> first = Collect();
    ASSERT_EQ(first.size(), 5u);
    // Unchanged: nothing is read, and the records are the same bytes.
    const cache::Activity before = cache::CountedActivity();
    cache::Recorder recorder;
    const std::vector<_HostSoftware> again = Collect();
    const auto checked = recorder.Finish()->AllInputs();
    EXPECT_EQ(cache::CountedActivity().reads, before.reads);
    // ... and the check stats the status file and the directory of the lists, no list.
    ASSERT_TRUE(checked.has_value());
    std::vector<std::string> dpkgPaths;
    for (const cache::Observation& o : *checked) {
        const std::string path = o.path.substr(tree_.Path("").size());
        if (path.rfind("/var/lib/dpkg/", 0) == 0) dpkgPaths.push_back(path);
    }
    EXPECT_EQ(dpkgPaths, (std::vector<std::string>{"/var/lib/dpkg/info", "/var/lib/dpkg/status"}));
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(std::memcmp(&first[i], &again[i], sizeof first[i]), 0);

    // The same size and the same mtime as before, another version: the ctime tells.
    std::string upgraded = status;
    const size_t at = upgraded.find("Version: 3.134");
    ASSERT_NE(at, std::string::npos);
    upgraded.replace(at, 14, "Version: 3.135");
    tree_.WriteAt("/var/lib/dpkg/status", upgraded, kWritten);
    SettleClock(tree_);
    EXPECT_EQ(Versions(Collect()).front(), "adduser=3.135@20231114");

    // A file list edited in place is not seen (dpkg never does that: the
    // status file and the directory stand for the lists) ...
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list", "/.\n/usr/sbin/adduser\n", kWritten + 86400 * 100);
    SettleClock(tree_);
    EXPECT_EQ(Versions(Collect()).front(), "adduser=3.135@20231114");
    // ... one renamed into place with the package upgraded is: the install
    // date follows it.
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list-new", "/.\n/usr/sbin/adduser\n", kWritten + 86400 * 200);
    std::filesystem::rename(tree_.Path("/var/lib/dpkg/info/adduser.list-new"),
                            tree_.Path("/var/lib/dpkg/info/adduser.list"));
    upgraded.replace(at, 14, "Version: 3.136");
    tree_.WriteAt("/var/lib/dpkg/status", upgraded, kWritten);
    SettleClock(tree_);
    EXPECT_EQ(Versions(Collect()).front(), "adduser=3.136@20240601");

    // Removed: the source is absent now.
    std::filesystem::remove(tree_.Path("/var/lib/dpkg/status"));
    std::vector<_HostSoftware> none;
    EXPECT_FALSE(inventory::CollectSoftwareFrom(tree_.fs(), none));
}

}  // namespace
