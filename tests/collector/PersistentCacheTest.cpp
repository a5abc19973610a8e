// Results kept in the cache directory of the home: a new process (here: memos
// that forgot what they held in memory) answers from the file without reading
// the inputs, follows every change of them, and never trusts a file it did not
// write whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "collector/cache/SourceCache.h"
#include "collector/machine/BaseInfo.h"
#include "collector/machine/SysfsDevices.h"
#include "collector/packages/AptLists.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/InstalledSoftware.h"
#include "collector/packages/PackageOwners.h"
#include "collector/startup/SystemdServices.h"
#include "tests/collector/CacheClock.h"
#include "tests/collector/InventoryFixtures.h"
#include "tests/fakes/TempDir.h"

namespace {

using namespace cvncollector;
using inventory_test::Fixture;
using inventory_test::ScopedEnv;
using inventory_test::SettleClock;
using inventory_test::Tree;

// Drives real collectors and one small text memo over temporary trees, and counts reads to tell an
// answer from the kept file from a fresh one. A source goes through lay, collect and change by way
// of the Sources() table, while the file tests damage or replace what ReadsInNewProcess() left
// behind. They share the home directory named in CVN_HOST_HOME and a test clock. SettleClock() has
// to run between writing inputs and collecting, since a result of inputs changed just before the
// read is not kept.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// lstat reports a link itself and not its target. A missing path gives 0xffffffff, which no mode
// masked with 07777 can equal, so a comparison with 0600 fails for it.
uint32_t Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : 0xffffffff;
}

// The checksum of the file's body (after the 16 bytes of magic, format and
// checksum) made right again after a change.
void FixChecksum(std::string& bytes) {
    // The string must hold at least the 16 header bytes, or the length would wrap round. The
    // callers check for more than 40 bytes before they damage anything.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + 16),
                            static_cast<uInt>(bytes.size() - 16));
    // Lowest byte first: a checksum of 0x11223344 is stored as 44 33 22 11 in bytes 12 to 15.
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(crc >> (8 * i));
}

// Takes the raw memory of the records, so a comparison also covers padding and whatever follows
// the end of a text in its field.
template <class Record>
std::string Bytes(const std::vector<Record>& records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

// The member order matters: homeEnv_ is initialised from home_.path(), so home_ must be declared
// before it. Members are destroyed in reverse, so the directory object outlives the variable that
// points to it.
class KeptResults : public ::testing::Test {
protected:
    std::string CacheFile(const std::string& name) const { return home_.path() + "/collector-cache/" + name + ".bin"; }

    cache::ScopedClock clock_{&inventory_test::TestNow};
    ScopedEnv utc_{"TZ", "UTC"};
    Tree tree_;
    fakes::TempDir home_;
    ScopedEnv homeEnv_{"CVN_HOST_HOME", home_.path().c_str()};
};

// ---- The sources that keep their results -----------------------------------

constexpr int64_t kWritten = 1700000000;

// One row of the table test. The change has to alter what collect returns, because the test
// demands a different result after it.
struct Source {
    const char* file;
    std::function<void(Tree&)> lay;
    std::function<std::string(const cfgio::Fs&)> collect;  // the result, as bytes or text
    std::function<void(Tree&)> change;                     // a change of an input that the result shows
};

// The time of the info directory is set last, because creating adduser.list in it moves the
// directory's own modification time.
void LayDpkg(Tree& t) {
    t.WriteAt("/var/lib/dpkg/status", Fixture("status"), kWritten);
    t.WriteAt("/var/lib/dpkg/info/adduser.list", "/.\n/etc/adduser.conf\n/usr/sbin/adduser\n", kWritten);
    t.SetTime("/var/lib/dpkg/info", kWritten);
}

// Old and new version text are both 14 characters long and the file gets the same time again, so
// neither size nor modification time gives the upgrade away. A fixture without that version would
// make replace() throw.
void UpgradeAdduser(Tree& t) {
    std::string status = Fixture("status");
    status.replace(status.find("Version: 3.134"), 14, "Version: 3.135");
    t.WriteAt("/var/lib/dpkg/status", status, kWritten);
}

const std::vector<Source>& Sources() {
    static const std::vector<Source> sources = {
        {"software", LayDpkg,
         [](const cfgio::Fs& fs) {
             // A failed collection becomes "absent" both before and after the change, so the check
             // that the two results differ catches it.
             std::vector<_HostSoftware> out;
             return inventory::CollectSoftwareFrom(fs, out) ? Bytes(out) : std::string("absent");
         },
         UpgradeAdduser},
        {"dpkg-status", LayDpkg,
         [](const cfgio::Fs& fs) {
             std::string text;
             if (const auto packages = inventory::InstalledPackages(fs))
                 for (const auto& p : *packages) text += p.name + ":" + p.arch + "=" + p.version + "\n";
             return text;
         },
         UpgradeAdduser},
        {"package-owners", LayDpkg,
         [](const cfgio::Fs& fs) {
             std::string text;
             // The first path has an owner before and after the change, the second only after it.
             // The text thus goes from one owner and "none" to two owners.
             for (const char* path : {"/etc/adduser.conf", "/etc/deluser.conf"}) {
                 const auto owner = packages::OwnerOf(fs, path);
                 text += owner ? owner->name + " (" + owner->maintainer + ")\n" : std::string("none\n");
             }
             return text;
         },
         [](Tree& t) {
             // As dpkg writes a list: beside the old one, then renamed over it.
             t.WriteAt("/var/lib/dpkg/info/adduser.list-new", "/.\n/etc/adduser.conf\n/etc/deluser.conf\n", kWritten);
             // The rename replaces an entry of the directory and so moves the directory's time,
             // which is what the index watches in place of the lists.
             std::filesystem::rename(t.Path("/var/lib/dpkg/info/adduser.list-new"),
                                     t.Path("/var/lib/dpkg/info/adduser.list"));
         }},
        {"missing-patches",
         [](Tree& t) {
             t.WriteAt("/var/lib/dpkg/status", Fixture("status"), kWritten);
             const std::string lists = "/var/lib/apt/lists/";
             t.WriteAt(lists + "deb.example.org_debian_dists_bookworm-security_InRelease", Fixture("InRelease"),
                       kWritten);
             t.WriteAt(lists + "deb.example.org_debian_dists_bookworm-security_main_binary-amd64_Packages.lz4",
                       Fixture("Packages.lz4"), kWritten);
         },
         [](const cfgio::Fs& fs) {
             std::vector<_PatchInstLeak> out;
             return inventory::CollectMissingPatchesFrom(fs, out) ? Bytes(out) : std::string("absent");
         },
         [](Tree& t) {
             // No file already there is touched. The kept result has to notice that a new name
             // appeared in the lists directory.
             t.WriteAt("/var/lib/apt/lists/other.example.org_dists_x_main_binary-amd64_Packages",
                       "Package: curl\nVersion: 99\nArchitecture: amd64\n\n", kWritten);
         }},
        {"packaged-antivirus", [](Tree& t) { t.WriteAt("/var/lib/dpkg/status", Fixture("status"), kWritten); },
         [](const cfgio::Fs& fs) {
             const auto av = inventory::InstalledAntivirus(fs);
             return av ? av->name + "|" + av->company + "|" + av->version : std::string("none");
         },
         [](Tree& t) {
             // Edits the text that lies in the tree. The new version is again 14 characters long,
             // so the size stays the same.
             std::string status = ReadBytes(t.Path("/var/lib/dpkg/status"));
             status.replace(status.find("Version: 1.0.7"), 14, "Version: 1.0.8");
             t.WriteAt("/var/lib/dpkg/status", status, kWritten);
         }},
        {"device-names", [](Tree& t) { t.WriteAt("/usr/share/misc/pci.ids", Fixture("pci.ids"), kWritten); },
         [](const cfgio::Fs& fs) {
             inventory::IdsNames names;
             // The wanted ids are registered first, and the lookup then fills in their names from
             // the file. The class is given here as 0x03 and 0x00, and below as the one number
             // 0x030000 with a zero interface byte at the end.
             names.WantDevice(0x8086, 0x5917);
             names.WantClass(0x03, 0x00);
             inventory::LookUpNames(fs, "pci.ids", names);
             return inventory::PciDeviceName(names, 0x8086, 0x5917) + "|" + inventory::PciClassName(names, 0x030000);
         },
         [](Tree& t) {
             std::string ids = Fixture("pci.ids");
             ids.replace(ids.find("UHD Graphics 620"), 16, "UHD Graphics 630");
             t.WriteAt("/usr/share/misc/pci.ids", ids, kWritten);
         }},
        {"service-units",
         [](Tree& t) {
             t.WriteAt("/lib/systemd/system/a.service", "[Unit]\nDescription=Alpha\n[Service]\nExecStart=/usr/bin/a\n",
                       kWritten);
             t.WriteAt("/lib/systemd/system/b.service", "[Service]\nExecStart=/usr/bin/b\n", kWritten);
             t.Write("/sys/fs/cgroup/system.slice/a.service/cgroup.events", "populated 1\n");
         },
         [](const cfgio::Fs& fs) {
             std::vector<_ServiceInfo> out;
             return services::CollectServicesFrom(fs, out) ? Bytes(out) : std::string("absent");
         },
         [](Tree& t) {
             // Alpha and Gamma have the same length, so this change too leaves size and
             // modification time as they were.
             t.WriteAt("/lib/systemd/system/a.service", "[Unit]\nDescription=Gamma\n[Service]\nExecStart=/usr/bin/a\n",
                       kWritten);
         }},
    };
    return sources;
}

TEST_F(KeptResults, ANewProcessAnswersFromTheFileAndFollowsAChange) {
    if (inventory::NativeArch() != "amd64") GTEST_SKIP() << "fixtures written for amd64";
    for (const Source& source : Sources()) {
        SCOPED_TRACE(source.file);
        // Each source gets a fresh tree, but the home is shared by the whole loop; the sources
        // stay apart there by their file names.
        Tree tree;
        source.lay(tree);
        SettleClock(tree);
        // Drops what an earlier round may have left in memory, so that this collection has to do
        // the work that fills the file.
        cache::ForgetInMemory();
        const std::string first = source.collect(tree.fs());
        ASSERT_EQ(Mode(CacheFile(source.file)), 0600u);
        EXPECT_EQ(Mode(home_.path() + "/collector-cache"), 0700u);

        // A new process: the inputs are checked, not read.
        cache::ForgetInMemory();
        cache::Activity before = cache::CountedActivity();
        EXPECT_EQ(source.collect(tree.fs()), first);
        EXPECT_EQ(cache::CountedActivity().reads, before.reads);
        // An unchanged read count does not tell where the answer came from, so the count of stored
        // answers must rise as well.
        EXPECT_GT(cache::CountedActivity().stored, before.stored);

        // A changed input: read anew, the same as a read without any cache.
        source.change(tree);
        // Without this the changed inputs would count as just written, their result would not be
        // kept, and the last check of the round would see reads.
        SettleClock(tree);
        cache::ForgetInMemory();
        before = cache::CountedActivity();
        const std::string changed = source.collect(tree.fs());
        EXPECT_GT(cache::CountedActivity().reads, before.reads);
        EXPECT_NE(changed, first);
        {
            // With an empty home the file is out of play, and forgetting inside this scope rules
            // out memory too. The inner block ends before the last step, which needs the home
            // again.
            ScopedEnv noHome("CVN_HOST_HOME", "");
            cache::ForgetInMemory();
            EXPECT_EQ(source.collect(tree.fs()), changed);
        }
        // ... and kept again.
        cache::ForgetInMemory();
        before = cache::CountedActivity();
        EXPECT_EQ(source.collect(tree.fs()), changed);
        EXPECT_EQ(cache::CountedActivity().reads, before.reads);
    }
}

TEST_F(KeptResults, ThePackageIndexWatchesTheStatusFileAndTheListDirectoryOnly) {
    LayDpkg(tree_);
    SettleClock(tree_);
    // Has to exist before the call below, as it gathers the inputs used while it is active.
    cache::Recorder recorder;
    ASSERT_TRUE(packages::OwnerOf(tree_.fs(), "/etc/adduser.conf"));
    const auto inputs = recorder.Finish();
    std::vector<std::string> paths;
    // Cuts off the root of the temporary tree, so the paths compare as they would on a real
    // machine. The comparison is ordered, and adduser.list must not appear although the index is
    // built from it.
    for (const auto& o : inputs->Inputs()) paths.push_back(o.path.substr(tree_.Path("").size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/var/lib/dpkg/info", "/var/lib/dpkg/status"}));

    // A list edited in place is not seen (dpkg never does that, see PackageOwners.cpp) ...
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list", "/.\n/etc/other.conf\n", kWritten);
    SettleClock(tree_);
    EXPECT_TRUE(packages::OwnerOf(tree_.fs(), "/etc/adduser.conf"));
    // ... one renamed into place is.
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list-new", "/.\n/etc/other.conf\n", kWritten);
    std::filesystem::rename(tree_.Path("/var/lib/dpkg/info/adduser.list-new"),
                            tree_.Path("/var/lib/dpkg/info/adduser.list"));
    SettleClock(tree_);
    // The renamed list names only other.conf, so the old path has lost its owner. An index that
    // merely added new entries would fail here.
    EXPECT_FALSE(packages::OwnerOf(tree_.fs(), "/etc/adduser.conf"));
    EXPECT_TRUE(packages::OwnerOf(tree_.fs(), "/etc/other.conf"));
}

// ---- The file itself, through a small memo ----------------------------------

// A value that tells its inputs; kept as "v:" + value.
cache::Persistence<std::string> TextPersistence() {
    // The name picks the file, text.bin. The first function encodes a value, the second decodes it
    // and returns false for bytes it does not accept, which makes the memo read the inputs again.
    return {"text", [](const std::string& v, std::string& out) { out = "v:" + v; },
            [](std::string_view in, std::string& v) {
                // substr(0, 2) is fine on shorter or empty input and simply does not match, so the
                // substr(2) below runs only when two characters are there.
                if (in.substr(0, 2) != "v:") return false;
                v = in.substr(2);
                return true;
            }};
}

class KeptFile : public KeptResults {
protected:
    void SetUp() override {
        tree_.WriteAt("/etc/app.conf", "port=8080\n", kWritten);
        tree_.WriteAt("/etc/other.conf", "other\n", kWritten);
        SettleClock(tree_);
    }
    // One process's first use of the key: whether it read the inputs.
    bool ReadsInNewProcess(const std::string& file = "/etc/app.conf", std::string* value = nullptr) {
        // A new memo holds nothing in memory, so the flag stays false only when the answer came
        // from the file. The file is read inside the callback, which is how the memo learns that
        // it is an input.
        cache::Memo<std::string> memo(4, TextPersistence());
        bool read = false;
        const auto got = memo.Get(file, [&](std::string& v) {
            read = true;
            // A missing file yields a text of its own and is not mistaken for an empty one.
            v = cfgio::ReadFile(tree_.fs(), file).value_or("<none>");
        });
        if (value != nullptr) *value = *got;
        return read;
    }
    std::string File() const { return CacheFile("text"); }
};

TEST_F(KeptFile, AFileThatIsNotWholeOrNotOursIsIgnoredAndWrittenAnew) {
    // Exactly one of the two functions is set in each case. A case with a damage function has the
    // bytes rewritten, the others act on the path.
    struct Case {
        const char* name;
        std::function<void(std::string& bytes)> damage;                  // of the file's bytes
        std::function<void(const std::string& path)> replace = nullptr;  // of the file itself, instead
    };
    const Case cases[] = {
        {"empty", [](std::string& b) { b.clear(); }},
        {"cut in the header", [](std::string& b) { b.resize(10); }},
        {"cut in the body", [](std::string& b) { b.resize(b.size() / 2); }},
        {"cut by one byte", [](std::string& b) { b.pop_back(); }},
        {"a byte changed", [](std::string& b) { b[b.size() - 3] ^= 0x20; }},
        {"another magic", [](std::string& b) { b[0] = 'X'; }},
        {"another format", [](std::string& b) { b[8] = 2; }},
        {"written by another build",
         [](std::string& b) {
             // Byte 16 holds the length of the build text and byte 17 its first character, so this
             // flips one bit of the second character and keeps the length valid.
             b[18] ^= 1;  // in the text naming the binary
             // With a wrong checksum the file would be refused for that alone, and the comparison
             // of the build text would go untested. The same holds for the cases below that repair
             // it.
             FixChecksum(b);
         }},
        {"a byte past the last result, checksum right",
         [](std::string& b) {
             b.push_back(0);
             FixChecksum(b);
         }},
        {"a value that does not decode, checksum right",
         [](std::string& b) {
             // The search runs from the back, because the value stands near the end and the same
             // two characters might occur earlier. The replacement has the same length, so no
             // offset moves.
             b.replace(b.rfind("v:"), 2, "x:");
             FixChecksum(b);
         }},
        {"a count of results past the end, checksum right",
         [](std::string& b) {
             const size_t buildLength = static_cast<unsigned char>(b[16]);  // under 128 bytes here
             // The count follows the build text: with a text of 20 bytes it is byte 37. The file
             // then claims 127 results but holds one.
             b[17 + buildLength] = 0x7f;
             FixChecksum(b);
         }},
        {"larger than any kept file", nullptr,
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), off_t{65} << 20), 0); }},
        {"writable by others", nullptr, [](const std::string& path) { chmod(path.c_str(), 0666); }},
        {"a link to a kept file", nullptr,
         [](const std::string& path) {
             // The content stays good and is merely reached through a link, so the link itself
             // must be the reason for refusal.
             std::filesystem::rename(path, path + ".elsewhere");
             ASSERT_EQ(symlink((path + ".elsewhere").c_str(), path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_.path() + "/collector-cache");
        ASSERT_TRUE(ReadsInNewProcess());
        // Shows that the undamaged file would have answered, so the read expected further down can
        // only come from the damage.
        ASSERT_FALSE(ReadsInNewProcess());  // the file is good
        if (c.damage) {
            std::string bytes = ReadBytes(File());
            // The edits below need real bytes to work on; on a shorter file resize(10) could even
            // grow it.
            ASSERT_GT(bytes.size(), 40u);
            c.damage(bytes);
            WriteBytes(File(), bytes);
        } else {
            c.replace(File());
        }
        std::string value;
        EXPECT_TRUE(ReadsInNewProcess("/etc/app.conf", &value));
        EXPECT_EQ(value, "port=8080\n");
        // Mode() does not follow links, so this also shows that a link was replaced by a file and
        // that wide permissions did not survive.
        EXPECT_EQ(Mode(File()), 0600u);
        EXPECT_FALSE(ReadsInNewProcess());
    }
}

TEST_F(KeptFile, WhatIsKeptAndWhatIsNot) {
    // Several keys of one memo share its file.
    EXPECT_TRUE(ReadsInNewProcess("/etc/app.conf"));
    EXPECT_TRUE(ReadsInNewProcess("/etc/other.conf"));
    std::string value;
    // The result for app.conf must survive the later write for other.conf, although both went into
    // the same file.
    EXPECT_FALSE(ReadsInNewProcess("/etc/app.conf", &value));
    EXPECT_EQ(value, "port=8080\n");
    EXPECT_FALSE(ReadsInNewProcess("/etc/other.conf", &value));
    EXPECT_EQ(value, "other\n");

    // A result of files changed just before the read is not kept, nor one of the kernel's files.
    std::filesystem::remove_all(home_.path() + "/collector-cache");
    // Sets the clock to the very second in which the inputs were written. The second call reads
    // again, which shows that the first kept nothing.
    inventory_test::TestNowValue().tv_sec = kWritten;
    EXPECT_TRUE(ReadsInNewProcess());
    EXPECT_TRUE(ReadsInNewProcess());
    SettleClock(tree_);
    tree_.WriteAt("/proc/net/arp", "state\n", kWritten);
    EXPECT_TRUE(ReadsInNewProcess("/proc/net/arp"));
    EXPECT_TRUE(ReadsInNewProcess("/proc/net/arp"));
    // Four collections have run since the directory was removed, two with fresh inputs and two
    // under /proc, and none of them may leave a file.
    EXPECT_FALSE(std::filesystem::exists(File()));

    // The inputs of an inner result (here a large one, not merged into the
    // outer result's own) are kept with the outer result.
    for (int i = 0; i < 40; ++i) tree_.WriteAt("/etc/inner/" + std::to_string(i), "inner", kWritten);
    SettleClock(tree_);
    const auto readsOuter = [&] {
        // Both memos are new on each call, as in a new process. Only the outer one is given a
        // persistence, so the inner result has no file of its own.
        cache::Memo<std::string> inner, outer(4, TextPersistence());
        bool read = false;
        outer.Get("outer", [&](std::string& v) {
            read = true;
            v = *inner.Get("inner", [&](std::string& text) {
                for (int i = 0; i < 40; ++i)
                    text += cfgio::ReadFile(tree_.fs(), "/etc/inner/" + std::to_string(i)).value_or("");
            });
        });
        return read;
    };
    EXPECT_TRUE(readsOuter());
    EXPECT_FALSE(readsOuter());
    // Changes one file out of forty, and to a text of equal length. If the inner inputs were lost
    // on the way to the outer result, the file would go on answering with the old text.
    tree_.WriteAt("/etc/inner/39", "INNER", kWritten);
    SettleClock(tree_);
    EXPECT_TRUE(readsOuter());

    // Without a home, nothing is kept.
    std::filesystem::remove_all(home_.path() + "/collector-cache");
    // The directory was removed while the home was still set, so the last check shows that the two
    // collections did not create it again.
    ScopedEnv noHome("CVN_HOST_HOME", "");
    EXPECT_TRUE(ReadsInNewProcess());
    EXPECT_TRUE(ReadsInNewProcess());
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/collector-cache"));
}

}  // namespace
