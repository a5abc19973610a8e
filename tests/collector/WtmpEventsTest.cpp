#include "collector/logs/WtmpEvents.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Text;

std::string Utmp(int16_t type, int32_t pid, const std::string& line, const std::string& user, const std::string& host,
                 int32_t seconds) {
    std::string r(kUtmpRecordSize, '\0');
    std::memcpy(r.data(), &type, sizeof type);
    std::memcpy(r.data() + 4, &pid, sizeof pid);
    std::memcpy(r.data() + 8, line.data(), std::min<size_t>(line.size(), 32));
    std::memcpy(r.data() + 44, user.data(), std::min<size_t>(user.size(), 32));
    std::memcpy(r.data() + 76, host.data(), std::min<size_t>(host.size(), 256));
    std::memcpy(r.data() + 340, &seconds, sizeof seconds);
    return r;
}
std::string Boot(int32_t t) { return Utmp(kUtmpBootTime, 0, "~", "reboot", "6.1.0-13-amd64", t); }
std::string Shutdown(int32_t t) { return Utmp(kUtmpRunLevel, 0, "~", "shutdown", "6.1.0-13-amd64", t); }
std::string RunLevel(char from, char to, int32_t t) {
    return Utmp(kUtmpRunLevel, from * 256 + to, "~", "runlevel", "6.1.0-13-amd64", t);
}
std::string Login(const std::string& user, int32_t t) {
    return Utmp(kUtmpUserProcess, 1234, "pts/0", user, "10.0.0.1", t);
}

TEST(Utmp, WholeRecordsOnlyAndFixedWidthTexts) {
    // A user name that fills its field has no terminator: it is read within the field.
    const std::string bytes = Boot(1000) + Login(std::string(40, 'u'), 2000) + std::string(100, 'x');
    const std::vector<UtmpEntry> entries = ParseUtmp(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, kUtmpBootTime);
    EXPECT_EQ(entries[0].user, "reboot");
    EXPECT_EQ(entries[0].host, "6.1.0-13-amd64");
    EXPECT_EQ(entries[0].seconds, 1000);
    EXPECT_EQ(entries[1].user, std::string(32, 'u'));
    EXPECT_EQ(entries[1].line, "pts/0");
    EXPECT_EQ(entries[1].pid, 1234);
    EXPECT_TRUE(ParseUtmp("").empty());
    // One byte short of a 384-byte record gives no entry at all.
    EXPECT_TRUE(ParseUtmp(Boot(1).substr(0, 383)).empty());
}

TEST(PowerEvents, BootsAndShutdownsInFileOrder) {
    const std::string wtmp = Boot(1000) + Login("alice", 1100) + Shutdown(2000) + Boot(3000) +
                             RunLevel('5', '0', 4000) + Boot(5000) +
                             // sysvinit: the change to run level 6, then the shutdown record: one event
                             RunLevel('5', '6', 6000) + Shutdown(6001) + RunLevel('2', '3', 6500) + Boot(7000);
    const std::vector<PowerEvent> events = PowerEvents(ParseUtmp(wtmp));
    std::vector<std::pair<int64_t, uint32_t>> seen;
    for (const PowerEvent& e : events) seen.emplace_back(e.seconds, e.eventId);
    const std::vector<std::pair<int64_t, uint32_t>> expected = {{1000, 6005}, {2000, 6006}, {3000, 6005}, {4000, 6006},
                                                                {5000, 6005}, {6001, 6006}, {7000, 6005}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(events[0].detail, "6.1.0-13-amd64");
}

class EventRecords : public inventory_test::UtcTest {};

TEST_F(EventRecords, NumbersIncreaseStrictlyAndStartAfterTheStartNumber) {
    const std::vector<PowerEvent> events = {{1700000000, kEventStart, "6.1"},
                                            {1700000000, kEventShutdown, ""},
                                            {1699999000, kEventStart, ""},
                                            {1700005000, kEventShutdown, ""},
                                            {0, kEventStart, ""}};
    const std::vector<EventLogRecord> all = PowerEventRecords(events, 1);
    ASSERT_EQ(all.size(), 5u);
    std::vector<uint32_t> numbers;
    for (const EventLogRecord& r : all) numbers.push_back(r.RecordNumber);
    // The clock set back: a record keeps its place after the one before it.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1700000000, 1700000001, 1700000002, 1700005000, 1700005001}));
    EXPECT_EQ(Text(all[0].EventTime), "22:13:20");
    EXPECT_EQ(Text(all[0].EventDate), "2023-11-14");
    EXPECT_EQ(all[0].EventID, 6005u);
    EXPECT_EQ(all[1].EventID, 6006u);
    const char* texts = reinterpret_cast<const char*>(all[0].reserved0);
    EXPECT_STREQ(texts, "EventLog");
    EXPECT_STREQ(texts + kEventSourceWidth, "事件日志服务已启动。(6.1)");
    EXPECT_STREQ(reinterpret_cast<const char*>(all[1].reserved0) + kEventSourceWidth, "事件日志服务已停止。");

    const std::vector<EventLogRecord> later = PowerEventRecords(events, 1700000001);
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].RecordNumber, 1700000002u);
    EXPECT_TRUE(PowerEventRecords(events, 1700005001).empty());
    EXPECT_TRUE(PowerEventRecords({}, 1).empty());
}

class WtmpTree : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(WtmpTree, SystemLogFromWtmp) {
    std::vector<EventLogRecord> out;
    EXPECT_FALSE(CollectSystemLogFrom(tree_.fs(), 1, out));  // no wtmp: the getter fails
    tree_.Write("/var/log/wtmp", "");
    ASSERT_TRUE(CollectSystemLogFrom(tree_.fs(), 1, out));
    EXPECT_TRUE(out.empty());
    tree_.Write("/var/log/wtmp", Boot(1700000000) + Login("bob", 1700000100) + Shutdown(1700003600) + "partial");
    ASSERT_TRUE(CollectSystemLogFrom(tree_.fs(), 1, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].RecordNumber, 1700003600u);
    EXPECT_EQ(Text(out[1].EventTime), "23:13:20");
    // Asking from the last number seen finds nothing new, and the two records already in out must
    // go.
    ASSERT_TRUE(CollectSystemLogFrom(tree_.fs(), out[1].RecordNumber, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(WtmpTree, AGrowingFileIsReadByItsNewRecords) {
    tree_.Write("/var/log/wtmp", Boot(1700000000) + Login("bob", 1700000100));
    auto wtmp = ReadWtmp(tree_.fs(), "/var/log/wtmp");
    ASSERT_TRUE(wtmp);
    EXPECT_EQ(wtmp->Events().size(), 1u);
    EXPECT_EQ(wtmp->LastLogins().at("bob"), 1700000100);
    {
        // Appended in place (same file): a record being written is taken once it is whole.
        std::ofstream out(tree_.Path("/var/log/wtmp"), std::ios::binary | std::ios::app);
        // The boot record stops after 100 bytes; leaving the block closes the stream, so the bytes
        // are in the file before the next read.
        const std::string more = Login("bob", 1700000200) + Shutdown(1700000300) + Boot(1700000400).substr(0, 100);
        out.write(more.data(), static_cast<std::streamsize>(more.size()));
    }
    wtmp = ReadWtmp(tree_.fs(), "/var/log/wtmp");
    ASSERT_TRUE(wtmp);
    EXPECT_EQ(wtmp->Events().size(), 2u);
    EXPECT_EQ(wtmp->LastLogins().at("bob"), 1700000200);
    {
        std::ofstream out(tree_.Path("/var/log/wtmp"), std::ios::binary | std::ios::app);
        // The tail makes a record only for a reader that resumes where the cut record began, not
        // at the old end of the file.
        const std::string rest = Boot(1700000400).substr(100);
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
    }
    wtmp = ReadWtmp(tree_.fs(), "/var/log/wtmp");
    ASSERT_EQ(wtmp->Events().size(), 3u);
    EXPECT_EQ(wtmp->Events().back().seconds, 1700000400);

    // Rotated: a new, shorter file is read from its start.
    tree_.Write("/var/log/wtmp", Boot(1700100000));
    wtmp = ReadWtmp(tree_.fs(), "/var/log/wtmp");
    ASSERT_EQ(wtmp->Events().size(), 1u);
    EXPECT_EQ(wtmp->Events()[0].seconds, 1700100000);
    // What was learned from the old file, logins included, must not outlive it.
    EXPECT_EQ(wtmp->LastLogins().count("bob"), 0u);
}

}  // namespace
