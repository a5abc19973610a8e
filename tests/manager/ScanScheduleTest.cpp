// The scan thread's schedule, driven by the manual clock with stand-in monitors.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "manager/CHostResInforMgr.h"
#include "tests/fakes/Fakes.h"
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
    std::vector<Event> All() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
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
    StandInMonitor(int slot, EventLog& log, hostres::IClock& clock, int initResult)
        : slot_(slot), log_(log), clock_(clock), initResult_(initResult) {}
    int InitHostResDBTable() override {
        log_.Add({Event::Init, slot_, clock_.TickCount(), std::this_thread::get_id()});
        return initResult_;
    }
    void CheckHostResChanged() override {
        log_.Add({Event::Check, slot_, clock_.TickCount(), std::this_thread::get_id()});
    }

private:
    int slot_;
    EventLog& log_;
    hostres::IClock& clock_;
    int initResult_;
};

class ScanScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        CHostResInforMgr::ResetProcessStateForTest();
    }

    // A manager whose monitors sit in every slot but 9 and 16; `failingSlot`
    // answers 0 from its table initialisation.
    std::unique_ptr<CHostResInforMgr> Make(int failingSlot = -1, CHostResInforMgr::Duties duties = {}) {
        auto build = [&, failingSlot](CHostResReport&, hostres::Env& env) {
            CHostResInforMgr::Slots slots;
            for (int i = 0; i < HRTCount; ++i)
                if (i != HRTUnused9 && i != HRTUnused16)
                    slots[i] = std::make_unique<StandInMonitor>(i, log, env.clock, i == failingSlot ? 0 : 1);
            return slots;
        };
        return std::make_unique<CHostResInforMgr>(testEnv.env, build, std::move(duties));
    }

    // Runs the scan thread until the manual clock passes `untilTick`.
    void RunUntil(CHostResInforMgr& manager, uint32_t untilTick) {
        testEnv.clock.onSleep = [&manager, untilTick](uint32_t now, uint32_t) {
            if (now >= untilTick) manager.Stop().Raise();
        };
        manager.StartThread();
        manager.WaitForScanThread();
        manager.StopThread();
    }

    fakes::TestEnv testEnv;
    EventLog log;
};

TEST_F(ScanScheduleTest, FirstPassFollowsTheWaitAndPassesAreMoreThanTenSecondsApart) {
    auto manager = Make();
    RunUntil(*manager, 100000);

    const std::vector<Event> events = log.All();
    ASSERT_FALSE(events.empty());
    for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(events[i].kind, Event::Init);
        EXPECT_EQ(events[i].tick, 10000u);  // right after the 10 s wait
    }
    const std::vector<uint32_t> first = log.CheckTicks(HRTSoftware);
    const std::vector<uint32_t> last = log.CheckTicks(HRTWinLogon);
    ASSERT_GE(first.size(), 3u);
    EXPECT_GT(first[0], 10000u);
    EXPECT_LE(first[0], 11100u);
    for (size_t pass = 1; pass < first.size(); ++pass) {
        // Each pass sleeps 100 ms before each of 22 indices, so it spans 2.2 s.
        EXPECT_EQ(last[pass - 1] - first[pass - 1], 2100u);
        EXPECT_GT(first[pass] - last[pass - 1], 10000u);
    }
}

TEST_F(ScanScheduleTest, AccountsEverySixtySecondsAndMissingPatchesOnceOnTheirOwnThread) {
    auto manager = Make();
    const std::thread::id testThread = std::this_thread::get_id();
    RunUntil(*manager, 200000);

    const std::vector<uint32_t> accounts = log.CheckTicks(HRTAccount);
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_GT(accounts[0], 60000u);
    EXPECT_LT(accounts[0], 62000u);
    for (size_t i = 1; i < accounts.size(); ++i) EXPECT_GT(accounts[i] - accounts[i - 1], 60000u);
    EXPECT_EQ(testEnv.debug.Count("Enter: pHostResMonitor[HRTAccount]->CheckHostResChanged()"), 3u);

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

TEST_F(ScanScheduleTest, OneFailedInitialisationStopsAllScanning) {
    auto manager = Make(HRTService);
    manager->StartThread();
    manager->WaitForScanThread();  // the thread ends on its own

    int inits = 0, checks = 0;
    for (const Event& e : log.All()) (e.kind == Event::Init ? inits : checks)++;
    EXPECT_EQ(inits, 15);  // slots 0-8 and 10-15, the last of them failing; 17-23 never ran
    EXPECT_EQ(checks, 0);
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
    EXPECT_EQ(inits, 22);
    EXPECT_EQ(checks, 0);
}

TEST_F(ScanScheduleTest, StopInterruptsRealSleepsPromptly) {
    // The Linux clock: the 10 s wait ends as soon as the stop is raised.
    auto build = [](CHostResReport&, hostres::Env&) { return CHostResInforMgr::Slots{}; };
    hostres::Env env{hostres::LinuxEnv().clock, testEnv.debug,      testEnv.paths,     *testEnv.codePage,
                     testEnv.statusBlock,       testEnv.ini,        testEnv.installer, testEnv.probe};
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
    EXPECT_EQ(log.CheckTicks(HRTSoftware).size(), 1u);
    EXPECT_TRUE(testEnv.debug.Contains("CVN_.\\HostResInforMgr_CHostResInforMgr::ThreadFunc failed"));
}

TEST(HostResDBPath, IsTheHostDirectoryPlusTheDatabaseName) {
    fakes::TestEnv testEnv;
    testEnv.paths.SetDirectory("/opt/cvn/");
    EXPECT_STREQ(GetHostResDBPath(testEnv.env), "/opt/cvn/HostResource.db");
}

}  // namespace
