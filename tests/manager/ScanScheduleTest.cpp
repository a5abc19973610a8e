// The scan thread's schedule, driven by the manual clock with stand-in monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "manager/CHostResInforMgr.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/TestEnv.h"

namespace {

struct Event {
    enum Kind { Init, Check } kind;
    int slot;
    uint32_t tick;
    std::thread::id thread;
};

class EventLog {
public:
    void Add(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    // Returns a copy made under the lock, so callers can walk the events while other threads may
    // still be adding some.
    std::vector<Event> All() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Must not lock mutex_ itself: All() takes it, and a std::mutex cannot be locked twice by the
    // same thread.
    std::vector<uint32_t> CheckTicks(int slot) const {
        std::vector<uint32_t> ticks;
        for (const Event& e : All())
            if (e.kind == Event::Check && e.slot == slot) ticks.push_back(e.tick);
        return ticks;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

class StandInMonitor : public IHostResMonitor {
public:
    // `failures`: how many table initialisations fail before one succeeds.
    StandInMonitor(int slot, EventLog& log, hostres::IClock& clock, int failures)
        : slot_(slot), log_(log), clock_(clock), failures_(failures) {}
    // Records the call before deciding its result, so failed tries show up in the log too. With
    // failures_ at 2 the answers are 0, 0 and then 1, and 1 from there on.
    int InitHostResDBTable() override {
        log_.Add({Event::Init, slot_, clock_.TickCount(), std::this_thread::get_id()});
        if (failures_ == 0) return 1;
        --failures_;
        return 0;
    }
    void CheckHostResChanged() override {
        log_.Add({Event::Check, slot_, clock_.TickCount(), std::this_thread::get_id()});
    }

private:
    int slot_;
    EventLog& log_;
    hostres::IClock& clock_;
    int failures_;
};

// The slots that hold a monitor (all but 9 and 16), and the indices a pass
// visits (all but the accounts' and the missing patches', which run apart).
constexpr int kMonitors = HRTCount - 2;
constexpr uint32_t kPassSpanMs = (HRTCount - 2 - 1) * 100;
// The last slot a pass visits.
constexpr HostResType kLastSlot = static_cast<HostResType>(HRTCount - 1);

class ScanScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        CHostResInforMgr::ResetProcessStateForTest();
    }

    // A manager whose monitors sit in every slot but 9 and 16; `failingSlot`
    // answers 0 from its first `failures` table initialisations.
    std::unique_ptr<CHostResInforMgr> Make(int failingSlot = -1, CHostResInforMgr::Duties duties = {},
                                           int failures = 1000000) {
        // The two numbers are captured by value because the manager holds on to the builder's work
        // after Make's parameters are gone, while log belongs to the fixture and is reached by
        // reference. The default failingSlot of -1 matches no index, so every monitor then
        // succeeds at once.
        auto build = [&, failingSlot, failures](CHostResReport&, hostres::Env& env) {
            CHostResInforMgr::Slots slots;
            for (int i = 0; i < HRTCount; ++i)
                if (i != HRTUnused9 && i != HRTUnused16)
                    slots[i] = std::make_unique<StandInMonitor>(i, log, env.clock, i == failingSlot ? failures : 0);
            return slots;
        };
        return std::make_unique<CHostResInforMgr>(testEnv.env, build, std::move(duties));
    }

    // Runs the scan thread until the manual clock passes `untilTick`. With
    // `awaitMissingPatches` the manual clock does not run ahead of the
    // missing-patch thread: a sleep waits until that thread's check has run
    // (the scan thread's wait for it would otherwise spin through the test's time).
    void RunUntil(CHostResInforMgr& manager, uint32_t untilTick, bool awaitMissingPatches = false) {
        testEnv.clock.onSleep = [this, &manager, untilTick, awaitMissingPatches](uint32_t now, uint32_t) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (awaitMissingPatches && log.CheckTicks(HRTSystemUnPatch).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (now >= untilTick) manager.Stop().Raise();
        };
        manager.StartThread();
        manager.WaitForScanThread();
        manager.StopThread();
    }

    // Monitors keep references to log and to this environment's clock. Managers are locals of the
    // test bodies, so they are destroyed before these members.
    fakes::TestEnv testEnv;
    EventLog log;
};

TEST_F(ScanScheduleTest, FirstPassFollowsTheWaitAndPassesAreMoreThanTenSecondsApart) {
    auto manager = Make();
    RunUntil(*manager, 100000);

    const std::vector<Event> events = log.All();
    ASSERT_FALSE(events.empty());
    for (int i = 0; i < kMonitors; ++i) {
        EXPECT_EQ(events[i].kind, Event::Init);
        EXPECT_EQ(events[i].tick, 10000u);  // right after the 10 s wait
    }
    const std::vector<uint32_t> first = log.CheckTicks(HRTSoftware);
    const std::vector<uint32_t> last = log.CheckTicks(kLastSlot);
    ASSERT_GE(first.size(), 3u);
    EXPECT_GT(first[0], 10000u);
    EXPECT_LE(first[0], 11100u);
    for (size_t pass = 1; pass < first.size(); ++pass) {
        // Each pass sleeps 100 ms before each index it visits.
        EXPECT_EQ(last[pass - 1] - first[pass - 1], kPassSpanMs);
        EXPECT_GT(first[pass] - last[pass - 1], 10000u);
    }
}

// An inventory asked for now: no first wait and no pauses in the first pass;
// every later pass keeps its 100 ms steps.
TEST_F(ScanScheduleTest, AnInventoryNowRunsItsFirstPassWithoutPauses) {
    fakes::host::SetAppInfo(u"Runtime/HostResInventoryNow", u"1");
    auto manager = Make();
    RunUntil(*manager, 40000, true);

    const std::vector<uint32_t> first = log.CheckTicks(HRTSoftware);
    const std::vector<uint32_t> last = log.CheckTicks(kLastSlot);
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(first[0], 0u);
    EXPECT_EQ(last[0], first[0]) << "the first pass paused between its monitors";
    EXPECT_EQ(last[1] - first[1], kPassSpanMs);
}

TEST_F(ScanScheduleTest, AccountsEverySixtySecondsAndMissingPatchesOnceOnTheirOwnThread) {
    auto manager = Make();
    const std::thread::id testThread = std::this_thread::get_id();
    RunUntil(*manager, 200000);

    const std::vector<uint32_t> accounts = log.CheckTicks(HRTAccount);
    // Checks more than 60 s apart fall after 60, 120 and 180 s; a fourth could not come before 240
    // s, beyond the 200 s run.
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_GT(accounts[0], 60000u);
    EXPECT_LT(accounts[0], 62000u);
    for (size_t i = 1; i < accounts.size(); ++i) EXPECT_GT(accounts[i] - accounts[i - 1], 60000u);
    EXPECT_EQ(testEnv.debug.Count("Enter: pHostResMonitor[HRTAccount]->CheckHostResChanged()"), 3u);

    // Default ids stand for no thread and compare equal, so the comparison below also fails if
    // neither kind of check took place.
    std::thread::id scanThread, unpatchThread;
    int unpatchChecks = 0;
    for (const Event& e : log.All()) {
        if (e.kind != Event::Check) continue;
        if (e.slot == HRTSystemUnPatch) {
            ++unpatchChecks;
            unpatchThread = e.thread;
        } else {
            scanThread = e.thread;
        }
    }
    EXPECT_EQ(unpatchChecks, 1);
    EXPECT_NE(unpatchThread, scanThread);
    EXPECT_NE(scanThread, testThread);
}

// A table that cannot be initialised holds all scanning back, but only until
// it can: the initialisation is tried again a pass later, the host is told at
// each try, and the log says it once when it starts failing and once when it
// recovers.
TEST_F(ScanScheduleTest, AFailedInitialisationHoldsScanningUntilARetrySucceeds) {
    fakes::log::Start();
    auto manager = Make(HRTService, {}, 2);
    RunUntil(*manager, 40000);

    std::vector<std::pair<int, uint32_t>> inits;
    uint32_t firstCheck = UINT32_MAX;
    size_t lastInitAt = 0, firstCheckAt = SIZE_MAX;  // positions in the log
    const std::vector<Event> events = log.All();
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.kind == Event::Init) {
            inits.push_back({e.slot, e.tick});
            lastInitAt = i;
        } else {
            firstCheck = std::min(firstCheck, e.tick);
            firstCheckAt = std::min(firstCheckAt, i);
        }
    }
    // Slots 0-8 and 10-15 at 10 s (15 failing), 15 again at 20 s and 30 s, then 17 on.
    ASSERT_EQ(inits.size(), static_cast<size_t>(kMonitors + 2));
    EXPECT_EQ(inits[14], std::make_pair(int{HRTService}, 10000u));
    EXPECT_EQ(inits[15], std::make_pair(int{HRTService}, 20000u));
    EXPECT_EQ(inits[16], std::make_pair(int{HRTService}, 30000u));
    EXPECT_EQ(inits[17], std::make_pair(int{HRTNetshare}, 30000u));
    // Nothing is checked before every table is ready; the missing-patch thread may
    // check at the very tick the last table became ready.
    EXPECT_GE(firstCheck, 30000u);
    EXPECT_NE(firstCheck, UINT32_MAX);
    EXPECT_GT(firstCheckAt, lastInitAt);

    int failingStates = 0;
    for (const fakes::host::Call& call : fakes::host::Calls())
        if (call.name == "HostRes/ScanState" && call.argument1 == CHostResInforMgr::kTablesFailing) ++failingStates;
    EXPECT_EQ(failingStates, 2);
    std::vector<std::string> lines;
    for (const fakes::log::Record& r : fakes::log::Records()) lines.push_back(r.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("cannot be initialised"), std::string::npos);
    EXPECT_NE(lines[1].find("initialised again"), std::string::npos);
}

TEST_F(ScanScheduleTest, StopDuringFirstWaitIsSeenAfterItAndTheInitialisation) {
    auto manager = Make();
    testEnv.clock.onSleep = [&](uint32_t, uint32_t ms) {
        if (ms == 10000) manager->Stop().Raise();
    };
    bool historyRan = false;
    manager.reset();
    CHostResInforMgr::Duties duties;
    duties.history = [&](CHostResInforMgr&) { historyRan = true; };
    manager = Make(-1, duties);
    manager->StartThread();
    manager->WaitForScanThread();
    EXPECT_TRUE(historyRan);
    int inits = 0, checks = 0;
    for (const Event& e : log.All()) (e.kind == Event::Init ? inits : checks)++;
    EXPECT_EQ(inits, kMonitors);
    EXPECT_EQ(checks, 0);
}

TEST_F(ScanScheduleTest, StopInterruptsRealSleepsPromptly) {
    // The Linux clock: the 10 s wait ends as soon as the stop is raised.
    auto build = [](CHostResReport&, hostres::Env&) { return CHostResInforMgr::Slots{}; };
    hostres::Env env{hostres::LinuxEnv().clock, testEnv.debug, testEnv.paths,     *testEnv.codePage,
                     testEnv.statusBlock,       testEnv.ini,   testEnv.installer, testEnv.probe};
    CHostResInforMgr manager(env, build, {});
    manager.StartThread();
    const auto start = std::chrono::steady_clock::now();
    manager.StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ScanScheduleTest, ThreadFailureIsTracedAndEndsScanning) {
    CHostResInforMgr::Duties duties;
    duties.identityRefresh = [](CHostResInforMgr&) { throw std::runtime_error("refresh failed"); };
    auto manager = Make(-1, duties);
    RunUntil(*manager, 100000);
    // The same 100 s give at least three software checks in the first test. Here the exception
    // from the refresh ends the thread after one, and WaitForScanThread returns without the stop
    // tick being needed.
    EXPECT_EQ(log.CheckTicks(HRTSoftware).size(), 1u);
    EXPECT_TRUE(testEnv.debug.Contains("CVN_.\\HostResInforMgr_CHostResInforMgr::ThreadFunc failed"));
}

TEST(HostResDBPath, IsTheHostDirectoryPlusTheDatabaseName) {
    fakes::TestEnv testEnv;
    testEnv.paths.SetDirectory("/opt/cvn/");
    // The directory already ends in a slash, so the name must follow without a second one.
    // EXPECT_STREQ compares the text, not the pointers.
    EXPECT_STREQ(GetHostResDBPath(testEnv.env), "/opt/cvn/HostResource.db");
}

}  // namespace
