// The event-log monitor: record numbers in AppInfo, the first run that only
// records where each log stands, delivery to the listener and the subscribers.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitors/CHostSysEventLog.h"
#include "tests/fakes/Fakes.h"

namespace {

using fakes::collector::Getter;

using RawList = std::vector<std::vector<uint8_t>>;

// Copies the struct into a byte buffer, the form in which the fake log source hands out its
// entries. Fields not set here are zero.
std::vector<uint8_t> RawEntry(uint32_t number, uint32_t id = 7036) {
    EventLogRecord r{};
    r.RecordNumber = number;
    r.EventID = id;
    hostres::SetFieldText(r.EventTime, "09:00:00");
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

// A log holding the entries `first` to `last`, answering from the start number on.
void SetLog(Getter getter, uint32_t first, uint32_t last) {
    // The numbers are captured by value, because the source is called long after this function has
    // returned. Asked for 500 onwards, a log of 1 to 510 answers with 11 entries. A start beyond
    // the last entry gives an empty list, which is not the same as the null list of a failure.
    fakes::collector::SetLogSource(getter, [first, last](uint32_t start) -> std::optional<RawList> {
        RawList list;
        for (uint32_t n = std::max(first, start); n <= last; ++n) list.push_back(RawEntry(n));
        return list;
    });
}

struct Listener : IHostSysEventLogChangedNotify {
    struct Call {
        uint32_t kind;
        std::vector<uint32_t> numbers;
    };
    std::vector<Call> calls;
    void OnHostResChanged(uint32_t kind, const hostres::RecordList<EventLogRecord>& records) override {
        // The call is noted even when the list is empty, so a test can tell an empty delivery from
        // none. Kind 0 is the system log and 1 the application log.
        Call call{kind, {}};
        for (const EventLogRecord& r : records) call.numbers.push_back(r.RecordNumber);
        calls.push_back(call);
    }
};

// What the subscriber functions received: (subscriber, record number).
std::mutex g_seenMutex;
// Subscribers are plain function pointers without a context argument, so what they receive has to
// be gathered in a global that SetUp clears.
std::vector<std::pair<char, uint32_t>> g_seen;
void See(char who, const void* record) {
    std::lock_guard lock(g_seenMutex);
    g_seen.emplace_back(who, static_cast<const EventLogRecord*>(record)->RecordNumber);
}
int32_t SubscriberA(const void* record, int32_t) {
    See('a', record);
    return 0;
}
int32_t SubscriberB(const void* record, int32_t) {
    See('b', record);
    return 0;
}
// Leaves no trace in g_seen. Its effect shows only in whether the subscribers after it are still
// served.
int32_t Throwing(const void*, int32_t) { throw std::runtime_error("subscriber failed"); }
// Subscribes B while the walk is under way.
int32_t Appending(const void* record, int32_t) {
    See('+', record);
    // Goes through the host as a real subscriber would, so the subscription list grows while the
    // monitor is walking it.
    fakes::host::InvokeRegistered("HOST_RESOURCE_SYS/_LOG_CHANGED", reinterpret_cast<intptr_t>(&SubscriberB));
    return 0;
}

class CHostSysEventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the monitor is built, because the constructor registers the
        // subscription function with the host and a later reset would drop it.
        fakes::ResetAll();
        // The list of subscribers is global. Functions left by an earlier test would otherwise be
        // called again here.
        g_SysLogChangedFuncs.ResetForTest();
        g_seen.clear();
        monitor = std::make_unique<CHostSysEventLog>();  // registers with the freshly reset host
        monitor->RegisterNotify(&listener);
    }
    // Checked after every test: each list the collector handed out must have been given back, on
    // the failing and empty paths too.
    void TearDown() override { EXPECT_EQ(fakes::collector::Outstanding(), 0); }

    void Subscribe(SysLogChangedFunc fn) {
        // The registered function returns 0 for a null pointer as well, so the result does not
        // tell whether a subscriber was added.
        EXPECT_EQ(fakes::host::InvokeRegistered("HOST_RESOURCE_SYS/_LOG_CHANGED", reinterpret_cast<intptr_t>(fn)), 0);
    }

    std::unique_ptr<CHostSysEventLog> monitor;
    Listener listener;
};

TEST_F(CHostSysEventLogTest, FirstRunOnlyRecordsWhereEachLogStands) {
    Subscribe(&SubscriberA);
    SetLog(Getter::SysLog, 1, 20);
    SetLog(Getter::AppLog, 1, 5);
    monitor->CheckHostResChanged();

    // One call for each log, system log first, even on a run that has nothing to deliver.
    ASSERT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[0].kind, 0u);
    EXPECT_EQ(listener.calls[1].kind, 1u);
    EXPECT_TRUE(listener.calls[0].numbers.empty());
    EXPECT_TRUE(listener.calls[1].numbers.empty());
    EXPECT_TRUE(g_seen.empty());
    // Without a stored number reading starts at 1. Existing entries are only used to find the last
    // number, so a new installation does not flood its subscribers with old events.
    EXPECT_EQ(fakes::collector::LogStartRecords(Getter::SysLog), std::vector<uint32_t>{1});
    EXPECT_EQ(fakes::host::AppInfo(u"Runtime/HostSysLogNum"), u"20");
    EXPECT_EQ(fakes::host::AppInfo(u"Runtime/HostAppLogNum"), u"5");
}

TEST_F(CHostSysEventLogTest, DeliversEveryEntryFromTheStoredNumberOn) {
    Subscribe(&SubscriberA);
    fakes::host::SetAppInfo(u"Runtime/HostSysLogNum", u"500");
    fakes::host::SetAppInfo(u"Runtime/HostAppLogNum", u"7");
    SetLog(Getter::SysLog, 1, 510);
    SetLog(Getter::AppLog, 1, 7);  // quiet: only the stored entry itself comes again
    monitor->CheckHostResChanged();

    // Reading starts at the stored number itself and not one after it, so entry 500 is delivered a
    // second time.
    EXPECT_EQ(fakes::collector::LogStartRecords(Getter::SysLog), std::vector<uint32_t>{500});
    EXPECT_EQ(fakes::host::AppInfo(u"Runtime/HostSysLogNum"), u"510");
    ASSERT_EQ(listener.calls.size(), 2u);
    const std::vector<uint32_t> expected{500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510};
    EXPECT_EQ(listener.calls[0].numbers, expected);
    EXPECT_EQ(listener.calls[1].numbers, std::vector<uint32_t>{7});
    // 500 to 510 are 11 entries from the system log, and the application log adds its entry 7. The
    // front and back show that the system log is finished first.
    ASSERT_EQ(g_seen.size(), 12u);
    EXPECT_EQ(g_seen.front(), std::make_pair('a', 500u));
    EXPECT_EQ(g_seen.back(), std::make_pair('a', 7u));
}

TEST_F(CHostSysEventLogTest, AFailingOrEmptyLogLeavesItsKeyAndStillReachesTheListener) {
    const std::pair<const char*, std::optional<RawList>> answers[] = {{"null list", std::nullopt},
                                                                      {"empty list", RawList{}}};
    for (const auto& entry : answers) {
        const char* name = entry.first;
        const std::optional<RawList>& answer = entry.second;  // a name of its own: the lambda captures it
        SCOPED_TRACE(name);
        fakes::ResetAll();
        listener.calls.clear();
        fakes::host::SetAppInfo(u"Runtime/HostSysLogNum", u"42");
        fakes::collector::SetLogSource(Getter::SysLog, [answer](uint32_t) { return answer; });
        CHostSysEventLog fresh;
        fresh.RegisterNotify(&listener);
        fresh.CheckHostResChanged();
        EXPECT_TRUE(fakes::host::AppInfoWrites().empty());
        ASSERT_EQ(listener.calls.size(), 2u);
        EXPECT_TRUE(listener.calls[0].numbers.empty());
    }
}

TEST_F(CHostSysEventLogTest, WorksOnTheFirstAndEverySixtiethCall) {
    SetLog(Getter::SysLog, 1, 3);
    // Calls 1, 61 and 121 do the work, which makes 3 collects and, with two logs each time, 6
    // deliveries.
    for (int call = 0; call < 121; ++call) monitor->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::SysLog), 3);
    EXPECT_EQ(listener.calls.size(), 6u);
}

TEST_F(CHostSysEventLogTest, ANumberThatDoesNotParseCountsAsAFirstRun) {
    fakes::host::SetAppInfo(u"Runtime/HostSysLogNum", u"many");
    SetLog(Getter::SysLog, 1, 9);
    monitor->CheckHostResChanged();
    // The unreadable text is treated like a missing key: reading starts at 1, nothing is delivered
    // and a proper number replaces the text.
    EXPECT_EQ(fakes::collector::LogStartRecords(Getter::SysLog), std::vector<uint32_t>{1});
    EXPECT_TRUE(listener.calls[0].numbers.empty());
    EXPECT_EQ(fakes::host::AppInfo(u"Runtime/HostSysLogNum"), u"9");
}

TEST_F(CHostSysEventLogTest, SubscribersAreServedInOrderDespiteThrowsAndAppends) {
    Subscribe(&Throwing);
    Subscribe(&Appending);
    Subscribe(nullptr);  // ignored
    Subscribe(&SubscriberA);
    // A stored number is needed for delivery at all; without it this would be a first run and the
    // subscribers would hear nothing.
    fakes::host::SetAppInfo(u"Runtime/HostSysLogNum", u"1");
    SetLog(Getter::SysLog, 1, 2);
    monitor->CheckHostResChanged();

    // B, appended during the first entry, is served from the second entry on.
    const std::vector<std::pair<char, uint32_t>> expected{{'+', 1}, {'a', 1}, {'+', 2}, {'a', 2}, {'b', 2}};
    EXPECT_EQ(g_seen, expected);
}

TEST(CHostSysEventLogRegistration, EachConstructionRegistersTheSubscriptionFunction) {
    fakes::ResetAll();
    CHostSysEventLog first;
    CHostSysEventLog second;
    // The host sees one registration per monitor, so a second monitor does not skip its own.
    EXPECT_EQ(fakes::host::RegistrationCount("HOST_RESOURCE_SYS/_LOG_CHANGED"), 2);
    EXPECT_EQ(first.InitHostResDBTable(), 1);
}

}  // namespace
