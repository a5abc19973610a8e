/*
 * Follows installed software from the text of dpkg's database to the records of the reports.
 * Status stanzas become packages, which get a display name, an install date and a common directory
 * from their file lists, and are then written into records with fixed text fields. The first tests
 * feed each step with texts directly, and the last ones run the whole collection on a temporary
 * tree. Packages keep the order of the status file while records are sorted by name, so the same
 * index can mean different packages in the two lists.
 */
#include "collector/packages/DpkgFileLists.h"
#include "collector/packages/InstalledSoftware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "collector/packages/DpkgDatabase.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

std::vector<std::string> Names(const std::vector<DpkgPackage>& packages) {
    std::vector<std::string> names;
    // The architecture is part of the text because libc6 is installed twice and the name alone
    // could not tell the two apart.
    for (const DpkgPackage& p : packages) names.push_back(p.name + ":" + p.arch);
    return names;
}

TEST(DpkgStatus, KeepsInstalledPackagesAndSkipsMalformedStanzas) {
    const std::vector<DpkgPackage> packages = ParseDpkgStatus(Fixture("status"));
    // Removed with configuration left, without a version, and a line without a colon are left out.
    EXPECT_EQ(Names(packages),
              (std::vector<std::string>{"adduser:all", "libc6:amd64", "libc6:i386", "curl:amd64", "clamav:amd64"}));
    const DpkgPackage& adduser = packages[0];
    EXPECT_EQ(adduser.version, "3.134");
    EXPECT_EQ(adduser.state, "installed");
    EXPECT_EQ(adduser.summary, "add and remove users and groups");
    EXPECT_EQ(adduser.homepage, "https://salsa.debian.org/debian/adduser");
    EXPECT_EQ(adduser.installedSizeKiB, 686u);
    EXPECT_EQ(adduser.source, "");
    EXPECT_EQ(packages[1].source, "glibc");
    EXPECT_EQ(packages[1].multiArch, "same");
    EXPECT_EQ(packages[2].source, "glibc");  // "glibc (version)" names the source only
    // A package whose setup did not finish is still listed, with its state passed on instead of
    // being left out.
    EXPECT_EQ(packages[3].state, "half-configured");
}

TEST(DpkgStatus, FileCutShortLosesOnlyItsLastPackage) {
    const std::string status = Fixture("status");
    // The last of the five packages starts its version here. Cutting 12 characters further on
    // leaves "Version: 1.0", which looks like a whole version but is half of one, so the package
    // must be dropped and four remain.
    const size_t cut = status.find("Version: 1.0.7+d");
    ASSERT_NE(cut, std::string::npos);
    // Cut inside a value: the last stanza may hold half a version.
    EXPECT_EQ(ParseDpkgStatus(status.substr(0, cut + 12)).size(), 4u);
    // Cut after a whole line that comes before the version.
    EXPECT_EQ(ParseDpkgStatus(status.substr(0, cut)).size(), 4u);
    EXPECT_TRUE(ParseDpkgStatus("").empty());
    EXPECT_TRUE(ParseDpkgStatus("\n\n\n").empty());
    // The length of 20 is given because the zero byte would otherwise end the string after
    // "Package: a", and the parser would never see it.
    EXPECT_TRUE(ParseDpkgStatus(std::string("Package: a\0b\nVersion", 20)).empty());
}

TEST(DebVersions, FollowDpkgOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Runs of digits compare as numbers, so 1.2.10 is later than 1.2.3 and deb12u10 later than
    // deb12u9. A missing epoch or revision counts as 0: "0:1.0" and "1.0-0" both equal "1.0".
    const Case cases[] = {
        {"1.0", "1.0", 0},
        {"1.0", "1.1", -1},
        {"1.2.3", "1.2.10", -1},
        {"1:0.9", "1.0", 1},  // the epoch counts first
        {"0:1.0", "1.0", 0},
        {"1.0~rc1", "1.0", -1},  // a tilde sorts before the end
        {"1.0", "1.0+b1", -1},
        {"1.0a", "1.0", 1},
        {"1.0", "1.0.0", -1},
        {"1.0-1", "1.0", 1},
        {"1.0-0", "1.0", 0},
        {"2.36-9+deb12u10", "2.36-9+deb12u9", 1},
        {"7.88.1-10+deb12u14", "7.88.1-10+deb12u12", 1},
        {"1.0-1ubuntu0.1", "1.0-1ubuntu1", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareDebVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped pair must give the opposite sign. Results are compared with exactly -1, 0
        // and 1, so a bare difference of characters would not do.
        EXPECT_EQ(CompareDebVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(DpkgNames, ForeignArchitecturesAreQualified) {
    if (NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
    const std::vector<DpkgPackage> packages = ParseDpkgStatus(Fixture("status"));
    EXPECT_EQ(DisplayName(packages[0]), "adduser");
    EXPECT_EQ(DisplayName(packages[1]), "libc6");
    // Only the foreign architecture shows in the name; the native one and "all" stay plain.
    EXPECT_EQ(DisplayName(packages[2]), "libc6:i386");
    // dpkg names the file list of a co-installable package with its architecture.
    EXPECT_EQ(ListFileNames(packages[1]).front(), "libc6:amd64");
    // A package for all architectures has its list under the plain name, so that one is expected
    // first.
    EXPECT_EQ(ListFileNames(packages[0]).front(), "adduser");
}

TEST(DpkgNames, MaintainerSplitsIntoNameAndMail) {
    const Person full = SplitMaintainer("Debian systemd Maintainers <pkg-systemd@lists.debian.org>");
    EXPECT_EQ(full.name, "Debian systemd Maintainers");
    EXPECT_EQ(full.mail, "pkg-systemd@lists.debian.org");
    EXPECT_EQ(SplitMaintainer("Just A Name").name, "Just A Name");
    // With no name before the bracket the address serves as the name, so the field does not stay
    // empty. In the next case the closing bracket is missing and the rest of the text is taken as
    // the address.
    EXPECT_EQ(SplitMaintainer("<only@mail>").name, "only@mail");
    EXPECT_EQ(SplitMaintainer("Broken <unterminated").mail, "unterminated");
}

TEST(SoftwarePaths, CommonDirectoryOfFileLists) {
    struct Case {
        const char* list;
        const char* directory;
    };
    // Entries that only lead to deeper ones are directories and do not pull the result up: in the
    // third list /etc is such an entry, so the one file gives "/etc" and not "/". Lists without an
    // absolute path give an empty text, which differs from "/", the answer for files that share
    // nothing but the root.
    const Case cases[] = {
        {"/.\n/usr\n/usr/bin\n/usr/bin/gzip\n/usr/share\n/usr/share/doc/gzip/copyright\n", "/usr"},
        {"/.\n/bin\n/bin/gzip\n/usr\n/usr/share/man/gzip.1.gz\n", "/"},
        {"/.\n/etc\n/etc/foo.conf\n", "/etc"},
        {"/usr/lib/x86_64-linux-gnu/libfoo.so.1\n/usr/lib/x86_64-linux-gnu/libfoo.so.1.2\n",
         "/usr/lib/x86_64-linux-gnu"},
        // "/usr/lib" is no directory of "/usr/libexec/x": compared by whole names.
        {"/usr/lib\n/usr/libexec/x\n", "/usr"},
        {"/gzip\n", "/"},
        {"", ""},
        {"relative/path\n\n   \n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CommonDirectory(c.list), c.directory) << c.list;
}

// The common directory by its definition: sorted, an entry that is no
// directory of the next one is a file, and the files' directories are cut to
// what they share by whole names.
std::string CommonDirectoryByDefinition(std::string_view fileList) {
    std::vector<std::string_view> paths;
    for (const std::string_view raw : cvncollector::cfgio::Lines(fileList)) {
        const std::string_view path = cvncollector::cfgio::Trim(raw);
        // "/." is the root's own entry in a dpkg list; counted as a file, it would turn each
        // result into "/".
        if (!path.empty() && path.front() == '/' && path != "/.") paths.push_back(path);
    }
    // Sorting puts a directory before its contents, but not always directly: "-" and "." sort
    // before "/", so "/a", "/a-b", "/a/x" is a sorted list. There "/a" is followed by "/a-b",
    // counts as a file and brings the result to "/".
    std::sort(paths.begin(), paths.end());
    std::optional<std::string> common;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string_view p = paths[i];
        // The next path must be longer before its character at p.size() may be read. A path listed
        // twice is followed by its equal, not by something below it, so its first copy counts as a
        // file.
        if (i + 1 < paths.size() && paths[i + 1].size() > p.size() && paths[i + 1].substr(0, p.size()) == p &&
            paths[i + 1][p.size()] == '/')
            continue;
        const size_t slash = p.rfind('/');
        // A file directly under the root, such as "/gzip", has its slash at 0; one character is
        // kept so that the parent is "/" and not empty.
        const std::string parent(p.substr(0, slash == 0 ? 1 : slash));
        if (!common) {
            common = parent;
            continue;
        }
        // Cuts the common directory by one name at a time until the parent is that directory or
        // lies below it. With "/usr/lib" and the parent "/usr/libexec" the characters match, but
        // the next one is "e" and not "/", so the common directory becomes "/usr". The loop ends
        // at "/" at the latest, since each parent starts with it.
        while (!(parent.compare(0, common->size(), *common) == 0 &&
                 (parent.size() == common->size() || *common == "/" || parent[common->size()] == '/'))) {
            const size_t cut = common->rfind('/');
            common->resize(cut == 0 ? 1 : cut);
        }
    }
    return common.value_or("");
}

TEST(SoftwarePaths, CommonDirectoryOfAnyListIsThatOfTheDefinition) {
    // Names that sort before "/" ("a-b", "a.b") next to their directories,
    // directories listed twice, empty names: the cases where the order of the
    // sorted list decides.
    const char* names[] = {"a", "b", "a-b", "a.b", "ab", "a "};
    // The fixed seed gives the same lists in each run, so a failing list comes up again. The
    // remainder in pick serves the same end: the results of the standard distributions may differ
    // between libraries.
    std::mt19937 random(7);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int round = 0; round < 20000; ++round) {
        std::string list;
        std::vector<std::string> made;
        const size_t lines = 1 + pick(8);
        for (size_t i = 0; i < lines; ++i) {
            std::string path;
            // About a quarter of the later lines repeat an earlier path, and half of those go one
            // name deeper, which makes files into directories and yields duplicates.
            if (!made.empty() && pick(4) == 0) {
                path = made[pick(made.size())];  // again, or below an earlier one
                if (pick(2) == 0) path += std::string("/") + names[pick(6)];
            } else {
                const size_t depth = 1 + pick(4);
                for (size_t d = 0; d < depth; ++d) path += std::string("/") + names[pick(6)];
            }
            // Now and then a path gets an odd form: a slash at its end, a doubled slash as in
            // "/a//b", or the root itself. These occur together with the other cases because they
            // are applied to whatever path was made.
            if (pick(40) == 0) path += "/";
            if (pick(40) == 0) path.insert(path.rfind('/'), 1, '/');
            if (pick(60) == 0) path = pick(2) == 0 ? "/" : "/.";
            made.push_back(path);
            // The occasional blank before the newline must be trimmed off, while the name "a " in
            // the middle of a path keeps its blank.
            list += path + (pick(10) == 0 ? " \n" : "\n");
        }
        // ASSERT stops at the first list that differs and prints it, instead of repeating the
        // failure over thousands of rounds.
        ASSERT_EQ(CommonDirectory(list), CommonDirectoryByDefinition(list)) << list;
    }
}

class SoftwareRecords : public inventory_test::UtcTest {};

TEST_F(SoftwareRecords, FillTheFieldsTheReportsRead) {
    if (NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
    const std::vector<DpkgPackage> packages = ParseDpkgStatus(Fixture("status"));
    // Stands in for reading the file lists: adduser alone gets a time and a directory, so the
    // other records show what a package without a list looks like.
    const std::vector<_HostSoftware> records = BuildSoftwareRecords(packages, [](const DpkgPackage& p) {
        if (p.name == "adduser") return PackageFiles{1747742400, "/usr/sbin"};  // 2025-05-20 12:00 UTC
        return PackageFiles{};
    });
    ASSERT_EQ(records.size(), 5u);
    std::vector<std::string> names;
    for (const _HostSoftware& r : records) names.push_back(Text(r.SoftwareName));
    // Sorted by display name, which puts clamav before curl although the status file has them the
    // other way round. So records[2] below is the package that was packages[3] after parsing.
    EXPECT_EQ(names, (std::vector<std::string>{"adduser", "clamav", "curl", "libc6", "libc6:i386"}));

    const _HostSoftware& adduser = records[0];
    EXPECT_EQ(Text(adduser.InstallDate), "20250520");
    EXPECT_EQ(Text(adduser.InstallPath), "/usr/sbin");
    EXPECT_EQ(Text(adduser.SoftwareState), "installed");
    EXPECT_EQ(Text(adduser.SoftwareSize), "686 KB");
    // The maintainer is split in two: the name goes here and the address into contact.
    EXPECT_EQ(Text(adduser.companyName), "Debian Adduser Developers");
    EXPECT_EQ(Text(adduser.version), "3.134");
    EXPECT_EQ(Text(adduser.contact), "adduser@packages.debian.org");
    EXPECT_EQ(Text(adduser.helpLink), "https://salsa.debian.org/debian/adduser");
    // The usage lookup of the monitor fills these.
    EXPECT_EQ(Text(adduser.useDate), "");
    EXPECT_EQ(Text(adduser.frequency), "");
    EXPECT_EQ(adduser.usageCount, 0u);

    const _HostSoftware& i386 = records[4];
    EXPECT_EQ(Text(i386.InstallDate), "");  // no file list found
    EXPECT_EQ(Text(i386.softID), "libc6:i386");
    // This field holds the source package, "glibc" for libc6, and not the maintainer.
    EXPECT_EQ(Text(i386.dispatcher), "glibc");
    EXPECT_EQ(Text(records[2].SoftwareState), "half-configured");
}

TEST_F(SoftwareRecords, LongTextsAreCutWithinTheirFields) {
    DpkgPackage p;
    p.name = std::string(300, 'n');
    p.version = std::string(40, '1');
    p.state = "installed";
    const auto records = BuildSoftwareRecords({p}, [](const DpkgPackage&) { return PackageFiles{}; });
    ASSERT_EQ(records.size(), 1u);
    // The texts are cut to the field, 255 of 300 characters and 31 of 40, and the record is still
    // handed out.
    EXPECT_EQ(Text(records[0].SoftwareName), std::string(255, 'n'));
    EXPECT_EQ(Text(records[0].version), std::string(31, '1'));
}

class SoftwareCollection : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(SoftwareCollection, ReadsStatusAndFileLists) {
    if (NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    // The list of libc6 carries the architecture in its file name, that of adduser does not, so
    // both ways of finding a list are used. The time given to each file is what its package's
    // install date is taken from.
    tree_.WriteAt("/var/lib/dpkg/info/libc6:amd64.list", "/.\n/usr\n/usr/lib\n/usr/lib/x86_64-linux-gnu/libc.so.6\n",
                  1747742400);
    tree_.WriteAt("/var/lib/dpkg/info/adduser.list", "/.\n/usr/sbin/adduser\n/etc/adduser.conf\n", 1700000000);
    std::vector<_HostSoftware> out;
    ASSERT_TRUE(CollectSoftwareFrom(tree_.fs(), out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(Text(out[0].SoftwareName), "adduser");
    // 1700000000 is 22:13:20 UTC on 14 November 2023; in a zone two hours ahead the date would
    // already be the 15th.
    EXPECT_EQ(Text(out[0].InstallDate), "20231114");
    // The files lie in /usr/sbin and /etc, which share only the root.
    EXPECT_EQ(Text(out[0].InstallPath), "/");
    EXPECT_EQ(Text(out[3].SoftwareName), "libc6");
    EXPECT_EQ(Text(out[3].InstallDate), "20250520");
    EXPECT_EQ(Text(out[3].InstallPath), "/usr/lib/x86_64-linux-gnu");

    // Two collections of an unchanged machine are byte for byte the same.
    std::vector<_HostSoftware> again;
    ASSERT_TRUE(CollectSoftwareFrom(tree_.fs(), again));
    ASSERT_EQ(again.size(), out.size());
    // Comparing raw bytes takes in what lies behind the end of each text and between the fields,
    // so records must be filled the same way there too.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(std::memcmp(&out[i], &again[i], sizeof out[i]), 0);

    // A package installed since: the database is read again.
    tree_.Write("/var/lib/dpkg/status", Fixture("status") +
                                            "\nPackage: zsh\nStatus: install ok installed\nArchitecture: amd64\n"
                                            "Version: 5.9-4\n");
    // The vector still holds the five records of the call before; six afterwards, not eleven,
    // shows that the collection replaces its contents.
    ASSERT_TRUE(CollectSoftwareFrom(tree_.fs(), again));
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(Text(again[5].SoftwareName), "zsh");
}

// The fixed list is the leading record of each record of the full list; the cut
// list holds only the records whose name or version the fixed fields cut.
TEST_F(SoftwareCollection, CutListHoldsOnlyTheRecordsWhoseTextsTheFixedFieldsCut) {
    // The version has 36 characters and the fixed field keeps 31, which drops exactly "-2+b1".
    // What remains looks like a whole version, so a reader of the fixed list alone could not see
    // the cut.
    const std::string longVersion = "02.19.git.2021.06.19.996aaad9c7-2+b1";
    const std::string longName = "lib" + std::string(300, 'x');
    tree_.Write("/var/lib/dpkg/status", "Package: " + longName +
                                            "\nStatus: install ok installed\nVersion: 1.0\n\n"
                                            "Package: plain\nStatus: install ok installed\nVersion: 1.0-1\n\n"
                                            "Package: toolkit\nStatus: install ok installed\nVersion: " +
                                            longVersion + "\n");
    std::vector<_HostSoftware> fixed;
    std::vector<_HostSoftwareFull> full, cut;
    ASSERT_TRUE(CollectSoftwareFrom(tree_.fs(), fixed));
    ASSERT_TRUE(CollectFullSoftwareFrom(tree_.fs(), full));
    ASSERT_TRUE(CollectCutSoftwareFrom(tree_.fs(), cut));
    ASSERT_EQ(fixed.size(), 3u);
    ASSERT_EQ(full.size(), 3u);
    for (size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(std::memcmp(&fixed[i], &full[i].Record, sizeof fixed[i]), 0);

    // The package named plain is missing here because both of its texts fit. For the others one
    // cut text is enough: the first has a long name and a short version, toolkit the reverse.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(Text(cut[0].SoftwareName), longName);
    EXPECT_EQ(Text(cut[0].Record.SoftwareName), longName.substr(0, 255));
    EXPECT_EQ(Text(cut[1].SoftwareName), "toolkit");
    EXPECT_EQ(Text(cut[1].version), longVersion);
    EXPECT_EQ(Text(cut[1].Record.version), longVersion.substr(0, 31));
    // A record of the cut list equals its record in the full list in every byte, the short fields
    // included, and the order of the full list is kept.
    EXPECT_EQ(std::memcmp(&cut[1], &full[2], sizeof cut[1]), 0);
}

TEST_F(SoftwareCollection, NoDpkgDatabaseFailsTheGetter) {
    std::vector<_HostSoftware> out;
    EXPECT_FALSE(CollectSoftwareFrom(tree_.fs(), out));
    // The path now exists but cannot be read as a file, which must fail as well and not pass for a
    // machine with no packages.
    tree_.Dir("/var/lib/dpkg/status");  // a directory where the file should be
    EXPECT_FALSE(CollectSoftwareFrom(tree_.fs(), out));
}

}  // namespace
