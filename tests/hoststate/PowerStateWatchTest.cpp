// The power-state watch: start and shutdown entries audited against the
// windows of the status block, on the manual clock and the audit double.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hoststate/PowerStateWatch.h"
#include "platform/CodePage.h"
#include "plugin/CHostCustomSet.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

using hostres::PowerStateWatch;

// Builds event log entries by hand, delivers them to the watch and checks what arrives at the
// audit double. The windows come from the status block double, and the manual clock adds up the
// waiting time, so a test can change the block or raise the stop from inside a sleep. What the
// watch remembers of earlier entries outlives the watch object and has to be reset between
// independent cases. The last tests call the classification and the two text parsers directly.
EventLogRecord Entry(uint32_t id, const char* time, const char* date = "2024-03-01") {
    EventLogRecord r{};
    r.EventID = id;
    hostres::SetFieldText(r.EventTime, time);
    hostres::SetFieldText(r.EventDate, date);
    return r;
}

class PowerStateWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        // Entries already audited are remembered beyond a single watch; without the reset, an
        // entry equal to one from an earlier test would be dropped as a repeat.
        hostres::ResetPowerStateForTest();
    }
    // Each call makes a new watch, so two calls in a row also show what is kept between watches.
    void Deliver(std::vector<EventLogRecord> entries, uint32_t logKind = 0) {
        PowerStateWatch(testEnv.env, &stop).OnEventLogChanged(logKind, entries);
    }

    fakes::TestEnv testEnv;
    hostres::StopSignal stop;
};

TEST_F(PowerStateWatchTest, AuditsAgainstTheWindowOfTheEventsKind) {
    struct Case {
        std::optional<std::string> start, shutdown;
        uint32_t id;
        const char* time;
        uint32_t logKind;
        int32_t level;
        std::u16string object, description;
    };
    const Case cases[] = {
        {"08:00-18:00",
         {},
         6005,
         "07:59:59",
         0,
         1,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>07:59:59</ObjectName>",
         u"计算机在【2024-03-01 07:59:59】被开启"},
        {"08:00-18:00",
         {},
         6005,
         "08:00:00",
         0,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>08:00:00</ObjectName>",
         u"计算机在【2024-03-01 08:00:00】被开启"},
        {"08:00-18:00",
         {},
         6005,
         "18:00:00",
         0,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>18:00:00</ObjectName>",
         u"计算机在【2024-03-01 18:00:00】被开启"},
        {"08:00-18:00",
         {},
         6005,
         "18:00:01",
         0,
         1,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>18:00:01</ObjectName>",
         u"计算机在【2024-03-01 18:00:01】被开启"},
        // No restriction, and the application log's entries count like the system log's.
        {"00:00-00:00",
         {},
         6005,
         "03:00:00",
         1,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>03:00:00</ObjectName>",
         u"计算机在【2024-03-01 03:00:00】被开启"},
        {"00:00-18:00", "17:00-23:00", 6006, "16:59:59", 0, 1,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>16:59:59</ObjectName>",
         u"计算机在【2024-03-01 16:59:59】被关闭"},
        // Unusable windows or times give an ordinary record.
        {"0800",
         {},
         6005,
         "03:00:00",
         0,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>03:00:00</ObjectName>",
         u"计算机在【2024-03-01 03:00:00】被开启"},
        {"8点-18点",
         {},
         6005,
         "03:00:00",
         0,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>03:00:00</ObjectName>",
         u"计算机在【2024-03-01 03:00:00】被开启"},
        {"08:00-18:00",
         {},
         6005,
         "late",
         0,
         6,
         u"<ObjectType>开关机监视</ObjectType><ObjectName>late</ObjectName>",
         u"计算机在【2024-03-01 late】被开启"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start.value_or("-")) + " " + c.time);
        fakes::ResetAll();
        hostres::ResetPowerStateForTest();
        testEnv.statusBlock.SetWindows(c.start, c.shutdown);
        Deliver({Entry(c.id, c.time)}, c.logKind);
        const auto records = fakes::audit::Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, 1);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].texts, (std::vector<std::u16string>{u"zjzt", c.object, c.description, u"成功", u"a"}));
    }
    EXPECT_EQ(testEnv.clock.SleptMs(), 0u);  // a published window is never waited for
}

TEST_F(PowerStateWatchTest, TheSameEntryIsAuditedOnceAndOtherEntriesAreIgnored) {
    testEnv.statusBlock.SetWindows("08:00-18:00", "08:00-18:00");
    Deliver({Entry(6005, "09:00:00"), Entry(7036, "09:00:01"), Entry(6005, "09:00:00")});
    Deliver({Entry(6005, "09:00:00")});                // handed over again at its stored position
    Deliver({Entry(6005, "09:00:00", "2024-03-02")});  // another day: another start
    Deliver({Entry(6006, "09:00:00", "2024-03-02")});  // the shutdown at the same moment
    EXPECT_EQ(fakes::audit::Records().size(), 3u);
}

TEST_F(PowerStateWatchTest, ShutdownWithOnlyAStartWindowWaitsUntilOneIsPublished) {
    testEnv.statusBlock.SetWindows("08:00-18:00", std::nullopt);
    testEnv.clock.onSleep = [&](uint32_t, uint32_t ms) {
        EXPECT_EQ(ms, PowerStateWatch::kWindowPollMs);
        EXPECT_TRUE(fakes::audit::Records().empty());
        // The clock has already added the current sleep when this runs. With polls of 200 ms the
        // window appears during the fifth, and the next look finds it. 19:00:00 is before 20:00,
        // hence level 1 below.
        if (testEnv.clock.SleptMs() == 1000) testEnv.statusBlock.SetWindows("08:00-18:00", "20:00-23:00");
    };
    Deliver({Entry(6006, "19:00:00")});
    EXPECT_EQ(testEnv.clock.SleptMs(), 1000u);
    const auto records = fakes::audit::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].texts[2], u"计算机在【2024-03-01 19:00:00】被关闭");
}

TEST_F(PowerStateWatchTest, AWindowThatNeverComesIsGivenUpAfterSixtySeconds) {
    testEnv.statusBlock.Set(std::nullopt);  // not even readable
    Deliver({Entry(6006, "19:00:00"), Entry(6006, "19:30:00")});
    // The first entry waits the whole time; the second of the same kind does not wait again.
    EXPECT_EQ(testEnv.clock.SleptMs(), PowerStateWatch::kWindowGiveUpMs);
    // The check above compares with the constant itself and would pass for any value, so the sixty
    // seconds are pinned here.
    EXPECT_EQ(PowerStateWatch::kWindowGiveUpMs, 60000u);
    const auto records = fakes::audit::Records();
    ASSERT_EQ(records.size(), 2u);
    // Entries that could not be judged are still recorded, as ordinary ones.
    for (const auto& r : records) EXPECT_EQ(r.level, 6);
    EXPECT_EQ(records[1].texts[2], u"计算机在【2024-03-01 19:30:00】被关闭");
}

TEST_F(PowerStateWatchTest, TheStopEndsTheWaitAndLeavesTheRestAlone) {
    testEnv.statusBlock.SetWindows("08:00-18:00", std::nullopt);
    testEnv.clock.onSleep = [&](uint32_t, uint32_t) {
        // Raised during the third sleep, so the wait ends at 3 x 200 = 600 ms. The start entry
        // behind it has a published window and would need no wait, yet it is not audited either:
        // the stop drops the whole rest of the delivery.
        if (testEnv.clock.SleepCount() == 3) stop.Raise();
    };
    Deliver({Entry(6006, "19:00:00"), Entry(6005, "09:00:00")});
    EXPECT_EQ(testEnv.clock.SleptMs(), 600u);
    EXPECT_TRUE(fakes::audit::Records().empty());
}

TEST(PowerClassification, NoWindowOfTheKindPublished) {
    fakes::TestEnv testEnv;
    testEnv.statusBlock.SetWindows("08:00-18:00", std::nullopt);
    EXPECT_EQ(hostres::ClassifyPowerEvent(testEnv.env, "09:00:00", hostres::kStartWindowKind), hostres::kInsideWindow);
    EXPECT_EQ(hostres::ClassifyPowerEvent(testEnv.env, "09:00:00", hostres::kShutdownWindowKind),
              hostres::kNoWindowPublished);
    // The start kind was answered from the window a moment ago; the changed result shows that the
    // block is read anew on each call.
    testEnv.statusBlock.Set(std::nullopt);
    EXPECT_EQ(hostres::ClassifyPowerEvent(testEnv.env, "09:00:00", hostres::kStartWindowKind),
              hostres::kNoWindowPublished);
}

TEST(PowerClassification, WindowTextsAreSplitAtTheFirstDash) {
    char16_t begin[CHostCustomSet::kBeginUnits], end[CHostCustomSet::kEndUnits];
    ASSERT_EQ(CHostCustomSet::ParseTimeRange(u"08:00-18:00", begin, end), 1);
    EXPECT_EQ(std::u16string(begin), u"08:00");
    EXPECT_EQ(std::u16string(end), u"18:00");
    // A text without a dash is refused, which is why the window "0800" above leads to an ordinary
    // record.
    EXPECT_EQ(CHostCustomSet::ParseTimeRange(u"0800", begin, end), 0);
}

TEST(TimeOfDay, ParsesTimesWithAnOptionalDate) {
    // The result is in seconds since midnight: "8:05" is 28800 + 300 = 29100, and 86399 is the
    // largest. Seconds, a leading zero, outer blanks and a date with '-' or '/' are optional. A
    // date is checked although it adds nothing to the result, so month 13 is refused, as are a
    // missing minute, a sign and trailing text.
    const std::pair<const char16_t*, std::optional<int32_t>> cases[] = {
        {u"08:00", 8 * 3600},
        {u"8:05", 8 * 3600 + 5 * 60},
        {u"08:00:59", 8 * 3600 + 59},
        {u" 18:00:00 ", 18 * 3600},
        {u"23:59:59", 86399},
        {u"2024-03-01 07:59:59", 7 * 3600 + 59 * 60 + 59},
        {u"2024/3/1 00:00", 0},
        {u"24:00", std::nullopt},
        {u"08:60", std::nullopt},
        {u"08:00:60", std::nullopt},
        {u"08", std::nullopt},
        {u"08:00pm", std::nullopt},
        {u"2024-13-01 08:00", std::nullopt},
        {u"-08:00", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(hostres::ParseTimeOfDay(text), expected) << hostres::Utf16ToUtf8(text);
    }
}

}  // namespace
