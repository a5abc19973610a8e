// The clock watcher on the manual clock, and the manager's stop ending it and
// a power listener that waits for a window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hoststate/PowerStateWatch.h"
#include "manager/CHostResInforMgr.h"
#include "manager/ClockWatcher.h"
#include "manager/MonitorSlots.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

// Wall clock 1700000000 reads 2023-11-14 22:13:20 in UTC.
class ClockWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        ResetClockWatcherForTest();
        zone_.emplace("UTC");
    }
    void TearDown() override { zone_.reset(); }

    // Runs a watcher until the manual clock reaches `untilTick`; at tick 5000
    // the wall clock is set by `jumpSeconds`.
    void RunWatcher(int64_t jumpSeconds, uint32_t untilTick = 12000) {
        hostres::StopSignal stop;
        testEnv.clock.onSleep = [&](uint32_t now, uint32_t) {
            if (now == 5000) testEnv.clock.SetWallClock(testEnv.clock.WallClockMs() / 1000 + jumpSeconds);
            if (now >= untilTick) stop.Raise();
        };
        TimeWatchThreadFunc(testEnv.env, stop);
        testEnv.clock.onSleep = nullptr;
    }

    fakes::TestEnv testEnv;

private:
    std::optional<fakes::ScopedTimeZone> zone_;
};

TEST_F(ClockWatcherTest, AuditsAClockSetByMoreThanAMinute) {
    // The readings are 11 s of elapsed time apart, so the difference seen is the jump plus 11 s.
    struct Case {
        int64_t jump;
        std::u16string message;  // empty: nothing audited
    };
    const Case cases[] = {
        {30, u""},
        {49, u""},  // exactly 60 s does not count
        {50, u"检测到本机系统时间被修改,修改前时间：2023-11-14 22:13:20,修改后时间：2023-11-14 22:14:21"},
        {120, u"检测到本机系统时间被修改,修改前时间：2023-11-14 22:13:20,修改后时间：2023-11-14 22:15:31"},
        {-65, u""},
        {-120, u"检测到本机系统时间被修改,修改前时间：2023-11-14 22:13:20,修改后时间：2023-11-14 22:11:31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jump);
        fakes::ResetAll();
        ResetClockWatcherForTest();
        testEnv.clock.SetTick(0);
        testEnv.clock.SetWallClock(fakes::ManualClock::kDefaultWallClock);
        RunWatcher(c.jump);
        const auto records = fakes::audit::Records();
        if (c.message.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, 3);
        EXPECT_EQ(records[0].level, 4);
        EXPECT_EQ(records[0].texts, (std::vector<std::u16string>{u"wgcz", u"a", c.message, u"2023-11-14 22:13:20"}));
        EXPECT_EQ(records[0].numbers, (std::vector<int32_t>{1, 0}));
    }
}

TEST_F(ClockWatcherTest, ASecondWatcherGoesOnFromTheFirstOnesReferences) {
    RunWatcher(0, 3000);  // takes the references at tick 0 and stops before comparing
    EXPECT_TRUE(fakes::audit::Records().empty());
    testEnv.clock.SetWallClock(testEnv.clock.WallClockMs() / 1000 + 120);
    RunWatcher(0, 12000);  // compares against the first watcher's references at tick 11000
    const auto records = fakes::audit::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].texts[2],
              u"检测到本机系统时间被修改,修改前时间：2023-11-14 22:13:20,修改后时间：2023-11-14 22:15:31");
}

// Slot 6 stand-in: hands one shutdown entry to the sink on every check.
class ShutdownEntrySource : public IHostResMonitor {
public:
    explicit ShutdownEntrySource(CHostResReport& sink) : sink_(sink) {}
    int InitHostResDBTable() override { return 1; }
    void CheckHostResChanged() override {
        EventLogRecord entry{};
        entry.EventID = hostres::kPowerOffEventId;
        hostres::SetFieldText(entry.EventTime, "19:00:00");
        static_cast<IHostSysEventLogChangedNotify&>(sink_).OnHostResChanged(0, std::vector<EventLogRecord>{entry});
    }

private:
    CHostResReport& sink_;
};

TEST_F(ClockWatcherTest, StopThreadEndsTheWatcherAndAListenerWaitingForAWindow) {
    hostres::ResetPowerStateForTest();
    CHostResInforMgr::ResetProcessStateForTest();
    testEnv.statusBlock.SetWindows("08:00-18:00", std::nullopt);  // no shutdown window, ever
    fakes::TempDir home;  // the standard duties keep their outbox in the snapshot database
    testEnv.paths.SetDirectory(home.dir());
    auto build = [](CHostResReport& sink, hostres::Env&) {
        CHostResInforMgr::Slots slots;
        slots[HRTSysEventLog] = std::make_unique<ShutdownEntrySource>(sink);
        return slots;
    };
    CHostResInforMgr manager(testEnv.env, build, StandardDuties());

    // Each of the two threads is held in its sleep, as a real sleep would hold
    // it, until the stop is raised.
    std::mutex mutex;
    std::optional<std::thread::id> scanThread;
    std::atomic<bool> watcherAsleep{false}, listenerWaiting{false};
    testEnv.clock.onSleep = [&](uint32_t, uint32_t ms) {
        std::unique_lock lock(mutex);
        if (ms == 10000) scanThread = std::this_thread::get_id();
        std::atomic<bool>* parked = nullptr;
        if (ms == 1000 && scanThread != std::this_thread::get_id()) parked = &watcherAsleep;
        if (ms == hostres::PowerStateWatch::kWindowPollMs) parked = &listenerWaiting;
        lock.unlock();
        if (parked == nullptr) return;
        parked->store(true);
        while (!manager.Stop().Raised()) std::this_thread::yield();
    };
    manager.StartThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a guard, not a timing
    while (!(watcherAsleep && listenerWaiting) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(watcherAsleep);
    ASSERT_TRUE(listenerWaiting);

    manager.StopThread();  // returns only once every thread of the manager has ended
    const uint64_t sleeps = testEnv.clock.SleepCount();
    EXPECT_TRUE(fakes::audit::Records().empty());  // the waiting entry was left alone
    std::this_thread::yield();
    EXPECT_EQ(testEnv.clock.SleepCount(), sleeps);
    testEnv.clock.onSleep = nullptr;
}

}  // namespace
