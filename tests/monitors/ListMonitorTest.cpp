// The monitor skeleton through its three plainest members: ARP table,
// network shares and USB media, on a real database file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/CHostARPTable.h"
#include "monitors/CHostUSBMedia.h"
#include "monitors/CNetshareInfo.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;

using ArpRecorder = fakes::RecordingListener<IHostARPTableChangedNotify>;
using ShareRecorder = fakes::RecordingListener<IHostNetshareChangedNotify>;
using UsbRecorder = fakes::RecordingListener<IHostUSBMediaChangedNotify>;

// Starts from a zeroed record, so bytes a text does not fill stay zero. The state defaults to
// "dynamic"; only the restore test passes another one.
_ArpInfo Arp(const char* ip, const char* mac, const char* state = "dynamic") {
    _ArpInfo r{};
    hostres::SetFieldText(r.IP, ip);
    hostres::SetFieldText(r.MAC, mac);
    hostres::SetFieldText(r.State, state);
    return r;
}

_NetshareInfo Share(const char* name, const char* path, const char* mode) {
    _NetshareInfo r{};
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.Path, path);
    hostres::SetFieldText(r.Mode, mode);
    return r;
}

// Only the key parts, the use count and the last date vary between the tests. The fixed "rw" mode
// is read back after a restart in the USB test.
_UsbInfo Usb(const char* sn, const char* pidVid, int usedTimes, const char* last = "2026-01-02") {
    _UsbInfo r{};
    hostres::SetFieldText(r.SN, sn);
    hostres::SetFieldText(r.PID_VID, pidVid);
    hostres::SetFieldText(r.Name, "Stick");
    hostres::SetFieldText(r.Type, "Removable");
    hostres::SetFieldText(r.FirstUsedTime, "2026-01-01");
    hostres::SetFieldText(r.LastUsedTime, last);
    hostres::SetFieldText(r.UsedMode, "rw");
    r.UsedTimes = usedTimes;
    return r;
}

using fakes::Exec;
using fakes::Rows;

class ListMonitorTest : public fakes::MonitorFixture<> {
protected:
    // The base set-up runs first, then log capture starts, so what a test reads from fakes::log
    // was logged by that test's own monitors.
    void SetUp() override {
        MonitorFixture::SetUp();
        fakes::log::Start();
    }
};

TEST_F(ListMonitorTest, FreshTableReportsAndStoresEverything) {
    // The monitor works against the fixture's database file and environment. InitHostResDBTable
    // has to come before the first check because it creates the table that the check writes to.
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder listener;
    arp.RegisterNotify(&listener);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    fakes::collector::SetRecords(Getter::Arp, std::vector{Arp("10.0.0.1", "aa"), Arp("10.0.0.2", "bb")});
    arp.CheckHostResChanged();

    // ARP delivers added, then updated, also when empty; it never finds deletions.
    ASSERT_EQ(listener.calls.size(), 2u);
    // The listener's action codes in these tests are 0 for added, 1 for deleted and 2 for updated.
    EXPECT_EQ(listener.calls[0].action, 0u);
    EXPECT_EQ(listener.calls[0].records.size(), 2u);
    EXPECT_EQ(listener.calls[1].action, 2u);
    EXPECT_TRUE(listener.calls[1].records.empty());
    // Rows joins the columns of one row with '|'. Ordering by ID gives the order of insertion,
    // which is the order of the scanned list.
    EXPECT_EQ(Rows(Db(), "SELECT IP, MAC, State FROM tlkHostArp ORDER BY ID"),
              (std::vector<std::string>{"10.0.0.1|aa|dynamic", "10.0.0.2|bb|dynamic"}));
    // SQLite keeps the CREATE text as it was written, so the run of spaces before MAC is part of
    // the expectation. Reformatting the monitor's SQL would fail here.
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name='tlkHostArp'"),
              std::vector<std::string>{
                  "CREATE TABLE tlkHostArp (ID INTEGER PRIMARY KEY, IP TEXT,        MAC TEXT, State TEXT)"});
}

TEST_F(ListMonitorTest, DuplicateKeyInOneScanBecomesAnUpdateAndMissingMacStays) {
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder listener;
    arp.RegisterNotify(&listener);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    // Both records carry the MAC "aa", which is the key. The first is an addition; the second then
    // meets a known key with another IP and becomes an update.
    fakes::collector::SetRecords(Getter::Arp, std::vector{Arp("10.0.0.1", "aa"), Arp("10.0.0.9", "aa")});
    arp.CheckHostResChanged();
    ASSERT_EQ(listener.calls.size(), 2u);
    ASSERT_EQ(listener.calls[0].records.size(), 1u);
    ASSERT_EQ(listener.calls[1].records.size(), 1u);
    EXPECT_STREQ(listener.calls[1].records[0].IP, "10.0.0.9");
    EXPECT_EQ(Rows(Db(), "SELECT IP, MAC FROM tlkHostArp"), std::vector<std::string>{"10.0.0.9|aa"});

    // Scans run on the 1st, 13th ... call; a MAC that leaves is neither reported nor removed.
    listener.calls.clear();
    // An empty list is a successful scan that found nothing, unlike the failures set in
    // CollectFailureChangesNothing.
    fakes::collector::SetRecords(Getter::Arp, std::vector<_ArpInfo>{});
    // Calls 2 to 12 return without asking the collector, so its counter stays at 1. Call 13 is the
    // next due scan and raises it to 2.
    for (int call = 2; call <= 12; ++call) arp.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Arp), 1);
    arp.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Arp), 2);
    ASSERT_EQ(listener.calls.size(), 2u);
    // The due scan delivers its two lists even though both are empty, whereas the eleven skipped
    // calls delivered nothing.
    EXPECT_TRUE(listener.calls[0].records.empty());
    EXPECT_TRUE(listener.calls[1].records.empty());
    EXPECT_EQ(arp.Cache().size(), 1u);
    EXPECT_EQ(Rows(Db(), "SELECT MAC FROM tlkHostArp"), std::vector<std::string>{"aa"});
}

TEST_F(ListMonitorTest, CaseDifferentKeysAreTwoRecordsAndApostrophesRoundTrip) {
    {
        // The inner scope destroys this monitor, so the second one can know the shares only from
        // the database file.
        CNetshareInfo shares(Db().c_str(), testEnv.env);
        ASSERT_EQ(shares.InitHostResDBTable(), 1);
        fakes::collector::SetRecords(Getter::Netshare,
                                     std::vector{Share("Docs", "C:\\it's", "rw"), Share("docs", "D:\\x", "ro")});
        shares.CheckHostResChanged();  // no listener: the lists are still written
    }
    CNetshareInfo restarted(Db().c_str(), testEnv.env);
    ASSERT_EQ(restarted.InitHostResDBTable(), 1);
    ASSERT_EQ(restarted.Cache().size(), 2u);
    // An apostrophe would end an SQL text literal if it were pasted in raw. Getting the path back
    // unchanged shows that it survives both writing and loading.
    EXPECT_STREQ(restarted.Cache()[0].Path, "C:\\it's");
    EXPECT_STREQ(restarted.Cache()[1].Name, "docs");
}

TEST_F(ListMonitorTest, ShareModeChangeIsReportedAgainAfterRestart) {
    ShareRecorder listener;
    auto scanOnce = [&](const std::vector<_NetshareInfo>& current) {
        CNetshareInfo shares(Db().c_str(), testEnv.env);
        shares.RegisterNotify(&listener);
        EXPECT_EQ(shares.InitHostResDBTable(), 1);
        fakes::collector::SetRecords(Getter::Netshare, current);
        shares.CheckHostResChanged();
    };
    scanOnce({Share("Pub", "C:\\pub", "rw")});
    listener.calls.clear();
    scanOnce({Share("Pub", "C:\\pub", "ro")});
    // Shares deliver every list, also empty ones: added, deleted, updated.
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls[2].action, 2u);
    ASSERT_EQ(listener.calls[2].records.size(), 1u);
    EXPECT_STREQ(listener.calls[2].records[0].Mode, "ro");
    // The update writes only the path, so the table keeps the old mode ...
    EXPECT_EQ(Rows(Db(), "SELECT Name, Path, Mode FROM tlkHostNetshare"), std::vector<std::string>{"Pub|C:\\pub|rw"});
    listener.calls.clear();
    scanOnce({Share("Pub", "C:\\pub", "ro")});
    // ... and the same change is found after the next start.
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls[2].records.size(), 1u);
}

TEST_F(ListMonitorTest, DeletionOfRestoredRecordCarriesOnlyRestoredColumns) {
    {
        CHostARPTable arp(Db().c_str(), testEnv.env);
        ASSERT_EQ(arp.InitHostResDBTable(), 1);
        // The state is set to a non-default text, so the empty State checked after the restart can
        // only come from loading.
        fakes::collector::SetRecords(Getter::Arp, std::vector{Arp("10.0.0.1", "aa", "static")});
        arp.CheckHostResChanged();
    }
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    ASSERT_EQ(arp.Cache().size(), 1u);
    EXPECT_STREQ(arp.Cache()[0].IP, "10.0.0.1");
    EXPECT_STREQ(arp.Cache()[0].State, "");  // State is not restored

    {
        CNetshareInfo shares(Db().c_str(), testEnv.env);
        ASSERT_EQ(shares.InitHostResDBTable(), 1);
        fakes::collector::SetRecords(Getter::Netshare, std::vector{Share("A", "p", "m")});
        shares.CheckHostResChanged();
    }
    CNetshareInfo shares(Db().c_str(), testEnv.env);
    ShareRecorder listener;
    shares.RegisterNotify(&listener);
    ASSERT_EQ(shares.InitHostResDBTable(), 1);
    // The scan succeeds with no shares, so the restored share "A" is missing from it and counts as
    // deleted.
    fakes::collector::SetRecords(Getter::Netshare, std::vector<_NetshareInfo>{});
    shares.CheckHostResChanged();
    ASSERT_EQ(listener.calls.size(), 3u);
    // The lists arrive as added, deleted, updated, so index 1 is the deletion even when nothing
    // was added.
    EXPECT_EQ(listener.calls[1].action, 1u);
    ASSERT_EQ(listener.calls[1].records.size(), 1u);
    // The deleted record is the one held in the cache, so it carries what was loaded at start,
    // here the path "p".
    EXPECT_STREQ(listener.calls[1].records[0].Path, "p");
    EXPECT_TRUE(Rows(Db(), "SELECT * FROM tlkHostNetshare").empty());
}

TEST_F(ListMonitorTest, FailedListWriteLeavesNoneOfTheListWhileTheListenerHeardAll) {
    CNetshareInfo shares(Db().c_str(), testEnv.env);
    ShareRecorder listener;
    shares.RegisterNotify(&listener);
    ASSERT_EQ(shares.InitHostResDBTable(), 1);
    Exec(Db(),
         "CREATE TRIGGER no_bad BEFORE INSERT ON tlkHostNetshare WHEN NEW.Name = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fakes::collector::SetRecords(Getter::Netshare,
                                 std::vector{Share("good", "p", "m"), Share("bad", "p", "m"), Share("late", "p", "m")});
    shares.CheckHostResChanged();
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls[0].records.size(), 3u);
    EXPECT_TRUE(Rows(Db(), "SELECT * FROM tlkHostNetshare").empty());
    EXPECT_EQ(shares.Cache().size(), 3u);  // the cache is not changed back
    EXPECT_TRUE(
        testEnv.debug.Contains("CVN_NetshareInfo_CNetshareInfo::AddInfoToDB failed:SQLITE_CONSTRAINT[19]: refused"));
    const std::vector<fakes::log::Record> logged = fakes::log::Records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].logger, "CvnHostResPlugin");
    EXPECT_EQ(logged[0].level, "ERROR");
    EXPECT_EQ(logged[0].message, "SQLITE_CONSTRAINT[19]: refusedCNetshareInfo::AddInfoToDB");
    EXPECT_GT(logged[0].line, 0);
}

TEST_F(ListMonitorTest, CollectFailureChangesNothing) {
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder listener;
    arp.RegisterNotify(&listener);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    // The first check meets an error code from the collector; the later due scan meets a success
    // code with no list behind it.
    fakes::collector::SetFailure(Getter::Arp, 5);
    arp.CheckHostResChanged();
    fakes::collector::SetList(Getter::Arp, 0, std::nullopt);  // success without a list is a failure too
    // Twelve more calls make thirteen in all, so with a period of 12 the last one is due and meets
    // the missing list.
    for (int i = 0; i < 12; ++i) arp.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(arp.Cache().empty());
}

TEST_F(ListMonitorTest, UnterminatedFieldsAreReadWithinTheirWidth) {
    _ArpInfo full;
    // Fills all fields edge to edge, so a read that waits for a terminator would run on into the
    // next field.
    std::memset(&full, 'x', sizeof full);  // no terminator anywhere
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder listener;
    arp.RegisterNotify(&listener);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    fakes::collector::SetRecords(Getter::Arp, std::vector{full});
    arp.CheckHostResChanged();
    // Each field is 32 bytes wide and is stored as exactly 32 characters; a longer column would
    // mean that a neighbouring field was read as well.
    EXPECT_EQ(Rows(Db(), "SELECT IP, MAC, State FROM tlkHostArp"),
              std::vector<std::string>{std::string(32, 'x') + "|" + std::string(32, 'x') + "|" + std::string(32, 'x')});

    CHostARPTable restarted(Db().c_str(), testEnv.env);
    ASSERT_EQ(restarted.InitHostResDBTable(), 1);
    ASSERT_EQ(restarted.Cache().size(), 1u);
    // The row holds 32 characters, but loading them into the 32-byte field keeps one byte for the
    // terminator, which leaves 31.
    EXPECT_EQ(hostres::FieldText(restarted.Cache()[0].MAC), std::string(31, 'x'));  // cut to the field
}

TEST_F(ListMonitorTest, RegisterNotifyKeepsOneEntryAndOnlyTheFirstListenerHears) {
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder first, second;
    arp.RegisterNotify(&first);
    // Registering the same listener again must not add a second entry, or the single
    // UnregisterNotify below would leave it at the front and the second listener would stay
    // silent.
    arp.RegisterNotify(&first);
    arp.RegisterNotify(&second);
    arp.UnregisterNotify(nullptr);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    fakes::collector::SetRecords(Getter::Arp, std::vector{Arp("1", "m")});
    arp.CheckHostResChanged();
    // The two calls are the added and the updated list of one scan.
    EXPECT_EQ(first.calls.size(), 2u);
    EXPECT_TRUE(second.calls.empty());
    arp.UnregisterNotify(&first);
    // Brings the count to call 13, the next due scan. The record is unchanged, so the second
    // listener gets two empty lists.
    for (int i = 0; i < 12; ++i) arp.CheckHostResChanged();
    EXPECT_EQ(second.calls.size(), 2u);
}

TEST_F(ListMonitorTest, InitFailsOnUnusableDatabaseAndLogs) {
    const std::string bad = dir.File("missing-dir/HostResource.db");
    CHostARPTable arp(bad.c_str(), testEnv.env);
    EXPECT_EQ(arp.InitHostResDBTable(), 0);
    EXPECT_TRUE(
        testEnv.debug.Contains("CVN_HostArpInfo_CHostARPTable::InitHostResDBTable failed:SQLITE_CANTOPEN[14]: "));
}

TEST_F(ListMonitorTest, UsbKeyIsSnWithPidVidAndOnlyNonEmptyListsAreDelivered) {
    UsbRecorder listener;
    auto usb = StartMonitor<CHostUSBMedia>(listener);
    fakes::collector::SetRecords(Getter::Usb, std::vector{Usb("SN1", "0781:5567", 1), Usb("SN1", "0951:1666", 4)});
    usb->CheckHostResChanged();
    ASSERT_EQ(listener.calls.size(), 1u);  // only the added list
    EXPECT_EQ(listener.calls[0].records.size(), 2u);

    // One medium used again: an update of both rows of that SN in the table.
    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Usb,
                                 std::vector{Usb("SN1", "0781:5567", 2, "2026-02-02"), Usb("SN1", "0951:1666", 4)});
    for (int i = 0; i < 6; ++i) usb->CheckHostResChanged();
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].action, 2u);
    EXPECT_EQ(Rows(Db(), "SELECT UsedTimes, LastUsedTime, PID_VID FROM tlkUSBMedia ORDER BY ID"),
              (std::vector<std::string>{"2|2026-02-02|0781:5567", "2|2026-02-02|0951:1666"}));

    // All eight columns come back after a restart, UsedTimes as an integer.
    CHostUSBMedia restarted(Db().c_str(), testEnv.env);
    ASSERT_EQ(restarted.InitHostResDBTable(), 1);
    ASSERT_EQ(restarted.Cache().size(), 2u);
    EXPECT_EQ(restarted.Cache()[0].UsedTimes, 2);
    EXPECT_STREQ(restarted.Cache()[1].PID_VID, "0951:1666");
    EXPECT_STREQ(restarted.Cache()[1].UsedMode, "rw");
}

}  // namespace

// With the collector's generations, a due scan whose list is the one diffed
// last is left without collecting it; a list that changed after such a scan is
// collected and its changes reported.
TEST_F(ListMonitorTest, UnchangedGenerationSkipsTheListAndTheNextChangeIsReported) {
    fakes::collector::OfferGenerations(true);
    UsbRecorder listener;
    auto usb = StartMonitor<CHostUSBMedia>(listener);
    fakes::collector::SetRecords(Getter::Usb, std::vector{Usb("SN1", "0781:5567", 1), Usb("SN2", "0951:1666", 4)});
    usb->CheckHostResChanged();
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 1);

    for (int i = 0; i < 12; ++i) usb->CheckHostResChanged();  // two due scans, the list unchanged
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 1);
    EXPECT_EQ(fakes::collector::GenerationCalls(), 3);
    EXPECT_EQ(listener.calls.size(), 1u);

    fakes::collector::SetRecords(Getter::Usb, std::vector{Usb("SN1", "0781:5567", 2, "2026-02-02")});
    for (int i = 0; i < 6; ++i) usb->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 2);
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls[1].action, 1u);  // SN2 gone
    EXPECT_EQ(listener.calls[2].action, 2u);  // SN1 used again
    EXPECT_EQ(Rows(Db(), "SELECT SN, UsedTimes FROM tlkUSBMedia ORDER BY ID"), std::vector<std::string>{"SN1|2"});

    // Another object (a new load) diffs the same list once again, and a table
    // initialised again (a database replaced) too.
    CHostUSBMedia restarted(Db().c_str(), testEnv.env);
    ASSERT_EQ(restarted.InitHostResDBTable(), 1);
    restarted.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 3);
    ASSERT_EQ(usb->InitHostResDBTable(), 1);
    for (int i = 0; i < 6; ++i) usb->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 4);
}

// A list that could not be stored whole is diffed again though its generation
// stayed, so what was not stored is found and reported again.
TEST_F(ListMonitorTest, ListNotStoredWholeIsDiffedAgainWithAnUnchangedGeneration) {
    fakes::collector::OfferGenerations(true);
    UsbRecorder listener;
    auto usb = StartMonitor<CHostUSBMedia>(listener);
    Exec(Db(),
         "CREATE TRIGGER no_bad BEFORE INSERT ON tlkUSBMedia WHEN NEW.SN = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fakes::collector::SetRecords(Getter::Usb, std::vector{Usb("good", "1:1", 1), Usb("bad", "2:2", 1)});
    usb->CheckHostResChanged();
    EXPECT_TRUE(Rows(Db(), "SELECT SN FROM tlkUSBMedia").empty());

    Exec(Db(), "DROP TRIGGER no_bad;");
    for (int i = 0; i < 6; ++i) usb->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 2);
    EXPECT_EQ(Rows(Db(), "SELECT SN FROM tlkUSBMedia ORDER BY ID"), (std::vector<std::string>{"good", "bad"}));
    ASSERT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[1].records.size(), 2u);
    for (int i = 0; i < 6; ++i) usb->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Usb), 2);
}

// A member that delivers its empty lists reports at every scan: it collects
// every time whatever the generation.
TEST_F(ListMonitorTest, MemberDeliveringEmptyListsCollectsAtEveryScan) {
    fakes::collector::OfferGenerations(true);
    CHostARPTable arp(Db().c_str(), testEnv.env);
    ArpRecorder listener;
    arp.RegisterNotify(&listener);
    ASSERT_EQ(arp.InitHostResDBTable(), 1);
    fakes::collector::SetRecords(Getter::Arp, std::vector{Arp("10.0.0.1", "aa")});
    for (int i = 0; i < 13; ++i) arp.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Arp), 2);
    EXPECT_EQ(listener.calls.size(), 4u);
}
