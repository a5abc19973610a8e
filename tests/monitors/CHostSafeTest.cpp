// The one-row monitors on a real database file: the security configuration and
// policy (whole-record comparison, both lists on every working scan) and the
// resource usage, whose scan does nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/CHostResUsage.h"
#include "monitors/CHostSafeConfig.h"
#include "monitors/CHostSafeStrategy.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Exec;
using fakes::Rows;
using fakes::collector::Getter;
using hostres::SetFieldText;

using ConfigRecorder = fakes::RecordingListener<IHostSecureConfigChangedNotify>;
using PolicyRecorder = fakes::RecordingListener<IHostSecurePolicyChangedNotify>;
using UsageRecorder = fakes::RecordingListener<IHostResUsageChangedNotify>;

// Counts every row written to `table` from now on.
void CountWrites(const std::string& dbPath, const std::string& table) {
    // A trigger serves one kind of event, hence one for inserts and one for updates; deletions are
    // not counted. The table must already exist, and a second call on the same database would fail
    // because "writes" is then already there.
    Exec(dbPath,
         "CREATE TABLE writes (n INTEGER);"
         "CREATE TRIGGER wi AFTER INSERT ON " +
             table +
             " BEGIN INSERT INTO writes VALUES (1); END;"
             "CREATE TRIGGER wu AFTER UPDATE ON " +
             table + " BEGIN INSERT INTO writes VALUES (1); END;");
}

// Value-initialisation matters here: the record is compared byte for byte, so the bytes behind
// each terminator have to be zero for two equal configurations to match.
_SafeConfigInfo Config(const char* pwdChg, int32_t state) {
    _SafeConfigInfo c{};
    SetFieldText(c.AccountOutDate, "never");
    SetFieldText(c.LastPwdSetTime, "2024-01-01 08:00");
    SetFieldText(c.PwdOutDate, "2024-04-01");
    SetFieldText(c.PwdChg, pwdChg);
    c.PwdState = state;
    return c;
}

// The columns stand in the order of the values in the test's initialiser, so {1, 42, 8, 5, 0}
// reads back as "1|42|8|5|0".
const char kPolicyColumns[] =
    "SELECT CheckLevel, PwdChgInterval, PwdMinLen, PwdHistoryNum, UseGuest FROM tlkHostSafePolicy";

class SafeMonitorTest : public fakes::MonitorFixture<> {
protected:
    // Holds for each test of this fixture, so none of them needs its own check that the fake
    // collector counted no invalid destroy.
    void TearDown() override {
        MonitorFixture::TearDown();
        EXPECT_EQ(fakes::collector::InvalidDestroys(), 0);
    }
};

TEST_F(SafeMonitorTest, PolicyIsAddedOnceThenDeliversTwoListsEveryWorkingScan) {
    CHostSafeStrategy policy(Db().c_str(), testEnv.env);
    PolicyRecorder listener;
    policy.RegisterNotify(&listener);
    ASSERT_EQ(policy.InitHostResDBTable(), 1);
    // Placed after the table is created, since the triggers need it, and before the first scan, so
    // that the insert is counted.
    CountWrites(Db(), "tlkHostSafePolicy");

    _SafeStrategyInfo current{1, 42, 8, 5, 0};
    fakes::collector::SetSingleRecord(Getter::SafeStrategy, current);
    policy.CheckHostResChanged();
    // The update list is delivered although it is empty: "2:0" is a call with action 2 and no
    // records.
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:1", "2:0"}));
    EXPECT_EQ(Rows(Db(), kPolicyColumns), std::vector<std::string>{"1|42|8|5|0"});

    // Period 6: the next working scan is the 7th call; unchanged, it still delivers both lists and writes nothing.
    listener.calls.clear();
    // Calls 2 to 6 are idle and call 7 works, which brings the collects to two.
    for (int call = 2; call <= 7; ++call) policy.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::SafeStrategy), 2);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:0", "2:0"}));
    // The one write is the insert of the first scan; the unchanged scan added none.
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM writes"), std::vector<std::string>{"1"});

    listener.calls.clear();
    current.PwdHistoryNum = 24;
    fakes::collector::SetSingleRecord(Getter::SafeStrategy, current);
    // Working scans fall on calls 1, 7 and 13, so the last call of this loop picks up the new
    // history number.
    for (int call = 8; call <= 13; ++call) policy.CheckHostResChanged();
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:0", "2:1"}));
    // The additions come first and the updates second, so the changed record is in the second
    // call.
    EXPECT_EQ(listener.calls[1].records[0].PwdHistoryNum, 24);
    EXPECT_EQ(Rows(Db(), kPolicyColumns), std::vector<std::string>{"1|42|8|24|0"});

    // A failed collect reports and writes nothing.
    listener.calls.clear();
    fakes::collector::SetFailure(Getter::SafeStrategy, 1);
    // Call 19 is the working one. Unlike an unchanged scan, a failed one does not even deliver the
    // empty lists.
    for (int call = 14; call <= 19; ++call) policy.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    // Two writes in all: the insert of call 1 and the update of call 13.
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM writes"), std::vector<std::string>{"2"});
}

// The first monitor stores a row, then each case starts a new monitor on it, so the comparison
// runs against a record rebuilt from text columns.
TEST_F(SafeMonitorTest, ConfigIsComparedByteForByteAgainstTheStoredRowAfterARestart) {
    const char* kCreate =
        "CREATE TABLE tlkHostSafeConfig (ID INTEGER PRIMARY KEY, AccountOutDate TEXT, "
        "LastPwdSetTime TEXT, PwdOutDate TEXT, PwdChg TEXT, PwdState TEXT)";
    {
        // No listener is registered here; the scan is needed just to put the row into the table.
        CHostSafeConfig config(Db().c_str(), testEnv.env);
        ASSERT_EQ(config.InitHostResDBTable(), 1);
        fakes::collector::SetSingleRecord(Getter::SafeConfig, Config("yes", 2));
        config.CheckHostResChanged();
    }
    // SQLite keeps the text of the statement in sqlite_master, so a difference in spacing or
    // column order would show.
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name = 'tlkHostSafeConfig'"),
              std::vector<std::string>{kCreate});
    // PwdState is an integer in the record and text in the table, which typeof makes visible.
    EXPECT_EQ(Rows(Db(),
                   "SELECT AccountOutDate, LastPwdSetTime, PwdOutDate, PwdChg, PwdState, typeof(PwdState) "
                   "FROM tlkHostSafeConfig"),
              std::vector<std::string>{"never|2024-01-01 08:00|2024-04-01|yes|2|text"});

    _SafeConfigInfo afterTerminator = Config("yes", 2);
    // "yes" and its terminator take indexes 0 to 3, so index 10 lies behind the text. Comparing
    // strings would call the two records equal.
    afterTerminator.PwdChg[10] = 'x';  // invisible in the text, but a different record
    struct Case {
        const char* name;
        _SafeConfigInfo current;
        std::vector<std::string> shape;
        const char* storedPwdChg;
    };
    const Case cases[] = {
        {"same as stored", Config("yes", 2), {"0:0", "2:0"}, "yes"},
        {"text changed", Config("no", 2), {"0:0", "2:1"}, "no"},
        {"byte after the terminator", afterTerminator, {"0:0", "2:1"}, "yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case "text changed" leaves "no" in the row, so it is set back before each monitor
        // loads it.
        Exec(Db(), "UPDATE tlkHostSafeConfig SET PwdChg = 'yes';");
        // A new monitor per case takes its baseline from the row instead of from the cache of the
        // case before.
        CHostSafeConfig restarted(Db().c_str(), testEnv.env);
        ConfigRecorder listener;
        restarted.RegisterNotify(&listener);
        ASSERT_EQ(restarted.InitHostResDBTable(), 1);
        ASSERT_EQ(restarted.Cache().size(), 1u);
        // The stored text "2" comes back as the integer 2; otherwise the unchanged case would be
        // reported as an update.
        EXPECT_EQ(restarted.Cache()[0].PwdState, 2);
        fakes::collector::SetSingleRecord(Getter::SafeConfig, c.current);
        // The first call of a new monitor is a working scan, so one call is enough.
        restarted.CheckHostResChanged();
        EXPECT_EQ(listener.Sizes(), c.shape);
        // For the byte behind the terminator an update is reported, but the column still reads
        // "yes", since the text ends before that byte.
        EXPECT_EQ(Rows(Db(), "SELECT PwdChg, PwdState FROM tlkHostSafeConfig"),
                  std::vector<std::string>{std::string(c.storedPwdChg) + "|2"});
    }

    // A record handed out with a failing result is still released, and nothing happens.
    CHostSafeConfig config(Db().c_str(), testEnv.env);
    ConfigRecorder listener;
    config.RegisterNotify(&listener);
    ASSERT_EQ(config.InitHostResDBTable(), 1);
    std::vector<uint8_t> bytes(sizeof(_SafeConfigInfo), 0);
    // The collector returns the failing result 5 together with a full-size record, unlike a plain
    // failure.
    fakes::collector::SetSingle(Getter::SafeConfig, 5, bytes);
    config.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
}

TEST_F(SafeMonitorTest, ResourceUsageKeepsItsTableAndItsScanDoesNothing) {
    {
        CHostResUsage usage(Db().c_str(), testEnv.env);
        UsageRecorder listener;
        usage.RegisterNotify(&listener);
        ASSERT_EQ(usage.InitHostResDBTable(), 1);
        // The calls reach neither the listener nor the collector: the count of collects stays at
        // zero.
        for (int call = 0; call < 30; ++call) usage.CheckHostResChanged();
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_EQ(fakes::collector::Calls(Getter::SysResource), 0);
    }
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name = 'tlkHostResource'"),
              std::vector<std::string>{
                  "CREATE TABLE tlkHostResource (ID INTEGER PRIMARY KEY, cpuUsage TEXT, memTotal TEXT, memFree TEXT, "
                  "diskTotal TEXT, diskFree TEXT, sysDiskTotal TEXT, sysDiskFree TEXT, networkUsage TEXT, bandwidth "
                  "TEXT, logicdisknum TEXT, logicDiskTotal TEXT)"});

    // A stored row is loaded by the four columns read; a table lacking one of them fails the load.
    Exec(Db(),
         "INSERT INTO tlkHostResource (memFree, diskFree, sysDiskFree, logicdisknum, cpuUsage) "
         "VALUES ('1G', '20G', '5G', '3', '50%');");
    CHostResUsage reloaded(Db().c_str(), testEnv.env);
    ASSERT_EQ(reloaded.InitHostResDBTable(), 1);
    // The row was inserted by plain SQL and appears in the cache after the load, without a scan.
    ASSERT_EQ(reloaded.Cache().size(), 1u);
    EXPECT_STREQ(reloaded.Cache()[0].diskFree, "20G");
    EXPECT_STREQ(reloaded.Cache()[0].logicdisknum, "3");
    // The row holds '50%', but cpuUsage is not among the columns the load reads, so the field
    // stays empty.
    EXPECT_STREQ(reloaded.Cache()[0].cpuUsage, "");

    Exec(Db(), "ALTER TABLE tlkHostResource DROP COLUMN logicdisknum;");
    // The column must be gone before this monitor is initialised, because the failure comes from
    // reading the existing row set, not from creating the table. The load then returns 0 and
    // leaves a debug message.
    CHostResUsage broken(Db().c_str(), testEnv.env);
    EXPECT_EQ(broken.InitHostResDBTable(), 0);
    EXPECT_TRUE(testEnv.debug.Contains("CVN_HostResUsage_CHostResUsage::InitHostResDBTable failed:"));
}

}  // namespace
