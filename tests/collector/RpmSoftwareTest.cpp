// rpm behind the package seam, on a database that Debian's rpm tools make.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "collector/packages/InstalledSoftware.h"
#include "collector/packages/PackageOwners.h"
#include "collector/packages/RpmPackageDatabase.h"
#include "tests/collector/InventoryFixtures.h"
#include "tests/collector/RpmFixture.h"

namespace cvncollector::inventory {
namespace {

using hostres::FieldText;
using inventory_test::Tree;

class RpmSoftware : public ::testing::Test {
protected:
    // Gets the packages once for the suite. Without the rpm tools packages_ stays empty, and SetUp
    // skips each test before it checks that.
    static void SetUpTestSuite() {
        if (!rpm_fixture::HaveRpmTools()) return;
        packages_ = rpm_fixture::SharedPackages(500);
    }
    void SetUp() override {
        if (!rpm_fixture::HaveRpmTools()) GTEST_SKIP() << "rpm and rpmbuild are not installed (scripts/deps.sh)";
        ASSERT_FALSE(packages_.empty()) << "rpmbuild failed";
        // Each test fills a database of its own, because RemoveOne and UpgradeOne change it; only
        // the built packages are shared.
        ASSERT_TRUE(rpm_fixture::MakeDatabase(packages_, tree_.fs().root, 500));
    }
    static inline std::string packages_;
    Tree tree_;
};

TEST_F(RpmSoftware, ListsEveryPackageWithItsSourceAndFullVersion) {
    std::vector<_HostSoftwareFull> full;
    ASSERT_TRUE(CollectFullSoftwareFrom(tree_.fs(), full));
    ASSERT_EQ(full.size(), 500u);
    const _HostSoftware& first = full[0].Record;
    EXPECT_EQ(FieldText(first.SoftwareName), "pkg0000");
    EXPECT_EQ(FieldText(first.version), "1.0-1");
    EXPECT_EQ(FieldText(first.location), "rpm");
    EXPECT_EQ(FieldText(first.companyName), "Test Vendor");
    // The packages are subpackages of one spec whose Name is gen, and this field carries that
    // source name.
    EXPECT_EQ(FieldText(first.dispatcher), "gen");
    EXPECT_EQ(FieldText(first.remark), "package 0");
    // The directory of the package's single file, /opt/gen/pkg0000.
    EXPECT_EQ(FieldText(first.InstallPath), "/opt/gen");
    EXPECT_EQ(FieldText(full[0].Source), "rpm");

    ASSERT_TRUE(rpm_fixture::RemoveOne(tree_.fs().root, 7));
    ASSERT_TRUE(rpm_fixture::UpgradeOne(packages_, tree_.fs().root));
    ASSERT_TRUE(CollectFullSoftwareFrom(tree_.fs(), full));
    // 500 less the removed pkg0007; the upgrade replaces a row and adds none. The vector still
    // held the first 500 rows, so the collector has to replace them, not append.
    ASSERT_EQ(full.size(), 499u);
    EXPECT_EQ(FieldText(full[1].SoftwareName), "pkg0001");
    EXPECT_EQ(FieldText(full[1].version), "2.0.20240101.git.0123456789abcdef-1");
    // The full version has 35 characters and the record's field keeps the first 31, so "ef-1" is
    // lost here; the wider field checked above still has it.
    EXPECT_EQ(FieldText(full[1].Record.version), "2.0.20240101.git.0123456789abcd");
    for (const _HostSoftwareFull& r : full) EXPECT_NE(FieldText(r.SoftwareName), "pkg0007");
}

TEST_F(RpmSoftware, OwnerOfAFileIsItsPackage) {
    const auto owner = packages::RpmPackageDatabase().OwnerOf(tree_.fs(), "/opt/gen/pkg0042");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->name, "pkg0042");
    EXPECT_EQ(owner->maintainer, "Test Vendor");
    // A path in the same directory that no package lists has no owner: sharing a directory with
    // packaged files is not enough.
    EXPECT_FALSE(packages::RpmPackageDatabase().OwnerOf(tree_.fs(), "/opt/gen/none").has_value());
}

TEST(RpmHeader, DamagedBlobsAreRefused) {
    // A header starts with two big-endian 32-bit counts, index entries of 16 bytes and data bytes.
    // The blobs are empty, one byte short of the counts, claim 127 entries with none following,
    // and claim one entry plus 16 data bytes (8 + 16 + 16 = 40) in only 24. The lengths are given
    // explicitly because the literals contain NUL bytes.
    for (const std::string& blob : {std::string(), std::string(7, '\0'), std::string("\0\0\0\x7f\0\0\0\0", 8),
                                    std::string("\0\0\0\x01\0\0\0\x10", 8) + std::string(16, '\0')})
        EXPECT_FALSE(packages::ParseRpmHeader(blob).has_value());
}

TEST(AppStores, SnapAndFlatpakAreListedBesideDpkgUnderTheirNames) {
    Tree tree;
    tree.Write("/var/lib/dpkg/status",
               "Package: firefox\nStatus: install ok installed\nArchitecture: all\nVersion: 1\n");
    tree.Write("/snap/firefox/current/meta/snap.yaml",
               "name: firefox\nversion: 124.0.2-1\nsummary: 'Mozilla Firefox web browser'\n");
    tree.Write("/var/lib/flatpak/app/org.gnome.Maps/x86_64/stable/active/metadata",
               "[Application]\nname=org.gnome.Maps\nruntime=org.gnome.Platform/x86_64/46\n");
    tree.Write(
        "/var/lib/flatpak/app/org.gnome.Maps/x86_64/stable/active/files/share/metainfo/"
        "org.gnome.Maps.metainfo.xml",
        "<component><summary>Find places</summary><releases><release version=\"46.11\" date=\"2024\"/>"
        "<release version=\"46.10\"/></releases></component>");
    // The link target is relative, so it resolves inside the test tree and not against the
    // machine's own root.
    ASSERT_EQ(symlink("x86_64/stable", (tree.fs().root + "/var/lib/flatpak/app/org.gnome.Maps/current").c_str()), 0);
    std::vector<_HostSoftwareFull> full;
    ASSERT_TRUE(CollectFullSoftwareFrom(tree.fs(), full));
    ASSERT_EQ(full.size(), 3u);
    std::vector<std::string> rows;
    for (const auto& r : full)
        rows.push_back(std::string(FieldText(r.Record.SoftwareName)) + "|" + std::string(FieldText(r.Record.version)) +
                       "|" + std::string(FieldText(r.Source)) + "|" + std::string(FieldText(r.Record.remark)));
    // The dpkg row keeps the bare name while the others get their store as a suffix, so both
    // firefox rows survive side by side. The dpkg remark is empty because its status entry has no
    // description, and of the two flatpak releases the first, 46.11, gives the version.
    EXPECT_EQ(rows,
              (std::vector<std::string>{"firefox|1|dpkg|", "firefox (snap)|124.0.2-1|snap|Mozilla Firefox web browser",
                                        "org.gnome.Maps (flatpak)|46.11|flatpak|Find places"}));
}

}  // namespace
}  // namespace cvncollector::inventory
