#include "collector/packages/AptHistory.h"

#include <gtest/gtest.h>

#include "collector/files/InventoryText.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(PatchKeys, FifteenStableDigits) {
    // With no input the 64-bit hash stays at its start value 14695981039346656037, and its last 15
    // digits are the key.
    EXPECT_EQ(DigitsKey(""), "981039346656037");  // the FNV-1a offset basis, mod 10^15
    const std::string a = DigitsKey("libc6:amd64=2.36-9+deb12u10");
    EXPECT_EQ(a.size(), 15u);
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(a, DigitsKey("libc6:amd64=2.36-9+deb12u10"));
    // The architecture has to be part of the key, or the two libc6 patches of one version would
    // share it.
    EXPECT_NE(a, DigitsKey("libc6:i386=2.36-9+deb12u10"));
}

TEST(AptHistory, UpgradeLists) {
    // An item is a name, an optional architecture, and the old and new version in parentheses. A
    // single version in the parentheses is no upgrade.
    const auto u = ParseUpgradeList("a:amd64 (1.0-1, 1.0-2), b (3, 4), c:amd64 (1.0, ");
    ASSERT_EQ(u.size(), 2u);  // the item cut short is left out
    EXPECT_EQ(u[0].name, "a");
    EXPECT_EQ(u[0].arch, "amd64");
    EXPECT_EQ(u[0].oldVersion, "1.0-1");
    EXPECT_EQ(u[0].newVersion, "1.0-2");
    EXPECT_EQ(u[1].name, "b");
    EXPECT_EQ(u[1].arch, "");
    EXPECT_TRUE(ParseUpgradeList("nothing here").empty());
    EXPECT_TRUE(ParseUpgradeList("x (only-one)").empty());
    EXPECT_TRUE(ParseUpgradeList("").empty());
}

class AptHistoryLog : public inventory_test::UtcTest {};

TEST_F(AptHistoryLog, TransactionsGiveTimeAndRequester) {
    const std::vector<AptUpgrade> u = ParseAptHistory(Fixture("history.log"));
    std::vector<std::string> seen;
    for (const AptUpgrade& x : u) seen.push_back(x.name + ":" + x.arch + " " + x.newVersion + " by " + x.by);
    // The parser reports superseded and since removed packages too, such as deb12u9 of libc6 and
    // "gone"; dropping them is left to BuildInstalledPatches.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "libc6:amd64 2.36-9+deb12u9 by apt-get", "curl:amd64 7.88.1-10+deb12u12 by apt-get",
                        "libc6:amd64 2.36-9+deb12u10 by unattended-upgrade",
                        "libc6:i386 2.36-9+deb12u10 by unattended-upgrade", "gone:amd64 1.1 by unattended-upgrade",
                        "clamav:amd64 1.0.7+dfsg-1~deb12u1 by bob"}));
    ASSERT_TRUE(u[0].time);
    EXPECT_EQ(LocalDateTime(*u[0].time), "2025-06-24 14:36:25");
    EXPECT_TRUE(ParseAptHistory("").empty());
    EXPECT_TRUE(ParseAptHistory("Upgrade: a (1, 2)\n").size() == 1);  // no Start-Date: no time
}

TEST_F(AptHistoryLog, PatchesInEffectOnly) {
    const std::vector<DpkgPackage> installed = ParseDpkgStatus(Fixture("status"));
    const std::vector<_HostSystemPatch> p = BuildInstalledPatches(ParseAptHistory(Fixture("history.log")), installed);
    std::vector<std::string> names;
    for (const _HostSystemPatch& r : p) names.push_back(Text(r.Name));
    // The first libc6 upgrade is superseded; "gone" is not installed; adduser was only installed.
    EXPECT_EQ(names, (std::vector<std::string>{"clamav 1.0.7+dfsg-1~deb12u1", "curl 7.88.1-10+deb12u12",
                                               "libc6 2.36-9+deb12u10", "libc6:i386 2.36-9+deb12u10"}));
    const _HostSystemPatch& libc = p[2];
    // The key is made with the architecture although the displayed name leaves amd64 out; only the
    // i386 build shows its own.
    EXPECT_EQ(Text(libc.PatchName), DigitsKey("libc6:amd64=2.36-9+deb12u10"));
    EXPECT_EQ(Text(libc.Information), "libc6 2.36-9+deb12u9 -> 2.36-9+deb12u10");
    EXPECT_EQ(Text(libc.Comment), "GNU C Library: Shared libraries");
    // The month comes first and nothing is padded with zeros: 2026-06-01 in the tree test below
    // becomes 6/1/2026.
    EXPECT_EQ(Text(libc.InstalledOn), "5/9/2026");
    EXPECT_EQ(Text(libc.InstalledBy), "unattended-upgrade");
    EXPECT_EQ(libc.Valid, 1u);
    EXPECT_EQ(libc.ServicePack, 0u);
    EXPECT_EQ(libc.Level, 0);
    EXPECT_NE(Text(p[3].PatchName), Text(libc.PatchName));
    EXPECT_EQ(Text(p[0].InstalledBy), "bob");
    EXPECT_EQ(Text(p[0].InstalledOn), "5/10/2026");
    EXPECT_EQ(Text(p[1].InstalledBy), "apt-get");
}

class AptHistoryTree : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(AptHistoryTree, RotatedLogsPlainAndCompressed) {
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    tree_.Write("/var/log/apt/history.log", Fixture("history.log"));
    tree_.Write("/var/log/apt/history.log.2.gz", Fixture("history.log.2.gz"));
    tree_.Write("/var/log/apt/history.log.3.gz", "not gzip at all");  // unreadable: skipped
    std::vector<_HostSystemPatch> out;
    ASSERT_TRUE(CollectInstalledPatchesFrom(tree_.fs(), out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(Text(out[0].Name), "adduser 3.134");
    EXPECT_EQ(Text(out[0].InstalledOn), "12/1/2024");

    // A new upgrade of curl supersedes the old patch of curl.
    tree_.Write("/var/lib/dpkg/status", [] {
        std::string s = Fixture("status");
        const std::string from = "Version: 7.88.1-10+deb12u12", to = "Version: 7.88.1-10+deb12u14";
        s.replace(s.find(from), from.size(), to);
        return s;
    }());
    tree_.Write("/var/log/apt/history.log", Fixture("history.log") +
                                                "\n\nStart-Date: 2026-06-01  10:00:00\nCommandline: apt upgrade\n"
                                                "Upgrade: curl:amd64 (7.88.1-10+deb12u12, 7.88.1-10+deb12u14)\n");
    ASSERT_TRUE(CollectInstalledPatchesFrom(tree_.fs(), out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(Text(out[2].Name), "curl 7.88.1-10+deb12u14");
    EXPECT_EQ(Text(out[2].InstalledOn), "6/1/2026");
}

// Both the dpkg status and the apt log directory are required. An empty log directory is a valid
// answer, no patches, whereas a missing one means the history is unknown.
TEST_F(AptHistoryTree, NoDpkgOrNoAptFailsTheGetter) {
    std::vector<_HostSystemPatch> out;
    EXPECT_FALSE(CollectInstalledPatchesFrom(tree_.fs(), out));
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    EXPECT_FALSE(CollectInstalledPatchesFrom(tree_.fs(), out));
    tree_.Dir("/var/log/apt");
    ASSERT_TRUE(CollectInstalledPatchesFrom(tree_.fs(), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
