// Which package owns a file: the status file as the owner index reads it, and the names it matches.
#include "collector/packages/DpkgFileLists.h"
#include "collector/packages/PackageOwners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/collector/ConfigTree.h"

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
    for (size_t n = 0; n < text.size(); n += 7) packages::InstalledByName(std::string_view(text).substr(0, n));
}

TEST(PackageOwners, NamesAndAliases) {
    EXPECT_EQ(packages::MaintainerName("Debian systemd Maintainers <pkg@lists>"), "Debian systemd Maintainers");
    EXPECT_EQ(packages::MaintainerName("<only@mail>"), "<only@mail>");
    EXPECT_EQ(packages::PackageOfListFile("libc6:amd64.list"), "libc6");
    EXPECT_EQ(packages::PackageOfListFile("bash.list"), "bash");
    EXPECT_EQ(packages::PackageOfListFile("bash.md5sums"), "");
    EXPECT_EQ(packages::MergedUsrAlias("/usr/lib/systemd/system/ssh.service"), "/lib/systemd/system/ssh.service");
    EXPECT_EQ(packages::MergedUsrAlias("/lib/x86_64-linux-gnu/libnss_files.so.2"),
              "/usr/lib/x86_64-linux-gnu/libnss_files.so.2");
    EXPECT_EQ(packages::MergedUsrAlias("/etc/crontab"), "");
}

TEST(PackageOwners, TheIndexKeepsThePathsOfConfigurationItems) {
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
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"half", "libc6", "pending", "unpacked"}));
    EXPECT_EQ(packages.at("pending").maintainer, "P");
    EXPECT_EQ(packages.at("libc6").maintainer, "Libc");
}

}  // namespace
