/*
 * Tests the test doubles themselves, since other tests rely on how they behave. ManualClock moves
 * its tick count and wall clock by the length of a sleep without waiting, then calls a hook.
 * TestEnv ties the doubles to the Env interface: a test sets them up or inspects them directly,
 * while the code under test reaches the same objects through env. ScriptedInstaller answers from a
 * product list unless a result is forced.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TestEnv.h"

namespace {

TEST(ManualClockTest, SleepAdvancesAtOnceAndWraps) {
    // Starts 0x100 ms before the 32-bit tick count wraps, so a sleep of 0x200 ends at 0x100. The
    // wall clock, in 64 bits, simply grows by 0x200.
    fakes::ManualClock clock(0xFFFFFF00u);
    std::vector<std::pair<uint32_t, uint32_t>> hook;
    clock.onSleep = [&](uint32_t now, uint32_t ms) { hook.emplace_back(now, ms); };
    const int64_t wallBefore = clock.WallClockMs();
    EXPECT_TRUE(clock.Sleep(0x200, nullptr));
    EXPECT_EQ(clock.TickCount(), 0x100u);
    EXPECT_EQ(clock.WallClockMs(), wallBefore + 0x200);
    EXPECT_EQ(hook, (std::vector<std::pair<uint32_t, uint32_t>>{{0x100u, 0x200u}}));
    // Elapsed time measured across the wrap, as callers compute it.
    EXPECT_EQ(clock.TickCount() - 0xFFFFFF00u, 0x200u);
}

TEST(ManualClockTest, RaisedStopEndsTheSleepWithoutAdvancing) {
    fakes::ManualClock clock(1000);
    hostres::StopSignal stop;
    clock.onSleep = [&](uint32_t now, uint32_t) {
        // The first sleep goes from 1000 to 11000 and meets this bound. The hook runs after the
        // time has moved, so its stop affects just the next sleep, which neither advances the
        // clock nor is recorded.
        if (now >= 11000) stop.Raise();
    };
    EXPECT_TRUE(clock.Sleep(10000, &stop));  // slept in full; the hook raised the stop
    EXPECT_FALSE(clock.Sleep(1000, &stop));
    EXPECT_EQ(clock.TickCount(), 11000u);
    EXPECT_EQ(clock.SleepDurations(), std::vector<uint32_t>{10000});
}

TEST(ManualClockTest, WallClockAdvancesWithSleepsAndCanJump) {
    // Now() gives local time, so the zone is pinned for the hours below to hold on every machine.
    const fakes::ScopedTimeZone utc("UTC");
    fakes::ManualClock clock(0, 1700000000);  // 2023-11-14 22:13:20 UTC, a Tuesday
    // 39 min 40 s 250 ms after 22:13:20 is 22:53:00.250.
    clock.Sleep(39 * 60 * 1000 + 40 * 1000 + 250, nullptr);
    hostres::LocalTime t = clock.Now();
    EXPECT_EQ(t.year, 2023);
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.day, 14);
    EXPECT_EQ(t.dayOfWeek, 2);
    EXPECT_EQ(t.hour, 22);
    EXPECT_EQ(t.minute, 53);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.milliseconds, 250);

    const uint32_t tick = clock.TickCount();
    // An absolute time, so the earlier sleep no longer counts: the clock reads 21:13:20.
    clock.SetWallClock(1700000000 - 3600);  // set back an hour: the tick count does not move
    EXPECT_EQ(clock.Now().hour, 21);
    EXPECT_EQ(clock.TickCount(), tick);

    // The third field, the day of the week, is passed as 0, yet Now() returns 4: it is worked out
    // from the date, a Thursday.
    clock.SetLocalTime({2024, 2, 0, 29, 8, 0, 5, 0});
    t = clock.Now();
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.dayOfWeek, 4);
    EXPECT_EQ(t.second, 5);
}

TEST(ManualClockTest, ConcurrentSleepsAllCount) {
    fakes::ManualClock clock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) clock.Sleep(3, nullptr);
        });
    }
    for (std::thread& t : threads) t.join();
    // 4 threads × 1000 sleeps × 3 ms; an update lost between threads would leave a smaller total.
    EXPECT_EQ(clock.TickCount(), 12000u);
    EXPECT_EQ(clock.SleptMs(), 12000u);
    EXPECT_EQ(clock.SleepCount(), 4000u);
}

TEST(TestEnvTest, BundlesTheDoubles) {
    fakes::TestEnv gbk("GBK");
    EXPECT_EQ(gbk.env.codePage.WideToAnsi(u"未知"), "\xCE\xB4\xD6\xAA");
    EXPECT_EQ(&gbk.env.clock, &gbk.clock);
    // Where MakeIconvCodePage returns null for an unknown name, this constructor throws.
    EXPECT_THROW(fakes::TestEnv("NO-SUCH-CHARSET"), std::runtime_error);

    fakes::TestEnv t;
    t.env.debug.WriteA("CvnHostResPlugin is loaded....\n");
    t.env.debug.WriteW(u"CvnHostRes Unload In \n");
    // The double keeps each text as passed, newline included, unlike LinuxDebugOutput, which
    // writes lines.
    EXPECT_EQ(t.debug.Lines(),
              (std::vector<std::string>{"CvnHostResPlugin is loaded....\n", "CvnHostRes Unload In \n"}));
    EXPECT_TRUE(t.debug.Contains("Unload In"));

    t.ini.Set("/h/CvnHostSysPatch.ini", u"AllPatchsInfo", u"Added", u"1");
    EXPECT_EQ(t.env.ini.GetString("/h/CvnHostSysPatch.ini", u"ALLPATCHSINFO", u"added", u""), u"1");
    EXPECT_EQ(t.env.ini.GetString("/other.ini", u"AllPatchsInfo", u"Added", u"d"), u"d");
    // Lookups that fell back to the default are listed too, in the order they were made.
    EXPECT_EQ(t.ini.FilesAsked(), (std::vector<std::string>{"/h/CvnHostSysPatch.ini", "/other.ini"}));

    t.statusBlock.SetWindows("08:00-18:00", std::nullopt);
    auto block = t.env.statusBlock.Read();
    ASSERT_TRUE(block.has_value());
    // The first text starts at byte 4; with no second text given, byte 260 stays zero.
    EXPECT_EQ((*block)[0], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(block->data() + 4), "08:00-18:00");
    EXPECT_EQ((*block)[260], 0);
    t.statusBlock.Set(std::nullopt);
    EXPECT_FALSE(t.env.statusBlock.Read().has_value());
    // The read that returned nothing counts as well.
    EXPECT_EQ(t.statusBlock.Reads(), 2);
}

TEST(TestEnvTest, ScriptedInstaller) {
    fakes::ScriptedInstaller installer;
    installer.SetProducts({{u"{A}", u"Alpha", {{u"Main", 5, 0x5A21}}}, {u"{B}", u"Beta", {}}});
    std::u16string code;
    std::u16string text;
    EXPECT_EQ(installer.EnumProducts(0, code), 0u);
    EXPECT_EQ(code, u"{A}");
    EXPECT_EQ(installer.GetProductName(code, text), 0u);
    EXPECT_EQ(text, u"Alpha");
    EXPECT_EQ(installer.EnumFeatures(code, 0, text), 0u);
    uint32_t count = 0;
    uint16_t date = 0;
    // text still holds the feature name from EnumFeatures, which is the key for this lookup.
    EXPECT_EQ(installer.GetFeatureUsage(code, text, count, date), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(date, 0x5A21);
    EXPECT_NE(installer.EnumFeatures(code, 1, text), 0u);
    EXPECT_EQ(installer.EnumProducts(2, code), 259u);

    // A forced result wins over the list: index 1 exists as {B} but now fails. The next call
    // forces it for all indexes, even 7, which has no product.
    installer.SetEnumResult(1, 1605);
    EXPECT_EQ(installer.EnumProducts(1, code), 1605u);
    installer.SetEveryEnumResult(1605);
    EXPECT_EQ(installer.EnumProducts(7, code), 1605u);
    // Calls for indexes 0, 2, 1 and 7; failed ones count too.
    EXPECT_EQ(installer.EnumProductsCalls(), 4u);
}

}  // namespace
