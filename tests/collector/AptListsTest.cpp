/*
 * Tests the apt list reader from its smallest parsers up to a run over a fake root tree. Release
 * text becomes a ReleaseInfo, and PackagesScanner cuts Packages text into stanzas and hands each
 * accepted one to a callback as a ListPackage. CandidateSet starts from the installed packages,
 * takes offers that pair a ListPackage with a ReleaseInfo, and turns the winners into records.
 * CollectMissingPatchesFrom does all of this from files, matching a list to its release file by
 * name. The tests that depend on the native architecture skip themselves unless it is amd64.
 */
#include "collector/packages/AptLists.h"

#include <gtest/gtest.h>

#include "collector/files/InventoryText.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(AptRelease, FieldsBeforeTheSignature) {
    const ReleaseInfo security = ParseRelease(Fixture("InRelease"));
    EXPECT_EQ(security.suite, "oldstable-security");  // not the line after the signature
    EXPECT_EQ(security.codename, "bookworm-security");
    EXPECT_EQ(security.label, "Debian-Security");
    EXPECT_EQ(security.date, "2026-12-21");
    EXPECT_TRUE(security.security);
    EXPECT_FALSE(security.notAutomatic);
    const ReleaseInfo backports = ParseRelease(Fixture("Release-backports"));
    EXPECT_TRUE(backports.notAutomatic);
    EXPECT_FALSE(backports.security);
    // Empty text gives empty fields, so a caller needs no separate check for an empty release
    // file.
    EXPECT_EQ(ParseRelease("").suite, "");
}

TEST(AptRelease, Dates) {
    // The weekday and the time are both dropped. The next case has no weekday and a one-digit day,
    // which is padded: "9 Aug 2025" becomes "2025-08-09".
    EXPECT_EQ(ReleaseDate("Mon, 21 Dec 2026 03:04:51 UTC"), "2026-12-21");
    EXPECT_EQ(ReleaseDate("9 Aug 2025 09:33:08 +0000"), "2025-08-09");
    // Day 41 is out of range, so the whole date is refused rather than passed on as text that only
    // looks like a date.
    EXPECT_EQ(ReleaseDate("Mon, 41 Dec 2026"), "");
    EXPECT_EQ(ReleaseDate("garbage"), "");
}

TEST(AptRelease, TheReleaseFileOfAList) {
    const std::vector<std::string> names = {
        "deb.debian.org_debian_dists_bookworm_InRelease",
        "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages.lz4",
        "security.debian.org_dists_stable_updates_Release",
        "security.debian.org_dists_stable_updates_main_binary-amd64_Packages",
        "example.org_repo_._InRelease",
        "example.org_repo_._Packages",
    };
    // The two names agree up to "bookworm_", and the component, the architecture and the
    // compression suffix play no part in the match.
    EXPECT_EQ(ReleaseFileFor(names[1], names), names[0]);
    EXPECT_EQ(ReleaseFileFor(names[3], names), names[2]);  // a suite with "_" in its name
    EXPECT_EQ(ReleaseFileFor(names[5], names), names[4]);  // a flat repository
    // No release file shares this list's prefix, and the answer is an empty string, not the
    // nearest name.
    EXPECT_EQ(ReleaseFileFor("other_dists_x_main_Packages", names), "");
}

// Feeds the text in chunks of the given size and renders each delivered stanza as
// name:arch=version/size, so that whole results compare as plain strings. The chunk size must not
// be zero or the loop would never advance. The callback writes to a local vector by reference, so
// the scanner must not outlive this call.
std::vector<std::string> Scan(const std::string& text, size_t piece, std::function<bool(std::string_view)> wanted) {
    std::vector<std::string> found;
    PackagesScanner scanner(std::move(wanted), [&](ListPackage&& p) {
        // A stanza without a size shows as -1, which keeps it distinct from a real size of 0.
        found.push_back(p.name + ":" + p.arch + "=" + p.version + "/" + std::to_string(p.size.value_or(-1)));
    });
    for (size_t i = 0; i < text.size(); i += piece) scanner.Feed(std::string_view(text).substr(i, piece));
    scanner.Finish();
    return found;
}

TEST(PackagesScanner, PiecesOfAnySizeGiveTheSameStanzas) {
    const std::string text = Fixture("Packages");
    const auto all = [](std::string_view) { return true; };
    const std::vector<std::string> whole = Scan(text, text.size(), all);
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[1], "curl:amd64=7.88.1-10+deb12u14/315000");
    EXPECT_EQ(whole[5], "notinstalled:amd64=9.9/-1");
    // The small sizes split field names, values and the blank lines between stanzas across Feed
    // calls, so the scanner has to carry unfinished text over from one call to the next.
    for (size_t piece : {1, 2, 7, 100, 1000}) EXPECT_EQ(Scan(text, piece, all), whole) << piece;
    const auto onlyCurl = [](std::string_view name) { return name == "curl"; };
    // The filter sees only the name, so two of the seven stanzas pass and the other five never
    // reach the callback.
    EXPECT_EQ(Scan(text, 13, onlyCurl).size(), 2u);
    // The fixture ends without a blank line: Finish handed over its last stanza. Without
    // even the last newline the last line may be cut, and the stanza is dropped.
    EXPECT_EQ(text.substr(text.size() - 2), "7\n");
    EXPECT_EQ(Scan(text.substr(0, text.size() - 1), 50, all).size(), 6u);
    // Runs of blank lines, wherever the pieces meet.
    const std::string loose = "\n\nPackage: a\nVersion: 1\n\n\n\nPackage: b\nVersion: 2\n\n\nPackage: c\nVersion: 3\n";
    // These stanzas have neither architecture nor size, hence the empty part after the colon and
    // the -1.
    const std::vector<std::string> stanzas = {"a:=1/-1", "b:=2/-1", "c:=3/-1"};
    for (size_t piece = 1; piece <= loose.size(); ++piece) EXPECT_EQ(Scan(loose, piece, all), stanzas) << piece;
}

TEST(PackagesScanner, OversizedAndBrokenStanzasAreSkipped) {
    // Four stanzas, of which one is usable: the first is longer than kMaxStanza, the third has no
    // Package field and the fourth has an empty one. The second shows that scanning resumes at the
    // blank line after an oversized stanza instead of giving up on the rest.
    const std::string huge =
        "Package: huge\nVersion: 1\nDescription: " + std::string(PackagesScanner::kMaxStanza + 10, 'x') +
        "\n\nPackage: small\nVersion: 2\n\nVersion: 3\nno package field\n\nPackage: \nVersion: 4\n\n";
    const std::vector<std::string> found = Scan(huge, 4096, [](std::string_view) { return true; });
    EXPECT_EQ(found, (std::vector<std::string>{"small:=2/-1"}));

    std::vector<std::string> seen;
    PackagesScanner scanner([](std::string_view) { return true; }, [&](ListPackage&& p) { seen.push_back(p.name); });
    // The blank line closes the first stanza, so it is delivered during this call, while "half" is
    // still waiting for more text.
    scanner.Feed("Package: a\nVersion: 1\n\nPackage: half\nVers");
    scanner.Reset();  // the stream broke off
    // Without the Reset before it, this text would be glued to the leftover "Vers" and package b
    // would be lost or mixed with the half stanza.
    scanner.Feed("Package: b\nVersion: 2\n");
    scanner.Finish();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Holds the packages parsed from the dpkg status fixture, against which the tests offer
// candidates.
class Candidates : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test sees an empty
        // installed_.
        if (NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
        installed_ = ParseDpkgStatus(Fixture("status"));
    }
    std::vector<ListPackage> ListPackages() {
        std::vector<ListPackage> out;
        PackagesScanner scanner([](std::string_view) { return true; }, [&](ListPackage&& p) { out.push_back(p); });
        scanner.Feed(Fixture("Packages"));
        // The fixture does not end in a blank line, so without Finish its last stanza would be
        // missing here.
        scanner.Finish();
        return out;
    }
    std::vector<DpkgPackage> installed_;
};

TEST_F(Candidates, NewestNewerVersionOfTheSamePackageAndArchitecture) {
    CandidateSet set(installed_);
    const ReleaseInfo security = ParseRelease(Fixture("InRelease"));
    for (const ListPackage& p : ListPackages()) set.Offer(p, security);
    // The checks below index into this result and so rely on its order by title: 1 is curl, 2 is
    // the native libc6 and 3 is the i386 one.
    const std::vector<_PatchInstLeak> r = set.Records();
    std::vector<std::string> titles;
    for (const _PatchInstLeak& x : r) titles.push_back(Text(x.PatchName));
    // adduser is current; the older curl candidate loses; the epoch makes clamav 1:0.9 newer.
    EXPECT_EQ(titles, (std::vector<std::string>{"clamav 1:0.9", "curl 7.88.1-10+deb12u14", "libc6 2.36-9+deb12u13",
                                                "libc6:i386 2.36-9+deb12u13"}));
    const _PatchInstLeak& curl = r[1];
    // The id is derived from name, architecture and version together, which is why the two libc6
    // records, equal in name and version, must still differ in the last check.
    EXPECT_EQ(Text(curl.PatchKBID), DigitsKey("curl:amd64=7.88.1-10+deb12u14"));
    EXPECT_EQ(Text(curl.PubDate), "2026-12-21");
    EXPECT_EQ(curl.Level, 1);
    EXPECT_EQ(Text(curl.PatchAffect), "curl 7.88.1-10+deb12u12 -> 7.88.1-10+deb12u14");
    EXPECT_EQ(Text(curl.Detail), "command line tool for transferring data with URL syntax (new)");
    EXPECT_EQ(Text(curl.Suggestion), "apt-get install --only-upgrade curl");
    EXPECT_EQ(curl.Size, 315000);
    // This is the codename of the release, not its suite, which would read "oldstable-security".
    EXPECT_EQ(Text(curl.Msid), "bookworm-security");
    // A foreign architecture is spelled out in the command, while the native one is left off, as
    // for curl above.
    EXPECT_EQ(Text(r[3].Suggestion), "apt-get install --only-upgrade libc6:i386");
    EXPECT_NE(Text(r[2].PatchKBID), Text(r[3].PatchKBID));
}

TEST_F(Candidates, TheSameVersionFromASecurityRepositoryIsASecurityUpdate) {
    ListPackage curl{"curl", "amd64", "7.88.1-10+deb12u14", "", 1};
    ReleaseInfo updates;
    updates.codename = "bookworm-updates";
    ReleaseInfo security = ParseRelease(Fixture("InRelease"));
    CandidateSet set(installed_);
    set.Offer(curl, updates);
    EXPECT_EQ(set.Records()[0].Level, 2);
    set.Offer(curl, security);
    EXPECT_EQ(set.Records()[0].Level, 1);
    // The level goes from 2 to 1 once a security release offers the same version, and a later
    // ordinary offer must not take it back. The outcome therefore does not depend on the order in
    // which the lists are read.
    set.Offer(curl, updates);
    EXPECT_EQ(set.Records()[0].Level, 1);
    // "all" and the native architecture stand for each other.
    set.Offer(ListPackage{"adduser", "amd64", "3.135", "", {}}, updates);
    EXPECT_EQ(set.Records().size(), 2u);
    // libc6 is installed for amd64 and i386 only, so an arm64 build adds no record however high
    // its version is.
    set.Offer(ListPackage{"libc6", "arm64", "9.9", "", {}}, updates);
    EXPECT_EQ(set.Records().size(), 2u);
}

class AptListsTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (NativeArch() != "amd64") GTEST_SKIP() << "fixture written for amd64";
    }
    inventory_test::Tree tree_;
};

TEST_F(AptListsTree, ReadsPlainAndLz4ListsSkipsNotAutomatic) {
    const std::string lists = "/var/lib/apt/lists/";
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    tree_.Write(lists + "deb.example.org_debian_dists_bookworm-security_InRelease", Fixture("InRelease"));
    tree_.Write(lists + "deb.example.org_debian_dists_bookworm-security_main_binary-amd64_Packages.lz4",
                Fixture("Packages.lz4"));
    tree_.Write(lists + "deb.example.org_debian_dists_bookworm-backports_Release", Fixture("Release-backports"));
    // Version 99 would beat every other curl, so the curl title checked below proves that this
    // list was left out because of its release file.
    tree_.Write(lists + "deb.example.org_debian_dists_bookworm-backports_main_binary-amd64_Packages",
                "Package: curl\nVersion: 99\nArchitecture: amd64\n\n");
    tree_.Write(lists + "deb.example.org_debian_dists_other_main_binary-amd64_Packages.gz", "not read");
    // A subdirectory among the lists must not be taken for a list or make the run fail.
    tree_.Dir(lists + "partial");
    std::vector<_PatchInstLeak> out;
    ASSERT_TRUE(CollectMissingPatchesFrom(tree_.fs(), out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(Text(out[1].PatchName), "curl 7.88.1-10+deb12u14");
    EXPECT_EQ(Text(out[1].Msid), "bookworm-security");
}

TEST_F(AptListsTree, AListCutShortKeepsItsWholeStanzas) {
    const std::string lists = "/var/lib/apt/lists/";
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    const std::string text = Fixture("Packages");
    // Plain: cut inside the last stanza (clamav's), whose version would be read in half.
    tree_.Write(lists + "a_dists_x_main_binary-amd64_Packages", text.substr(0, text.size() - 20));
    std::vector<_PatchInstLeak> out;
    // No release file lies beside this list, yet its packages still count as candidates.
    ASSERT_TRUE(CollectMissingPatchesFrom(tree_.fs(), out));
    std::vector<std::string> titles;
    for (const _PatchInstLeak& x : out) titles.push_back(Text(x.PatchName));
    EXPECT_EQ(titles, (std::vector<std::string>{"curl 7.88.1-10+deb12u14", "libc6 2.36-9+deb12u13",
                                                "libc6:i386 2.36-9+deb12u13"}));
    // LZ4 cut anywhere: never more than the whole list, never a crash.
    const std::string lz4 = Fixture("Packages.lz4");
    for (size_t cut = 0; cut < lz4.size(); cut += 23) {
        // The plain list is emptied first, as its three items would otherwise hide what the cut
        // LZ4 list contributes.
        tree_.Write(lists + "a_dists_x_main_binary-amd64_Packages", "");
        tree_.Write(lists + "b_dists_y_main_binary-amd64_Packages.lz4", lz4.substr(0, cut));
        // A damaged list must not fail the getter. The vector is reused between calls, so the
        // bound of 4 also relies on each call replacing the earlier content.
        ASSERT_TRUE(CollectMissingPatchesFrom(tree_.fs(), out));
        EXPECT_LE(out.size(), 4u);
    }
}

TEST_F(AptListsTree, NoListsDirectoryFailsTheGetter) {
    std::vector<_PatchInstLeak> out;
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    // A missing lists directory is a failure, whereas the empty one created below is a success
    // with no items, so a caller can tell "unknown" from "nothing to update".
    EXPECT_FALSE(CollectMissingPatchesFrom(tree_.fs(), out));
    tree_.Dir("/var/lib/apt/lists");
    ASSERT_TRUE(CollectMissingPatchesFrom(tree_.fs(), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
