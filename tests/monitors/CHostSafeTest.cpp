// The one-row monitors on a real database file: the security configuration and
// policy (whole-record comparison, both lists on every working scan) and the
// resource usage, whose scan does nothing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "monitors/CHostResUsage.h"
#include "monitors/CHostSafeConfig.h"
#include "monitors/CHostSafeStrategy.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::SetFieldText;

template <class Record>
struct Recorder : IHostSecureConfigChangedNotify, IHostSecurePolicyChangedNotify, IHostResUsageChangedNotify {
    struct Call {
        uint32_t action;
        std::vector<Record> records;
    };
    std::vector<Call> calls;
    void OnHostResChanged(uint32_t action, const std::vector<_SafeConfigInfo>& r) override { Keep(action, r); }
    void OnHostResChanged(uint32_t action, const std::vector<_SafeStrategyInfo>& r) override { Keep(action, r); }
    void OnHostResChanged(uint32_t action, const std::vector<_SysResource>& r) override { Keep(action, r); }
    // "action:size" per call
    std::vector<std::string> Shape() const {
        std::vector<std::string> shape;
        for (const Call& c : calls) shape.push_back(std::to_string(c.action) + ":" + std::to_string(c.records.size()));
        return shape;
    }

private:
    template <class Other>
    void Keep(uint32_t action, const std::vector<Other>& r) {
        if constexpr (std::is_same_v<Other, Record>) calls.push_back({action, r});
    }
};

std::vector<std::string> Rows(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* v = sqlite3_column_text(st, i);
                row += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

void Exec(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Counts every row written to `table` from now on.
void CountWrites(const std::string& dbPath, const std::string& table) {
    Exec(dbPath, "CREATE TABLE writes (n INTEGER);"
                 "CREATE TRIGGER wi AFTER INSERT ON " + table + " BEGIN INSERT INTO writes VALUES (1); END;"
                 "CREATE TRIGGER wu AFTER UPDATE ON " + table + " BEGIN INSERT INTO writes VALUES (1); END;");
}

_SafeConfigInfo Config(const char* pwdChg, int32_t state) {
    _SafeConfigInfo c{};
    SetFieldText(c.AccountOutDate, "never");
    SetFieldText(c.LastPwdSetTime, "2024-01-01 08:00");
    SetFieldText(c.PwdOutDate, "2024-04-01");
    SetFieldText(c.PwdChg, pwdChg);
    c.PwdState = state;
    return c;
}

const char kPolicyColumns[] =
    "SELECT CheckLevel, PwdChgInterval, PwdMinLen, PwdHistoryNum, UseGuest FROM tlkHostSafePolicy";

class SafeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { fakes::ResetAll(); }
    void TearDown() override {
        EXPECT_EQ(fakes::collector::Outstanding(), 0);
        EXPECT_EQ(fakes::collector::InvalidDestroys(), 0);
    }
    std::string Db() const { return dir.File("HostResource.db"); }

    fakes::TempDir dir;
    fakes::TestEnv testEnv;
};

TEST_F(SafeMonitorTest, PolicyIsAddedOnceThenDeliversTwoListsEveryWorkingScan) {
    CHostSafeStrategy policy(Db().c_str(), testEnv.env);
    Recorder<_SafeStrategyInfo> listener;
    policy.RegisterNotify(&listener);
    ASSERT_EQ(policy.InitHostResDBTable(), 1);
    CountWrites(Db(), "tlkHostSafePolicy");

    _SafeStrategyInfo current{1, 42, 8, 5, 0};
    fakes::collector::SetSingleRecord(Getter::SafeStrategy, current);
    policy.CheckHostResChanged();
    EXPECT_EQ(listener.Shape(), (std::vector<std::string>{"0:1", "2:0"}));
    EXPECT_EQ(Rows(Db(), kPolicyColumns),
              std::vector<std::string>{"1|42|8|5|0"});

    // Period 6: the next working scan is the 7th call; unchanged, it still delivers both lists and writes nothing.
    listener.calls.clear();
    for (int call = 2; call <= 7; ++call) policy.CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::SafeStrategy), 2);
    EXPECT_EQ(listener.Shape(), (std::vector<std::string>{"0:0", "2:0"}));
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM writes"), std::vector<std::string>{"1"});

    listener.calls.clear();
    current.PwdHistoryNum = 24;
    fakes::collector::SetSingleRecord(Getter::SafeStrategy, current);
    for (int call = 8; call <= 13; ++call) policy.CheckHostResChanged();
    EXPECT_EQ(listener.Shape(), (std::vector<std::string>{"0:0", "2:1"}));
    EXPECT_EQ(listener.calls[1].records[0].PwdHistoryNum, 24);
    EXPECT_EQ(Rows(Db(), kPolicyColumns),
              std::vector<std::string>{"1|42|8|24|0"});

    // A failed collect reports and writes nothing.
    listener.calls.clear();
    fakes::collector::SetFailure(Getter::SafeStrategy, 1);
    for (int call = 14; call <= 19; ++call) policy.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM writes"), std::vector<std::string>{"2"});
}

TEST_F(SafeMonitorTest, ConfigIsComparedByteForByteAgainstTheStoredRowAfterARestart) {
    const char* kCreate = "CREATE TABLE tlkHostSafeConfig (ID INTEGER PRIMARY KEY, AccountOutDate TEXT, "
                          "LastPwdSetTime TEXT, PwdOutDate TEXT, PwdChg TEXT, PwdState TEXT)";
    {
        CHostSafeConfig config(Db().c_str(), testEnv.env);
        ASSERT_EQ(config.InitHostResDBTable(), 1);
        fakes::collector::SetSingleRecord(Getter::SafeConfig, Config("yes", 2));
        config.CheckHostResChanged();
    }
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name = 'tlkHostSafeConfig'"),
              std::vector<std::string>{kCreate});
    EXPECT_EQ(Rows(Db(), "SELECT AccountOutDate, LastPwdSetTime, PwdOutDate, PwdChg, PwdState, typeof(PwdState) "
                         "FROM tlkHostSafeConfig"),
              std::vector<std::string>{"never|2024-01-01 08:00|2024-04-01|yes|2|text"});

    _SafeConfigInfo afterTerminator = Config("yes", 2);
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
        Exec(Db(), "UPDATE tlkHostSafeConfig SET PwdChg = 'yes';");
        CHostSafeConfig restarted(Db().c_str(), testEnv.env);
        Recorder<_SafeConfigInfo> listener;
        restarted.RegisterNotify(&listener);
        ASSERT_EQ(restarted.InitHostResDBTable(), 1);
        ASSERT_EQ(restarted.Cache().size(), 1u);
        EXPECT_EQ(restarted.Cache()[0].PwdState, 2);
        fakes::collector::SetSingleRecord(Getter::SafeConfig, c.current);
        restarted.CheckHostResChanged();
        EXPECT_EQ(listener.Shape(), c.shape);
        EXPECT_EQ(Rows(Db(), "SELECT PwdChg, PwdState FROM tlkHostSafeConfig"),
                  std::vector<std::string>{std::string(c.storedPwdChg) + "|2"});
    }

    // A record handed out with a failing result is still released, and nothing happens.
    CHostSafeConfig config(Db().c_str(), testEnv.env);
    Recorder<_SafeConfigInfo> listener;
    config.RegisterNotify(&listener);
    ASSERT_EQ(config.InitHostResDBTable(), 1);
    std::vector<uint8_t> bytes(sizeof(_SafeConfigInfo), 0);
    fakes::collector::SetSingle(Getter::SafeConfig, 5, bytes);
    config.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
}

TEST_F(SafeMonitorTest, ResourceUsageKeepsItsTableAndItsScanDoesNothing) {
    {
        CHostResUsage usage(Db().c_str(), testEnv.env);
        Recorder<_SysResource> listener;
        usage.RegisterNotify(&listener);
        ASSERT_EQ(usage.InitHostResDBTable(), 1);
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
    Exec(Db(), "INSERT INTO tlkHostResource (memFree, diskFree, sysDiskFree, logicdisknum, cpuUsage) "
               "VALUES ('1G', '20G', '5G', '3', '50%');");
    CHostResUsage reloaded(Db().c_str(), testEnv.env);
    ASSERT_EQ(reloaded.InitHostResDBTable(), 1);
    ASSERT_EQ(reloaded.Cache().size(), 1u);
    EXPECT_STREQ(reloaded.Cache()[0].diskFree, "20G");
    EXPECT_STREQ(reloaded.Cache()[0].logicdisknum, "3");
    EXPECT_STREQ(reloaded.Cache()[0].cpuUsage, "");

    Exec(Db(), "ALTER TABLE tlkHostResource DROP COLUMN logicdisknum;");
    CHostResUsage broken(Db().c_str(), testEnv.env);
    EXPECT_EQ(broken.InitHostResDBTable(), 0);
    EXPECT_TRUE(testEnv.debug.Contains("CVN_HostResUsage_CHostResUsage::InitHostResDBTable failed:"));
}

}  // namespace
