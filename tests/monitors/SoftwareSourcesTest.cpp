// The software monitor over what the Linux collector reads from rpm, snap and
// flatpak: a package removed is one deletion, a package upgraded one update,
// and nothing else moves among the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/packages/InstalledSoftware.h"
#include "monitors/CHostSoftware.h"
#include "tests/collector/InventoryFixtures.h"
#include "tests/collector/RpmFixture.h"
#include "tests/fakes/CutSoftwareList.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"

namespace {

using fakes::collector::Getter;
using hostres::FieldText;

using Recorder = fakes::RecordingListener<IHostSoftwareChangedNotify>;

// Takes package trees on disk through the collector's own reading code and the software monitor,
// then checks what the listener hears and what the database keeps. A test builds or alters the
// tree, calls Collect to turn it into records for the monitor's getters, and runs the monitor;
// Told and Row then read the two results. The order matters: a change in the tree reaches the
// monitor only through another Collect, and Scan empties the listener's calls first, so that Told
// gives that scan alone. SetUp resets the monitor's process state, so one test's list is not the
// next one's starting point.
class SoftwareSources : public fakes::MonitorFixture<::testing::Test> {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        CHostSoftware::ResetProcessStateForTest();
    }
    // What the collector gives for the tree now, handed to the monitor's getters.
    size_t Collect() {
        std::vector<_HostSoftware> fixed;
        // The same tree is read twice, into fixed records and into cut ones, so that both forms
        // describe one state. These are EXPECTs because gtest's ASSERT returns without a value and
        // cannot stand in a function that gives a count.
        EXPECT_TRUE(cvncollector::inventory::CollectSoftwareFrom(tree.fs(), fixed));
        EXPECT_TRUE(cvncollector::inventory::CollectCutSoftwareFrom(tree.fs(), cut.records));
        fakes::collector::SetRecords(Getter::Software, fixed);
        return fixed.size();
    }
    // The software scan's next due pass.
    void Scan(CHostSoftware& monitor) {
        listener.calls.clear();
        for (int i = 0; i < 3; ++i) monitor.CheckHostResChanged();
    }
    // "action name" of every record the listener was told of, in order (updates before deletions).
    std::vector<std::string> Told() const {
        std::vector<std::string> told;
        for (const auto& call : listener.calls)
            for (const _HostSoftware& r : call.records)
                told.push_back(std::to_string(call.action) + " " + std::string(FieldText(r.SoftwareName)));
        return told;
    }
    std::vector<std::string> Row(const std::string& name) const {
        // The name goes between single quotes as it stands, so it must hold none itself. A row
        // comes back as one string with its columns joined by '|', as in "46.2|flatpak"; a name
        // that is not stored gives an empty vector.
        return fakes::Rows(Db(),
                           "SELECT version, location FROM tlkTerminalSoftware WHERE SoftwareName = '" + name + "'");
    }

    inventory_test::Tree tree;
    fakes::CutSoftwareList cut;
    // A test's monitor is a local variable, so it is gone before this listener is destroyed.
    Recorder listener;
};

TEST_F(SoftwareSources, RpmRemovalAndUpgradeAreOneDeleteAndOneUpdate) {
    if (!rpm_fixture::HaveRpmTools()) GTEST_SKIP() << "rpm and rpmbuild are not installed (scripts/deps.sh)";
    const std::string packages = rpm_fixture::SharedPackages(500);
    ASSERT_FALSE(packages.empty()) << "rpmbuild failed";
    ASSERT_TRUE(rpm_fixture::MakeDatabase(packages, tree.fs().root, 500));

    ASSERT_EQ(Collect(), 500u);
    auto monitor = StartMonitor<CHostSoftware>(listener);
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(listener.calls[0].records.size(), 500u);
    EXPECT_EQ(fakes::Rows(Db(), "SELECT COUNT(*) FROM tlkTerminalSoftware WHERE location = 'rpm'"),
              std::vector<std::string>{"500"});

    // The upgrade replaces a version and adds no package, so the count falls by the removal alone:
    // 500 - 1 = 499.
    ASSERT_TRUE(rpm_fixture::RemoveOne(tree.fs().root, 7));
    ASSERT_TRUE(rpm_fixture::UpgradeOne(packages, tree.fs().root));
    ASSERT_EQ(Collect(), 499u);
    Scan(*monitor);
    // Action 2 is the update, 1 the deletion. Comparing the whole list also shows that the other
    // 498 packages were not told of.
    EXPECT_EQ(Told(), (std::vector<std::string>{"2 pkg0001", "1 pkg0007"}));
    EXPECT_EQ(Row("pkg0001"), std::vector<std::string>{"2.0.20240101.git.0123456789abcdef-1|rpm"});
    EXPECT_TRUE(Row("pkg0007").empty());

    // No Collect comes before this scan, so the records are those of the last one. A change told a
    // second time would mean that the monitor had not taken the new list as its baseline.
    Scan(*monitor);  // unchanged
    EXPECT_TRUE(Told().empty());
}

TEST_F(SoftwareSources, SnapAndFlatpakRemovalAndUpgradeAreOneDeleteAndOneUpdate) {
    auto snap = [&](const std::string& name, const std::string& version) {
        tree.Write("/snap/" + name + "/current/meta/snap.yaml",
                   "name: " + name + "\nversion: " + version + "\nsummary: '" + name + " snap'\n");
    };
    auto flatpak = [&](const std::string& id, const std::string& version) {
        const std::string app = "/var/lib/flatpak/app/" + id;
        tree.Write(app + "/x86_64/stable/active/metadata", "[Application]\nname=" + id + "\n");
        tree.Write(app + "/x86_64/stable/active/files/share/metainfo/" + id + ".metainfo.xml",
                   "<component><releases><release version=\"" + version + "\"/></releases></component>");
        // The link's target is relative to the app's own directory, so current/active leads to the
        // files written above. The link comes last because that directory must exist by then.
        std::filesystem::create_directory_symlink("x86_64/stable", tree.Path(app + "/current"));
    };
    for (const char* name : {"core22", "firefox", "lxd"}) snap(name, "1.0");
    for (const char* id : {"org.gnome.Maps", "org.videolan.VLC"}) flatpak(id, "46.1");

    ASSERT_EQ(Collect(), 5u);
    auto monitor = StartMonitor<CHostSoftware>(listener);
    monitor->CheckHostResChanged();
    EXPECT_EQ(listener.Actions(), std::vector<uint32_t>{0});

    std::filesystem::remove_all(tree.Path("/snap/lxd"));
    // Only the metainfo file is rewritten. Calling flatpak() again would throw, since the
    // "current" link is already there.
    tree.Write(
        "/var/lib/flatpak/app/org.gnome.Maps/x86_64/stable/active/files/share/metainfo/org.gnome.Maps.metainfo.xml",
        "<component><releases><release version=\"46.2\"/></releases></component>");
    ASSERT_EQ(Collect(), 4u);
    Scan(*monitor);
    // The names carry their source in brackets, and the database is asked for them in that same
    // form.
    EXPECT_EQ(Told(), (std::vector<std::string>{"2 org.gnome.Maps (flatpak)", "1 lxd (snap)"}));
    EXPECT_EQ(Row("org.gnome.Maps (flatpak)"), std::vector<std::string>{"46.2|flatpak"});
    EXPECT_EQ(Row("firefox (snap)"), std::vector<std::string>{"1.0|snap"});
}

}  // namespace
