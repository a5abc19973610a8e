// The service monitor: the signed-item scan keyed by the short name, with the
// status compared as an integer and the codes stored as decimal text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/CHostService.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Exec;
using fakes::Rows;
using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

// Equal arguments give records equal in every byte, as the rest is zeroed. The test that compares
// a reported record with memcmp relies on that. Type and StartType are the same in all records, so
// the tests vary status and texts.
_ServiceInfo Svc(const char* name, uint32_t status, const char* display = "Display", const char* path = "C:\\s.exe") {
    _ServiceInfo r{};
    SetFieldText(r.Name, name);
    SetFieldText(r.DisplayName, display);
    SetFieldText(r.Description, "Keeps things going");
    SetFieldText(r.Company, "Svc Corp");
    SetFieldText(r.Path, path);
    r.Type = 16;
    r.StartType = 2;
    r.Status = status;
    return r;
}

using Recorder = fakes::RecordingListener<IHostServiceChangedNotify>;

// The typeof columns show how SQLite holds the codes, which the printed value alone would not: 4
// looks the same as integer and as text.
const char* const kColumns =
    "SELECT Name, DisplayName, Description, Status, typeof(Status), Type, typeof(Type), Company, Path "
    "FROM tlkHostService ORDER BY ID;";

class CHostServiceTest : public fakes::MonitorFixture<> {
protected:
    // A monitor on the test database with the recorder registered and loaded.
    std::unique_ptr<CHostService> Start() { return StartMonitor<CHostService>(listener); }
    // One due scan of period 6.
    static void Scan(CHostService& monitor, const std::vector<_ServiceInfo>& current) {
        // On a new monitor the first of the six calls works and the other five are idle; the next
        // Scan() then starts on a working call again.
        fakes::collector::SetRecords(Getter::Service, current);
        for (int i = 0; i < 6; ++i) monitor.CheckHostResChanged();
    }

    // One recorder serves every monitor a test starts, so it has to be cleared before a restart is
    // judged. As a fixture member it outlives the monitors, which are locals of the tests.
    Recorder listener;
};

TEST_F(CHostServiceTest, TableStatementAndCodesStoredAsDecimalText) {
    auto monitor = Start();
    // The text is compared as SQLite keeps it, including the two tabs before DisplayName. There is
    // no column for StartType.
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name = 'tlkHostService';"),
              std::vector<std::string>{"CREATE TABLE tlkHostService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tDisplayName "
                                       "TEXT, Description TEXT, Status TEXT, Type TEXT, Company TEXT, Path TEXT)"});
    Scan(*monitor, {Svc("Spooler", 4)});
    EXPECT_TRUE(fakes::host::ConfigChanges().empty());  // the first inventory is not offered
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].action, 0u);
    EXPECT_EQ(Rows(Db(), kColumns),
              std::vector<std::string>{"Spooler|Display|Keeps things going|4|text|16|text|Svc Corp|C:\\s.exe"});
}

TEST_F(CHostServiceTest, StatusChangeIsAnUpdateOfTheStatusAloneAndOtherChangesAreNot) {
    auto monitor = Start();
    Scan(*monitor, {Svc("Spooler", 4)});
    listener.calls.clear();

    // Status, display name and path all differ from the stored service, to show which of them
    // reach the row and which only the listener.
    _ServiceInfo stopped = Svc("Spooler", 1, "Print Spooler", "D:\\spool.exe");
    Scan(*monitor, {stopped});
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].action, 2u);
    ASSERT_EQ(listener.calls[0].records.size(), 1u);
    EXPECT_EQ(std::memcmp(&listener.calls[0].records[0], &stopped, sizeof stopped), 0);  // the full current record
    // Status went from 4 to 1 in the row, while the display name and path are still those of the
    // first scan.
    EXPECT_EQ(Rows(Db(), kColumns),
              std::vector<std::string>{"Spooler|Display|Keeps things going|1|text|16|text|Svc Corp|C:\\s.exe"});
    const auto changes = fakes::host::ConfigChanges();
    ASSERT_EQ(changes.size(), 1u);
    // The operation codes the tests expect from the host are 0 for an addition, 1 for a change and
    // 2 for a removal. They differ from the listener's actions, where 1 is a deletion and 2 an
    // update.
    EXPECT_EQ(changes[0].header.operation, 1);
    EXPECT_EQ(changes[0].header.itemKind, 1);

    // Path and description changes with the same status pass unnoticed.
    _ServiceInfo moved = Svc("Spooler", 1, "Print Spooler", "E:\\other.exe");
    SetFieldText(moved.Description, "changed");
    Scan(*monitor, {moved});
    // Both counts stay at one: with status 1 on either side neither the listener nor the host is
    // told.
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(fakes::host::ConfigChanges().size(), 1u);
}

TEST_F(CHostServiceTest, RestoredServiceRemovedCarriesOnlyItsRestoredColumns) {
    {
        auto first = Start();
        Scan(*first, {Svc("Spooler", 4, "Print Spooler", "C:\\spool.exe")});
    }
    // The recorder still holds the addition reported to the first monitor's listener, which is
    // this same object.
    listener.calls.clear();
    auto monitor = Start();
    // An empty collect that succeeds means that no service is left, so the one loaded from the
    // table counts as removed.
    Scan(*monitor, {});

    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].action, 1u);
    ASSERT_EQ(listener.calls[0].records.size(), 1u);
    // The record comes from the cache, which a new monitor fills from the table. Name, display
    // name, path and status are loaded.
    const _ServiceInfo& gone = listener.calls[0].records[0];
    EXPECT_EQ(FieldText(gone.Name), "Spooler");
    EXPECT_EQ(FieldText(gone.DisplayName), "Print Spooler");
    EXPECT_EQ(FieldText(gone.Path), "C:\\spool.exe");
    EXPECT_EQ(gone.Status, 4u);
    EXPECT_EQ(FieldText(gone.Description), "");
    EXPECT_EQ(FieldText(gone.Company), "");
    // The table did hold "16" for Type, but the load leaves that column out, as it does
    // Description and Company. StartType has no column at all.
    EXPECT_EQ(gone.Type, 0u);
    EXPECT_EQ(gone.StartType, 0u);
    EXPECT_TRUE(Rows(Db(), kColumns).empty());

    // The item: display name at 4, path at 524, company at 784, short name at 1304.
    const auto changes = fakes::host::ConfigChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].header.operation, 2);
    EXPECT_EQ(changes[0].header.itemKind, 1);
    EXPECT_EQ(changes[0].countLow, 1u);
    EXPECT_EQ(changes[0].countHigh, 0u);
    ASSERT_EQ(changes[0].items.size(), 1u);
    // The item is read through raw offsets rather than its fields, so a change of its layout is
    // caught even if the code still compiles.
    const auto* bytes = reinterpret_cast<const char*>(&changes[0].items[0]);
    int32_t kind;
    std::memcpy(&kind, bytes, sizeof kind);
    EXPECT_EQ(kind, 1);
    EXPECT_STREQ(bytes + 4, "Print Spooler");
    EXPECT_STREQ(bytes + 524, "C:\\spool.exe");
    // The company is empty for the same reason as in the report: the removed record was restored
    // without it.
    EXPECT_STREQ(bytes + 784, "");
    EXPECT_STREQ(bytes + 1304, "Spooler");
}

// The stored text is turned into a number before the comparison: 'abc', '' and NULL all become 0.
// Against a current 0 nothing is reported, against a current 4 'abc' is an update.
TEST_F(CHostServiceTest, StoredStatusThatIsNotANumberReadsAsZero) {
    struct Case {
        const char* stored;  // SQL literal of the stored Status
        uint32_t current;
        bool updated;
    };
    const Case cases[] = {
        {"'abc'", 0, false}, {"'abc'", 4, true}, {"''", 0, false},
        {"NULL", 0, false},  {"'4'", 4, false},  {"'4'", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " vs " + std::to_string(c.current));
        // All cases run within one test, so what the fakes and the recorder gathered in the case
        // before must go first.
        fakes::ResetAll();
        listener.calls.clear();
        {
            // This monitor exists to create the table, which the statements below need; it is
            // destroyed before they run.
            CHostService created(Db().c_str(), testEnv.env);
            ASSERT_EQ(created.InitHostResDBTable(), 1);
        }
        Exec(Db(), "DELETE FROM tlkHostService;");
        // The literal is pasted in with its own quotes, which is what lets the NULL case store a
        // real NULL rather than a word.
        Exec(Db(),
             std::string("INSERT INTO tlkHostService (Name, DisplayName, Status) VALUES ('Spooler', 'Display', ") +
                 c.stored + ");");
        // Started after the insert, because the row is read into the cache when the monitor
        // initialises.
        auto monitor = Start();
        Scan(*monitor, {Svc("Spooler", c.current)});
        // An unchanged scan makes no call at all here, not even one with an empty list.
        EXPECT_EQ(listener.calls.size(), c.updated ? 1u : 0u);
        if (c.updated) {
            EXPECT_EQ(listener.calls[0].action, 2u);
            // The update replaces whatever was stored by decimal text, so 'abc' becomes "4".
            EXPECT_EQ(Rows(Db(), "SELECT Status FROM tlkHostService;"),
                      std::vector<std::string>{std::to_string(c.current)});
        }
    }
}

TEST_F(CHostServiceTest, HostTakingOverANewServiceSuppressesReportAndRow) {
    auto monitor = Start();
    Scan(*monitor, {Svc("Spooler", 4)});
    // Set after the first inventory is stored. The answer is 1 for additions and 0 for other
    // operations.
    fakes::host::SetConfigChangedAnswer(
        [](const fakes::host::ConfigChange& change) { return change.header.operation == 0 ? 1 : 0; });
    Scan(*monitor, {Svc("Spooler", 4), Svc("Agent", 4, "Remote Agent")});
    // The single call is the first inventory; Agent got neither a report nor a row.
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(Rows(Db(), "SELECT Name FROM tlkHostService;"), std::vector<std::string>{"Spooler"});
    const auto changes = fakes::host::ConfigChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].header.operation, 0);
    ASSERT_EQ(changes[0].items.size(), 1u);
    EXPECT_EQ(FieldText(changes[0].items[0].text4), "Remote Agent");
    EXPECT_EQ(FieldText(changes[0].items[0].text1304), "Agent");
    // Agent is in the cache all the same, so cache and table differ by one entry from here on.
    EXPECT_EQ(monitor->Cache().size(), 2u);
}

// Only the answer 1 takes an addition over; any other answer, or no host at all, lets it through.
TEST_F(CHostServiceTest, AnyOtherAnswerOrAnAbsentHostLetsAdditionsThrough) {
    auto monitor = Start();
    Scan(*monitor, {Svc("Spooler", 4)});
    // The answer 2 is not zero, which shows that the monitor checks for 1 itself and not for any
    // non-zero value.
    fakes::host::SetConfigChangedAnswer([](const fakes::host::ConfigChange&) { return 2; });
    Scan(*monitor, {Svc("Spooler", 4), Svc("Agent", 4)});
    fakes::host::SetLinkPresent(false);
    Scan(*monitor, {Svc("Spooler", 4), Svc("Agent", 4), Svc("Third", 1)});
    // Agent was offered while the link was there. Third arrived without a link, so the host
    // recorded nothing for it, but it was still reported and stored.
    EXPECT_EQ(fakes::host::ConfigChanges().size(), 1u);
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(FieldText(listener.calls[1].records.at(0).Name), "Agent");
    EXPECT_EQ(FieldText(listener.calls[2].records.at(0).Name), "Third");
    EXPECT_EQ(Rows(Db(), "SELECT Name FROM tlkHostService ORDER BY ID;"),
              (std::vector<std::string>{"Spooler", "Agent", "Third"}));
}

}  // namespace
