/*
 * Checks how syslog text becomes EventLogRecord entries. ParseSyslogLine turns one line into time,
 * source and message, SyslogRecords filters and caps a list of such lines, and
 * CollectApplicationLogFrom does the whole work on log files in a fake tree. A record's number is
 * its time in seconds, so the last number of one call serves as the start of the next.
 */
#include "collector/logs/SyslogEvents.h"

#include <gtest/gtest.h>

#include "collector/logs/WtmpEvents.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

constexpr int64_t k20260305Noon = 1772712000;      // 2026-03-05 12:00:00 UTC
constexpr int64_t k20260305At102346 = 1772706226;  // 2026-03-05 10:23:46 UTC

// The expected seconds are written in UTC while traditional lines name no zone, so these tests
// depend on local time being UTC.
class SyslogLines : public inventory_test::UtcTest {};

TEST_F(SyslogLines, TraditionalAndRfc3339Times) {
    // The second argument is a reference time that supplies the missing year. The process id in
    // brackets is not part of the source.
    const auto cron = ParseSyslogLine("Mar  5 10:23:45 host CRON[123]: (root) CMD (command)", k20260305Noon);
    ASSERT_TRUE(cron);
    EXPECT_EQ(cron->seconds, k20260305At102346 - 1);
    EXPECT_EQ(cron->source, "CRON");
    EXPECT_EQ(cron->message, "(root) CMD (command)");

    const auto kernel = ParseSyslogLine("Mar  5 10:23:46 host kernel: [ 1.234] usb 1-1: new device", k20260305Noon);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->source, "kernel");
    EXPECT_EQ(kernel->message, "[ 1.234] usb 1-1: new device");

    // This form carries its own year and zone, so a reference of 0 does no harm. The offset is
    // subtracted, 11:25 at +01:00 being 10:25 UTC, and the fraction is dropped.
    const auto rfc = ParseSyslogLine("2026-03-05T11:25:00.123456+01:00 host sshd[99]: Accepted publickey", 0);
    ASSERT_TRUE(rfc);
    EXPECT_EQ(rfc->seconds, k20260305At102346 + 60 + 14);  // 10:25:00 UTC
    EXPECT_EQ(rfc->source, "sshd");
    const auto zulu = ParseSyslogLine("2026-03-05T10:25:00Z host app: text", 0);
    ASSERT_TRUE(zulu);
    EXPECT_EQ(zulu->seconds, rfc->seconds);

    // Without a tag ending in a colon and a blank, the source stays empty and everything after the
    // host is kept as the message.
    const auto untagged = ParseSyslogLine("Mar  5 10:30:00 host noTagHere message without colon space", k20260305Noon);
    ASSERT_TRUE(untagged);
    EXPECT_EQ(untagged->source, "");
    EXPECT_EQ(untagged->message, "noTagHere message without colon space");
}

TEST_F(SyslogLines, ADateAfterTheFileBelongsToTheYearBefore) {
    const int64_t jan2 = 1767312000;  // 2026-01-02 00:00:00 UTC
    // December 31 of the reference year 2026 would lie after the file's own time, so the line is
    // placed in 2025.
    const auto line = ParseSyslogLine("Dec 31 23:59:59 host app: late", jan2);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->seconds, jan2 - 86400 - 1);  // 2025-12-31 23:59:59
}

TEST_F(SyslogLines, MalformedLines) {
    // Covers a day, month and hour out of range, an unknown month name, an RFC 3339 time without a
    // zone, and a time that is cut off.
    for (const char* bad :
         {"", "garbage line that has no time", "Mar 45 10:23:45 host a: b", "Foo  5 10:23:45 h a: b",
          "Mar  5 25:23:45 host a: b", "2026-13-05T10:25:00Z h a: b", "2026-03-05T10:25:00 h a: b", "Mar  5 10:23"}) {
        EXPECT_EQ(ParseSyslogLine(bad, k20260305Noon), std::nullopt) << bad;
    }
}

TEST_F(SyslogLines, RecordsAfterTheStartNewestFirstCapped) {
    std::vector<SyslogLine> lines;
    for (int i = 0; i < 1500; ++i) lines.push_back({1000 + i / 2, "app", "line " + std::to_string(i)});
    const std::vector<EventLogRecord> all = SyslogRecords(lines, 1);
    ASSERT_EQ(all.size(), kMaxSyslogEntries);
    EXPECT_EQ(all.back().RecordNumber, 1749u);
    EXPECT_EQ(all.front().RecordNumber, 1250u);  // the oldest 500 of a burst are dropped
    // reserved0 holds two texts: the source at its beginning and the message kEventSourceWidth
    // bytes further on.
    EXPECT_STREQ(reinterpret_cast<const char*>(all.back().reserved0) + kEventSourceWidth, "line 1499");
    // The start itself is excluded: 1748 gives the lines of second 1749 and none of 1748.
    const std::vector<EventLogRecord> later = SyslogRecords(lines, 1748);
    ASSERT_EQ(later.size(), 2u);  // the two lines of second 1749
    for (const EventLogRecord& r : later) EXPECT_EQ(r.EventID, 0u);
}

class SyslogTree : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(SyslogTree, ReadsFromTheEndBackToTheStart) {
    tree_.WriteAt("/var/log/syslog", Fixture("syslog") + "Mar  5 10:31:00 host app: being written", k20260305Noon);
    std::vector<EventLogRecord> out;
    ASSERT_TRUE(CollectApplicationLogFrom(tree_.fs(), static_cast<uint32_t>(k20260305At102346), out));
    // After 10:23:46: 10:24:00, 10:25:00 (RFC 3339) and 10:30:00; the unfinished last line waits.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(Text(out[0].EventTime), "10:24:00");
    EXPECT_EQ(Text(out[0].EventDate), "2026-03-05");
    EXPECT_STREQ(reinterpret_cast<const char*>(out[0].reserved0), "systemd");
    EXPECT_EQ(Text(out[2].EventTime), "10:30:00");
    // From the newest number on: nothing new.
    ASSERT_TRUE(CollectApplicationLogFrom(tree_.fs(), out.back().RecordNumber, out));
    // The list still held three records before this call, so it is replaced and not appended to.
    EXPECT_TRUE(out.empty());
}

TEST_F(SyslogTree, AnOutOfOrderLineDoesNotEndTheLook) {
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "Mar  5 10:" + std::to_string(10 + i) + ":00 host app: old " + std::to_string(i) + "\n";
    text += "Mar  5 11:00:00 host app: new 1\n";
    // Read from the end, this line is older than the start of 10:59:00 but comes before "new 1" is
    // reached. Stopping at the first old line would lose that record.
    text += "Mar  5 03:00:00 host app: carried its own time\n";
    text += "Mar  5 11:01:00 host app: new 2\n";
    tree_.WriteAt("/var/log/syslog", text, k20260305Noon);
    std::vector<EventLogRecord> out;
    ASSERT_TRUE(CollectApplicationLogFrom(tree_.fs(), static_cast<uint32_t>(k20260305Noon - 3600 - 60), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Text(out[0].EventTime), "11:00:00");
    EXPECT_EQ(Text(out[1].EventTime), "11:01:00");
}

TEST_F(SyslogTree, LongLinesAndBigFilesStayBounded) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "Mar  5 %02d:%02d:%02d host app: line %d\n", i / 3600, i / 60 % 60, i % 60, i);
        text += line;
        if (i == 2500) text += "Mar  5 00:41:40 host app: " + std::string(200000, 'L') + "\n";
    }
    // /var/log/messages is used here because the tree has no /var/log/syslog.
    tree_.WriteAt("/var/log/messages", text, k20260305Noon);
    std::vector<EventLogRecord> out;
    ASSERT_TRUE(CollectApplicationLogFrom(tree_.fs(), 1, out));
    ASSERT_EQ(out.size(), kMaxSyslogEntries);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.back().reserved0) + kEventSourceWidth, "line 2999");
    // The long line is cut within the message field.
    bool sawLong = false;
    for (const EventLogRecord& r : out) {
        const std::string message(reinterpret_cast<const char*>(r.reserved0) + kEventSourceWidth);
        // One byte of the field is left for the terminating zero, so a cut message has width minus
        // one characters.
        if (message.size() == kEventMessageWidth - 1) sawLong = true;
    }
    EXPECT_TRUE(sawLong);
}

TEST_F(SyslogTree, APreviousRotationIsReadWhenTheStartIsOlder) {
    tree_.WriteAt("/var/log/syslog.1",
                  "Mar  5 09:00:00 host app: before rotation\nMar  5 09:59:00 host app: last old\n", k20260305Noon);
    tree_.WriteAt("/var/log/syslog", "Mar  5 11:00:00 host app: after rotation\n", k20260305Noon);
    std::vector<EventLogRecord> out;
    // The start is 09:30, three hours before noon plus 1800 seconds. It lies before the first line
    // of the current file, so the rotated file is needed, and its 09:00 line is still filtered
    // out.
    ASSERT_TRUE(CollectApplicationLogFrom(tree_.fs(), static_cast<uint32_t>(k20260305Noon - 3 * 3600 + 1800), out));
    ASSERT_EQ(out.size(), 2u);  // 09:59 from the old file, 11:00 from the new one
    EXPECT_EQ(Text(out[0].EventTime), "09:59:00");
    EXPECT_EQ(Text(out[1].EventTime), "11:00:00");
}

TEST_F(SyslogTree, NoSyslogFailsTheGetter) {
    std::vector<EventLogRecord> out;
    EXPECT_FALSE(CollectApplicationLogFrom(tree_.fs(), 1, out));
}

}  // namespace
