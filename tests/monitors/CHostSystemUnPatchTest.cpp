// The missing-patch monitor on a real database file: the layout version and
// its drop-and-recreate, insertion only of keys not yet stored, and the count
// function the host may call at any time from a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitors/CHostSystemUnPatch.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Rows;
using fakes::collector::Getter;
using hostres::SetFieldText;

const char kCountFunction[] = "HOST_RESOURCE/UNINSTALL_PATCH_COUNT";
const std::u16string kVersionKey = u"Machine/DBUnPatchVersion";

using Recorder = fakes::RecordingListener<IHostUnPatchChangedNotify>;

// Fills all nine fields with values that are easy to damage: a negative Level, a Size beyond 32
// bits, and an apostrophe in Detail that would end the string in SQL put together from text. The
// record starts zeroed, which the byte comparison of a reloaded one depends on.
_PatchInstLeak Leak(const std::string& kbid, const char* name = "Cumulative update") {
    _PatchInstLeak p{};
    SetFieldText(p.PatchKBID, kbid);
    SetFieldText(p.PatchName, name);
    SetFieldText(p.PubDate, "2024-05-14");
    p.Level = -5;
    SetFieldText(p.PatchAffect, "Windows");
    SetFieldText(p.Detail, "it's missing");
    SetFieldText(p.Suggestion, "install");
    p.Size = 5000000000;
    SetFieldText(p.Msid, "MS24-001");
    return p;
}

int32_t Count() {
    // The 77 would show up in the result if the function returned without writing through the
    // pointer. The call itself must return 0, even when the count could not be read.
    int32_t count = 77;
    EXPECT_EQ(fakes::host::InvokeRegistered(kCountFunction, reinterpret_cast<intptr_t>(&count)), 0);
    return count;
}

class SystemUnPatchTest : public fakes::MonitorFixture<> {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        testEnv.paths.SetDirectory(dir.dir());
    }

    std::unique_ptr<CHostSystemUnPatch> Monitor() { return StartMonitor<CHostSystemUnPatch>(listener); }
    // "action:KB1,KB2" per delivery.
    std::vector<std::string> Calls() const { return listener.CallKeys(&_PatchInstLeak::PatchKBID); }
    void Scan(CHostSystemUnPatch& monitor, const std::vector<_PatchInstLeak>& current) {
        // Makes just one call, so it suits a monitor that has not scanned yet. The listener is
        // cleared first, so Calls() shows this scan alone.
        fakes::collector::SetRecords(Getter::PatchInstLeak, current);
        listener.calls.clear();
        monitor.CheckHostResChanged();
    }

    Recorder listener;
};

TEST_F(SystemUnPatchTest, FirstStartCreatesTheTableAndTheCountFollowsTheScan) {
    CHostSystemUnPatch monitor(Db().c_str(), testEnv.env);
    EXPECT_EQ(fakes::host::RegistrationCount(kCountFunction), 1);
    EXPECT_EQ(Count(), 0);  // no table yet
    EXPECT_TRUE(testEnv.debug.Contains("CVN_HostSystemUnPatch_HostResUninstallPatchCount failed:"));

    monitor.RegisterNotify(&listener);
    ASSERT_EQ(monitor.InitHostResDBTable(), 1);
    EXPECT_EQ(fakes::host::AppInfo(kVersionKey), u"2");
    EXPECT_EQ(Count(), 0);
    Scan(monitor, {Leak("KB1"), Leak("KB2"), Leak("KB3")});
    EXPECT_EQ(Calls(), std::vector<std::string>{"0:KB1,KB2,KB3"});
    EXPECT_EQ(Count(), 3);
    // Numbers are stored whole as decimal text.
    EXPECT_EQ(Rows(Db(),
                   "SELECT PatchKBID, PatchName, PatchAffect, PubDate, Msid, Level, Size, Detail, Suggestion, "
                   "typeof(Size) FROM tlkHostUninstallPatch ORDER BY ID")
                  .front(),
              "KB1|Cumulative update|Windows|2024-05-14|MS24-001|-5|5000000000|it's missing|install|text");

    // A restart with the key at "2" reloads all nine fields.
    auto restarted = Monitor();
    ASSERT_EQ(restarted->Cache().size(), 3u);
    const _PatchInstLeak expected = Leak("KB1");
    EXPECT_EQ(std::memcmp(&restarted->Cache()[0], &expected, sizeof expected), 0);
}

TEST_F(SystemUnPatchTest, AnyVersionButTwoDropsTheStoredRows) {
    const std::optional<std::u16string> versions[] = {std::nullopt, u"1", u"2 ", u"", u"2"};
    for (const auto& version : versions) {
        SCOPED_TRACE(version ? std::string(version->begin(), version->end()) : "absent");
        fakes::ResetAll();
        std::filesystem::remove(Db());
        { Scan(*Monitor(), {Leak("KB1"), Leak("KB2")}); }
        if (version) fakes::host::SetAppInfo(kVersionKey, *version);
        else fakes::host::EraseAppInfo(kVersionKey);

        auto restarted = Monitor();
        const bool kept = version == u"2";
        EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM tlkHostUninstallPatch"), std::vector<std::string>{kept ? "2" : "0"});
        EXPECT_EQ(fakes::host::AppInfo(kVersionKey), u"2");
        Scan(*restarted, {Leak("KB1"), Leak("KB2")});
        EXPECT_EQ(Calls(), kept ? std::vector<std::string>{} : std::vector<std::string>{"0:KB1,KB2"});
    }
}

TEST_F(SystemUnPatchTest, InstalledPatchIsDeletedByKeyAndAStoredKeyIsNotInsertedTwice) {
    { Scan(*Monitor(), {Leak("KB1", "same"), Leak("KB2", "same"), Leak("KB3")}); }

    auto restarted = Monitor();
    // KB1 and KB2 have the same PatchName. A deletion by name would take both rows, while one by
    // PatchKBID leaves KB1 in place.
    Scan(*restarted, {Leak("KB1", "same"), Leak("KB3")});
    EXPECT_EQ(Calls(), std::vector<std::string>{"1:KB2"});
    EXPECT_EQ(Rows(Db(), "SELECT PatchKBID, PatchName FROM tlkHostUninstallPatch ORDER BY ID"),
              (std::vector<std::string>{"KB1|same", "KB3|Cumulative update"}));
    EXPECT_EQ(Count(), 2);

    // Stored but not cached (as when the cache could not be loaded): reported, not inserted again.
    CHostSystemUnPatch uncached(Db().c_str(), testEnv.env);
    uncached.RegisterNotify(&listener);
    // InitHostResDBTable was not called, so the cache is empty: KB1 is taken for new, and KB3,
    // though stored and not collected, is not noticed as gone. The table ends up with KB1, KB3 and
    // KB4.
    Scan(uncached, {Leak("KB1"), Leak("KB4")});
    EXPECT_EQ(Calls(), std::vector<std::string>{"0:KB1,KB4"});
    EXPECT_EQ(Rows(Db(), "SELECT PatchKBID FROM tlkHostUninstallPatch ORDER BY ID"),
              (std::vector<std::string>{"KB1", "KB3", "KB4"}));

    // A failed collect changes nothing.
    fakes::collector::SetFailure(Getter::PatchInstLeak, 1);
    listener.calls.clear();
    // The monitor scanned once, so the third of these calls is its fourth and the one that meets
    // the failure.
    for (int call = 0; call < 3; ++call) uncached.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(Count(), 3);
}

TEST_F(SystemUnPatchTest, CountFromAnotherThreadWhileTheScanWrites) {
    auto monitor = Monitor();
    std::vector<_PatchInstLeak> leaks;
    // The long list keeps the transaction open for a while, which gives the counting thread a
    // chance to read in the middle of it.
    for (int i = 0; i < 400; ++i) leaks.push_back(Leak("KB" + std::to_string(i)));
    fakes::collector::SetRecords(Getter::PatchInstLeak, leaks);

    std::atomic<bool> done{false};
    std::set<int32_t> seen;
    std::thread host([&] {
        // The body runs at least once, even if the scan is over before this thread starts. Only
        // this thread touches seen until join() returns, so the set needs no lock.
        do {
            int32_t count = -1;
            fakes::host::InvokeRegistered(kCountFunction, reinterpret_cast<intptr_t>(&count));
            seen.insert(count);
        } while (!done.load());
    });
    monitor->CheckHostResChanged();
    done = true;
    host.join();

    // One transaction: the host sees none or all of the list, never an error.
    for (int32_t count : seen) EXPECT_TRUE(count == 0 || count == 400) << count;
    EXPECT_EQ(Count(), 400);
    // A failed count also yields 0, which the loop above accepts. This check rules out that a
    // locked database was hidden behind such a 0.
    EXPECT_FALSE(testEnv.debug.Contains("failed"));
}

}  // namespace
