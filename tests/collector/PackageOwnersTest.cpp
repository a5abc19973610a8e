// Which package owns a file: the status file as the owner index reads it, and the names it matches.
#include "collector/packages/DpkgFileLists.h"
#include "collector/packages/PackageOwners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/cache/Memo.h"
#include "collector/packages/DpkgDatabase.h"
#include "tests/collector/CacheClock.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector;
using configtest::Fixture;

TEST(PackageOwners, StatusFileGivesInstalledPackagesOnly) {
    const auto packages = packages::InstalledByName(Fixture("systemd/dpkg-status"));
    ASSERT_EQ(packages.count("openssh-server"), 1u);
    EXPECT_EQ(packages.at("openssh-server").maintainer, "Debian OpenSSH Maintainers");
    EXPECT_EQ(packages.at("openssh-server").summary,
              "secure shell (SSH) server, for secure access from remote machines");
    EXPECT_EQ(packages.count("removed-thing"), 0u);
    EXPECT_EQ(packages.count("systemd"), 1u);
    // A status file cut anywhere still parses.
    const std::string text = Fixture("systemd/dpkg-status");
    // Nothing is checked but that the call returns, since a cut text may hold any number of whole
    // packages.
    for (size_t n = 0; n < text.size(); n += 7) packages::InstalledByName(std::string_view(text).substr(0, n));
}

TEST(PackageOwners, NamesAndAliases) {
    EXPECT_EQ(packages::MaintainerName("Debian systemd Maintainers <pkg@lists>"), "Debian systemd Maintainers");
    // With no name before the address, the whole text is kept rather than an empty name.
    EXPECT_EQ(packages::MaintainerName("<only@mail>"), "<only@mail>");
    // The architecture after the colon is not part of the package name, and a file of another kind
    // gives an empty string.
    EXPECT_EQ(packages::PackageOfListFile("libc6:amd64.list"), "libc6");
    EXPECT_EQ(packages::PackageOfListFile("bash.list"), "bash");
    EXPECT_EQ(packages::PackageOfListFile("bash.md5sums"), "");
    // Where /lib is a link to /usr/lib, a package may list a file under either path, so the alias
    // works in both directions. A path outside these directories has none.
    EXPECT_EQ(packages::MergedUsrAlias("/usr/lib/systemd/system/ssh.service"), "/lib/systemd/system/ssh.service");
    EXPECT_EQ(packages::MergedUsrAlias("/lib/x86_64-linux-gnu/libnss_files.so.2"),
              "/usr/lib/x86_64-linux-gnu/libnss_files.so.2");
    EXPECT_EQ(packages::MergedUsrAlias("/etc/crontab"), "");
}

TEST(PackageOwners, TheIndexKeepsThePathsOfConfigurationItems) {
    // The refused paths are near misses: libnss3.so has no underscore, pam_tally is not in a
    // security directory, libnss_files.so has no slash before it, and /etcetera only begins like
    // /etc.
    const std::pair<const char*, bool> cases[] = {
        {"/etc/crontab", true},
        {"/lib/systemd/system/ssh.service", true},
        {"/usr/lib/modules/6.1.0/kernel/x.ko", true},
        {"/usr/share/dbus-1/system.d/x.conf", true},
        {"/usr/lib/x86_64-linux-gnu/security/pam_unix.so", true},
        {"/lib/x86_64-linux-gnu/libnss_files.so.2", true},
        {"/usr/lib/x86_64-linux-gnu/libnss_my_own.so.2", true},
        {"/opt/a_b/security/pam_x_y", true},  // after an earlier "_"
        {"/libnss_", true},
        {"/usr/lib/x86_64-linux-gnu/libnss3.so", false},
        {"/usr/lib/x86_64-linux-gnu/security/pam", false},
        {"/usr/bin/pam_tally", false},
        {"libnss_files.so", false},
        {"/usr/share/doc/a_b_c", false},
        {"/etcetera/x", false},
    };
    for (const auto& [path, indexed] : cases) EXPECT_EQ(packages::IsIndexedPath(path), indexed) << path;
}

TEST(PackageOwners, EveryStateWithFilesOnTheMachineOwnsThem) {
    // The first three states leave a package's files in place, even when no maintainer is given.
    // The last package has a good status, but its text ends inside a field, so it is dropped
    // rather than shown with half a name. The two architectures of libc6 share one entry.
    const auto packages = packages::InstalledByName(
        "Package: pending\nStatus: install ok triggers-pending\nMaintainer: P <p@x>\n\n"
        "Package: half\nStatus: install ok half-configured\nMaintainer: H <h@x>\n\n"
        "Package: unpacked\nStatus: install ok unpacked\n\n"
        "Package: conffiles\nStatus: deinstall ok config-files\n\n"
        "Package: gone\nStatus: purge ok not-installed\n\n"
        "Package: nostatus\n\n"
        "Package: libc6\nArchitecture: amd64\nStatus: install ok installed\nMaintainer: Libc <l@x>\n\n"
        "Package: libc6\nArchitecture: i386\nStatus: install ok installed\nMaintainer: Libc <l@x>\n\n"
        "Package: cut\nStatus: install ok installed\nMaintainer: Half a na");
    std::vector<std::string> names;
    for (const auto& [name, package] : packages) names.push_back(name);
    // Sorted so that the comparison does not depend on the order in which the container is walked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"half", "libc6", "pending", "unpacked"}));
    EXPECT_EQ(packages.at("pending").maintainer, "P");
    EXPECT_EQ(packages.at("libc6").maintainer, "Libc");
}

// ---- The index and the software list over one dpkg database ---------------

constexpr int64_t kListed = 1700000000;

std::string OwnerText(const cfgio::Fs& fs, std::string_view path) {
    const auto owner = packages::DpkgOwnerOf(fs, path);
    return owner ? owner->name + " (" + owner->maintainer + ", " + owner->summary + ")" : std::string("none");
}

// "name:arch time directory" of every installed package, as the software list takes them.
std::vector<std::string> FilesText(const cfgio::Fs& fs) {
    std::vector<std::string> out;
    const auto installed = inventory::InstalledPackages(fs);
    if (installed == nullptr) return out;
    for (const auto& package : *installed) {
        const auto files = packages::DpkgFilesOf(fs, package);
        out.push_back(package.name + ":" + package.arch + " " +
                      (files.listTime ? std::to_string(*files.listTime) : std::string("-")) + " " +
                      files.commonDirectory);
    }
    return out;
}

// With or without a stanza that names no version (which the parsed database
// leaves out, so that the index reads the status text itself).
void LayMultiArch(inventory_test::Tree& t, bool versionless) {
    t.WriteAt("/var/lib/dpkg/status",
              std::string("Package: libfoo\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n"
                          "Version: 1\nMaintainer: Foo Team <foo@x>\nDescription: foo library\n\n"
                          "Package: libfoo\nStatus: install ok installed\nArchitecture: i386\nMulti-Arch: same\n"
                          "Version: 1\nMaintainer: Foo Team <foo@x>\nDescription: foo library, i386\n\n"
                          "Package: tool\nStatus: install ok installed\nArchitecture: amd64\n"
                          "Version: 2\nMaintainer: Tool <t@x>\nDescription: a tool\n\n") +
                  (versionless ? "Package: noversion\nStatus: install ok unpacked\nMaintainer: Nov <n@x>\n"
                                 "Description: half there\n\n"
                               : "") +
                  "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\nMaintainer: G <g@x>\n\n",
              kListed);
    const std::string info = "/var/lib/dpkg/info/";
    t.WriteAt(info + "libfoo:amd64.list", "/.\n/etc\n/etc/foo.conf\n/usr/lib/x86_64-linux-gnu/libfoo.so\n", kListed);
    t.WriteAt(info + "libfoo:i386.list", "/.\n/etc\n/etc/foo-i386.conf\n", kListed + 1);
    t.WriteAt(info + "libfoo.list", "/etc/foo-plain.conf\n", kListed + 2);  // not the name dpkg writes for "same"
    t.WriteAt(info + "tool.list", "/.\n/usr\n/usr/bin\n/usr/bin/tool\n/etc/tool.conf\n", kListed + 3);
    t.WriteAt(info + "tool:i386.list", "/etc/tool-i386.conf\n", kListed + 4);  // an extra list of the name
    t.WriteAt(info + "noversion.list", "/etc/nov.conf\n", kListed + 5);
    t.WriteAt(info + "gone.list", "/etc/gone.conf\n", kListed + 6);
    t.WriteAt(info + "stray.list", "/etc/stray.conf\n", kListed + 7);
    t.WriteAt(info + "tool.md5sums", "/etc/md5.conf\n", kListed);
    t.SetTime("/var/lib/dpkg/info", kListed);
}

// Every list of an installed name owns its paths (the stanza's version does
// not matter; the last stanza of a name tells its maintainer and summary); the
// software list takes the first list dpkg names per package. The same answers
// whether the software list walked the lists first or not.
TEST(PackageOwnersIndex, EveryListOfAnInstalledNameOwnsItsPaths) {
    cache::ScopedClock clock(&inventory_test::TestNow);
    for (const bool versionless : {true, false})
        for (const bool softwareFirst : {false, true}) {
            SCOPED_TRACE(std::string(softwareFirst ? "software list first" : "index alone") +
                         (versionless ? ", a stanza without version" : ""));
            inventory_test::Tree tree;
            LayMultiArch(tree, versionless);
            inventory_test::SettleClock(tree);
            const std::vector<std::string> files = {"libfoo:amd64 1700000000 /", "libfoo:i386 1700000001 /etc",
                                                    "tool:amd64 1700000003 /"};
            if (softwareFirst) {
                EXPECT_EQ(FilesText(tree.fs()), files);
            }
            const std::pair<const char*, const char*> cases[] = {
                {"/etc/foo.conf", "libfoo (Foo Team, foo library, i386)"},
                {"/etc/foo-i386.conf", "libfoo (Foo Team, foo library, i386)"},
                {"/etc/foo-plain.conf", "libfoo (Foo Team, foo library, i386)"},
                {"/etc/tool.conf", "tool (Tool, a tool)"},
                {"/etc/tool-i386.conf", "tool (Tool, a tool)"},
                {"/etc/nov.conf", versionless ? "noversion (Nov, half there)" : "none"},
                {"/etc/gone.conf", "none"},
                {"/etc/stray.conf", "none"},
                {"/etc/md5.conf", "none"},
                {"/usr/lib/x86_64-linux-gnu/libfoo.so", "none"},  // not a path the index keeps
                {"/etc", "none"},
            };
            for (const auto& [path, owner] : cases) EXPECT_EQ(OwnerText(tree.fs(), path), owner) << path;
            EXPECT_EQ(FilesText(tree.fs()), files);
        }
}

// An upgrade as dpkg makes it: the new list (here of the same size and time)
// renamed over the old one, and the status file rewritten. Both the index and
// the software list built before it follow; the old list's paths are owned no more.
TEST(PackageOwnersIndex, AnUpgradeBetweenTwoBuildsIsFollowed) {
    cache::ScopedClock clock(&inventory_test::TestNow);
    inventory_test::Tree tree;
    const std::string status =
        "Package: pkg\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1\nMaintainer: P <p@x>\n"
        "Description: one\n\n";
    tree.WriteAt("/var/lib/dpkg/status", status, kListed);
    tree.WriteAt("/var/lib/dpkg/info/pkg.list", "/etc/old/a.conf\n", kListed);
    tree.SetTime("/var/lib/dpkg/info", kListed);
    inventory_test::SettleClock(tree);
    EXPECT_EQ(FilesText(tree.fs()), std::vector<std::string>{"pkg:amd64 1700000000 /etc/old"});
    EXPECT_EQ(OwnerText(tree.fs(), "/etc/old/a.conf"), "pkg (P, one)");

    tree.WriteAt("/var/lib/dpkg/info/pkg.list-new", "/etc/new/a.conf\n", kListed);
    std::filesystem::rename(tree.Path("/var/lib/dpkg/info/pkg.list-new"), tree.Path("/var/lib/dpkg/info/pkg.list"));
    std::string upgraded = status;
    upgraded.replace(upgraded.find("Version: 1"), 10, "Version: 2");
    upgraded.replace(upgraded.find("one"), 3, "two");
    tree.WriteAt("/var/lib/dpkg/status", upgraded, kListed);
    inventory_test::SettleClock(tree);
    EXPECT_EQ(FilesText(tree.fs()), std::vector<std::string>{"pkg:amd64 1700000000 /etc/new"});
    EXPECT_EQ(OwnerText(tree.fs(), "/etc/new/a.conf"), "pkg (P, two)");
    EXPECT_EQ(OwnerText(tree.fs(), "/etc/old/a.conf"), "none");
}

// A list changed just before it was read may change again within the same
// tick of its clock: it is read again, not taken as it was.
TEST(PackageOwnersIndex, AListChangedJustBeforeItsReadIsReadAgain) {
    cache::ScopedClock clock(&inventory_test::TestNow);
    inventory_test::Tree tree;
    tree.WriteAt("/var/lib/dpkg/status",
                 "Package: pkg\nStatus: install ok installed\nArchitecture: all\nVersion: 1\n\n", kListed);
    tree.WriteAt("/var/lib/dpkg/info/pkg.list", "/etc/a.conf\n", kListed);
    inventory_test::TestNowValue() = inventory_test::LatestChange(tree);  // everything changed "now"
    EXPECT_EQ(FilesText(tree.fs()), std::vector<std::string>{"pkg:all 1700000000 /etc"});
    const cache::Activity before = cache::CountedActivity();
    EXPECT_EQ(OwnerText(tree.fs(), "/etc/a.conf"), "pkg (, )");
    EXPECT_GE(cache::CountedActivity().reads - before.reads, 2u);  // the index and the list
}

}  // namespace
