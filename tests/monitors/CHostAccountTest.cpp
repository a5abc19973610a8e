// The account and group monitors on a real database file: write-as-you-go with
// the write deciding, the table migration, the expiry rule and the group's
// error record.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitors/CHostAccountGroup.h"
#include "monitors/CHostAccountInfo.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Exec;
using fakes::Rows;
using fakes::collector::Getter;
using hostres::SetFieldText;

const char kNeverGbk[] = "\xB4\xD3\xB2\xBB";  // "从不" in GBK
// The same word as kNeverGbk in the other encoding. The expiry test feeds both to the monitor to
// show that the comparison depends on the code page in use.
const char kNeverUtf8[] = "\xE4\xBB\x8E\xE4\xB8\x8D";

// Accounts and groups in one list of calls.
struct Recorder : IHostAccountInfoChangeNotify, IHostAccountGroupChangedNotify {
    // action and the keys of its records, e.g. "0:alice,bob"
    std::vector<std::string> calls;
    // Collects the account records of every call, so a test can look at field values that the key
    // strings in calls leave out. ScanAccounts empties it together with calls.
    std::vector<_HostAccountInfo> accounts;
    // Each callback becomes one string, so comparing calls checks both how the records were
    // batched and the order of the notifications. In the expected strings 0 stands for added, 1
    // for removed and 2 for changed.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostAccountInfo>& r) override {
        calls.push_back(fakes::CallKeys(action, r, &_HostAccountInfo::AccountName));
        accounts.insert(accounts.end(), r.begin(), r.end());
    }
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostGroupInfo>& r) override {
        calls.push_back(fakes::CallKeys(action, r, &_HostGroupInfo::Name));
    }
};

// Starts from a zeroed record, so Remark and LoginTime stay empty unless a test sets them. Two
// calls with the same arguments give equal records, which the "nothing changed" scans rely on.
_HostAccountInfo Account(const char* name, const char* expire = "2030-01-01", const char* fullName = "",
                         const char* status = "enabled") {
    _HostAccountInfo a{};
    SetFieldText(a.AccountName, name);
    SetFieldText(a.AccountType, "user");
    SetFieldText(a.AccountStatus, status);
    SetFieldText(a.FullName, fullName);
    SetFieldText(a.PwdExpire, expire);
    return a;
}

// The default description is the "d" that the group test later expects to find in the table, even
// after a scan has supplied another one.
_HostGroupInfo Group(const char* name, const char* accounts, const char* desc = "d") {
    _HostGroupInfo g{};
    SetFieldText(g.Name, name);
    SetFieldText(g.Desc, desc);
    SetFieldText(g.Accounts, accounts);
    SetFieldText(g.Attribute, "local");
    return g;
}

const std::u16string kVersionKey = u"Machine/AccountDBVersion";
// The layout before PwdExpire was added, with one row in it. The row shows whether a migration
// emptied the table or was rolled back.
const char kOldTable[] =
    "CREATE TABLE tlkHostAccountInfo (ID INTEGER PRIMARY KEY, AccountName TEXT, AccountType TEXT, AccountStatus "
    "TEXT, FullName TEXT, Remark TEXT, LoginTime TEXT);"
    "INSERT INTO tlkHostAccountInfo (AccountName, AccountType, AccountStatus) VALUES ('old', 'user', 'enabled');";
// The widened layout. Its row carries the same expiry as the default of Account(), so a later scan
// with Account("old") finds no change and reports the other account alone.
const char kCurrentTable[] =
    "CREATE TABLE tlkHostAccountInfo (ID INTEGER PRIMARY KEY,         AccountName TEXT, AccountType TEXT, "
    "AccountStatus TEXT, FullName TEXT, Remark TEXT, LoginTime TEXT, PwdExpire TEXT);"
    "INSERT INTO tlkHostAccountInfo (AccountName, AccountType, AccountStatus, PwdExpire) "
    "VALUES ('old', 'user', 'enabled', '2030-01-01');";

class AccountMonitorTest : public fakes::MonitorFixture<> {
protected:
    // The table is created or migrated during this call, so a test that needs an existing table or
    // version key must put it in place first. The monitor reports to the shared listener, which
    // therefore has to outlive it.
    std::unique_ptr<CHostAccountInfo> Accounts(fakes::TestEnv& env) {
        return StartMonitor<CHostAccountInfo>(listener, env);
    }
    // Clears the listener just before the check, so that afterwards calls holds the notifications
    // of this one scan. Whatever an earlier scan reported must be asserted before the next call.
    void ScanAccounts(CHostAccountInfo& monitor, const std::vector<_HostAccountInfo>& current) {
        fakes::collector::SetRecords(Getter::Account, current);
        listener.calls.clear();
        listener.accounts.clear();
        monitor.CheckHostResChanged();
    }

    Recorder listener;
};

TEST_F(AccountMonitorTest, MissingTableIsCreatedWithTheKeyAndFirstScanAddsEverything) {
    auto accounts = Accounts(testEnv);
    EXPECT_EQ(fakes::host::AppInfo(kVersionKey), u"1");
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name='tlkHostAccountInfo'"),
              std::vector<std::string>{"CREATE TABLE tlkHostAccountInfo (ID INTEGER PRIMARY KEY,         AccountName "
                                       "TEXT, AccountType TEXT, AccountStatus TEXT, FullName TEXT, Remark TEXT, "
                                       "LoginTime TEXT, PwdExpire TEXT)"});

    _HostAccountInfo quoted = Account("o'neil", "2030-01-01", "O'Neil");
    SetFieldText(quoted.Remark, "r");
    SetFieldText(quoted.LoginTime, "t");
    ScanAccounts(*accounts, {Account("alice"), quoted});
    EXPECT_EQ(listener.calls, std::vector<std::string>{"0:alice,o'neil"});
    EXPECT_EQ(
        Rows(Db(),
             "SELECT AccountName, AccountType, AccountStatus, FullName, Remark, LoginTime, PwdExpire "
             "FROM tlkHostAccountInfo ORDER BY ID"),
        (std::vector<std::string>{"alice|user|enabled||||2030-01-01", "o'neil|user|enabled|O'Neil|r|t|2030-01-01"}));

    ScanAccounts(*accounts, {Account("alice"), quoted});
    EXPECT_TRUE(listener.calls.empty());
}

TEST_F(AccountMonitorTest, TableMigrationFollowsTheVersionKey) {
    struct Case {
        const char* name;
        std::string setup;
        std::optional<std::u16string> key;
        std::vector<std::string> rowsAfterInit;
        std::optional<std::u16string> keyAfterInit;
        std::vector<std::string> firstScan;  // with the accounts "old" and "new"
    };
    const Case cases[] = {
        // An old table is emptied and widened; every account is new again.
        {"old table, no key", kOldTable, std::nullopt, {}, u"1", {"0:old,new"}},
        {"old table, key 0", kOldTable, u"0", {}, u"1", {"0:old,new"}},
        {"old table, key without digits", kOldTable, u"x1", {}, u"1", {"0:old,new"}},
        // A table already widened whose key was lost keeps its rows.
        {"current table, no key", kCurrentTable, std::nullopt, {"old"}, u"1", {"0:new"}},
        {"current table, key 1", kCurrentTable, u"1", {"old"}, u"1", {"0:new"}},
        // A failed migration is rolled back and the key not written: the next start tries again.
        {"migration fails",
         std::string(kOldTable) +
             "CREATE TRIGGER keep BEFORE DELETE ON tlkHostAccountInfo BEGIN SELECT RAISE(ABORT, 'kept'); END;",
         std::nullopt,
         {"old"},
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetAll();
        std::filesystem::remove(Db());
        Exec(Db(), c.setup);
        if (c.key) fakes::host::SetAppInfo(kVersionKey, *c.key);
        testEnv.debug.Clear();
        auto accounts = Accounts(testEnv);
        EXPECT_EQ(Rows(Db(), "SELECT AccountName FROM tlkHostAccountInfo"), c.rowsAfterInit);
        EXPECT_EQ(fakes::host::AppInfo(kVersionKey), c.keyAfterInit ? c.keyAfterInit : c.key);
        EXPECT_EQ(testEnv.debug.Contains("CVN_HostAccountInfo_CHostAccountInfo::InitHostResDBTable failed"),
                  !c.keyAfterInit.has_value());
        if (c.keyAfterInit) {
            EXPECT_EQ(Rows(Db(),
                           "SELECT count(*) FROM pragma_table_info('tlkHostAccountInfo') "
                           "WHERE name = 'PwdExpire'"),
                      std::vector<std::string>{"1"});
            ScanAccounts(*accounts, {Account("old"), Account("new")});
            EXPECT_EQ(listener.calls, c.firstScan);
        }
    }
}

TEST_F(AccountMonitorTest, FirstScanAfterRestartReportsTheFieldsThatAreNotRestored) {
    fakes::TestEnv gbk("GBK");
    // One account for each outcome: "plain" has nothing that gets lost, "named" has a full name,
    // and "never" has the expiry word in the code page of this environment.
    const std::vector<_HostAccountInfo> current = {Account("plain"), Account("named", "2030-01-01", "Named"),
                                                   Account("never", kNeverGbk)};
    {
        // Lives only inside this block, so the first monitor is closed before the second one opens
        // the same file.
        auto first = Accounts(gbk);
        ScanAccounts(*first, current);
        ASSERT_EQ(listener.calls, std::vector<std::string>{"0:plain,named,never"});
    }
    auto restarted = Accounts(gbk);
    ScanAccounts(*restarted, current);
    // The rows are loaded, so no account is new. "named" and "never" differ from what was restored
    // and come as changes, while the date of "plain" does not count as a difference.
    EXPECT_EQ(listener.calls, std::vector<std::string>{"2:named,never"});
    // The change just reported has refreshed the cache, so the difference shows up once per
    // restart and not on each scan.
    ScanAccounts(*restarted, current);
    EXPECT_TRUE(listener.calls.empty());
}

// A move from one date to another is ignored, as is a move from empty to a date. Only crossing
// between "never" and something else is a change: 2030-01-01 to 2031-06-30 is silent, 2030-01-01
// to "never" gives "2:a".
TEST_F(AccountMonitorTest, ExpiryCountsOnlyWhenItBecomesOrStopsBeingNever) {
    struct Case {
        const char* before;
        const char* after;
        bool reported;
    };
    const Case cases[] = {
        {"2030-01-01", "2031-06-30", false},
        {"2030-01-01", kNeverGbk, true},
        {kNeverGbk, "2030-01-01", true},
        {kNeverGbk, kNeverGbk, false},
        {"", "2030-01-01", false},
        // The UTF-8 bytes are not "never" in a GBK code page.
        {"2030-01-01", kNeverUtf8, false},
    };
    fakes::TestEnv gbk("GBK");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        fakes::ResetAll();
        std::filesystem::remove(Db());
        auto accounts = Accounts(gbk);
        // This scan adds the account with the old expiry. Its "0:a" is cleared by the second scan,
        // so the check below sees only the transition.
        ScanAccounts(*accounts, {Account("a", c.before)});
        ScanAccounts(*accounts, {Account("a", c.after)});
        EXPECT_EQ(listener.calls, c.reported ? std::vector<std::string>{"2:a"} : std::vector<std::string>{});
        // The table follows the report. An ignored move leaves the old value in the row, so after
        // 2030-01-01 to 2031-06-30 the row still says 2030-01-01.
        EXPECT_EQ(Rows(Db(), "SELECT PwdExpire FROM tlkHostAccountInfo"),
                  std::vector<std::string>{c.reported ? c.after : c.before});
    }

    // In a UTF-8 code page the UTF-8 bytes are "never".
    fakes::ResetAll();
    std::filesystem::remove(Db());
    auto accounts = Accounts(testEnv);
    ScanAccounts(*accounts, {Account("a", "2030-01-01")});
    ScanAccounts(*accounts, {Account("a", kNeverUtf8)});
    EXPECT_EQ(listener.calls, std::vector<std::string>{"2:a"});
}

TEST_F(AccountMonitorTest, FailedWritesKeepRecordsOutAndAreRetriedUntilReportedOnce) {
    auto accounts = Accounts(testEnv);
    ScanAccounts(*accounts, {Account("kept")});

    Exec(Db(),
         "CREATE TRIGGER no_insert BEFORE INSERT ON tlkHostAccountInfo BEGIN SELECT RAISE(ABORT, 'full'); END;"
         "CREATE TRIGGER no_delete BEFORE DELETE ON tlkHostAccountInfo BEGIN SELECT RAISE(ABORT, 'held'); END;");
    testEnv.debug.Clear();
    for (int scan = 0; scan < 2; ++scan) {
        ScanAccounts(*accounts, {Account("new")});
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_EQ(accounts->Cache().size(), 1u);
        EXPECT_STREQ(accounts->Cache()[0].AccountName, "kept");
    }
    EXPECT_EQ(testEnv.debug.Count("CVN_HostAccountInfo_CHostAccountInfo::AddUserInfoToDB failed:"), 2u);
    EXPECT_EQ(testEnv.debug.Count("CVN_HostAccountInfo_CHostAccountInfo::DelUserInfoFromDB failed:"), 2u);

    Exec(Db(), "DROP TRIGGER no_insert; DROP TRIGGER no_delete;");
    ScanAccounts(*accounts, {Account("new")});
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"0:new", "1:kept"}));
    ScanAccounts(*accounts, {Account("new")});
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(Rows(Db(), "SELECT AccountName FROM tlkHostAccountInfo"), std::vector<std::string>{"new"});

    // A row already gone from the table still lets its deletion through.
    Exec(Db(), "DELETE FROM tlkHostAccountInfo;");
    ScanAccounts(*accounts, {});
    EXPECT_EQ(listener.calls, std::vector<std::string>{"1:new"});
}

TEST_F(AccountMonitorTest, UpdateIsReportedWhateverItsWriteGivesAndSameNameRunsTheChangeTest) {
    auto accounts = Accounts(testEnv);
    // The second "a" is not a second account. It is compared with the one just added, and its
    // different status makes it a change, so the scan reports "0:a,b" and then "2:a" and leaves
    // two rows, with "a" disabled.
    ScanAccounts(*accounts, {Account("a"), Account("a", "2030-01-01", "", "disabled"), Account("b")});
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"0:a,b", "2:a"}));
    EXPECT_EQ(Rows(Db(), "SELECT AccountName, AccountStatus FROM tlkHostAccountInfo ORDER BY ID"),
              (std::vector<std::string>{"a|disabled", "b|enabled"}));

    // Unlike a refused insert or delete, a refused update does not hold back the notification.
    Exec(Db(), "CREATE TRIGGER no_update BEFORE UPDATE ON tlkHostAccountInfo BEGIN SELECT RAISE(ABORT, 'x'); END;");
    ScanAccounts(*accounts, {Account("a", "2030-01-01", "Full"), Account("b")});
    EXPECT_EQ(listener.calls, std::vector<std::string>{"2:a"});
    ASSERT_EQ(listener.accounts.size(), 1u);
    // The listener gets the new values, although the row could not be updated.
    EXPECT_STREQ(listener.accounts[0].FullName, "Full");
    // The cache took the change, so it is not seen again.
    ScanAccounts(*accounts, {Account("a", "2030-01-01", "Full"), Account("b")});
    EXPECT_TRUE(listener.calls.empty());
}

TEST_F(AccountMonitorTest, GroupsCompareOnlyTheirMembers) {
    // Built by hand, not through the fixture helper, so the listener has to be registered and the
    // table set up before the first scan.
    CHostAccountGroup groups(Db().c_str(), testEnv.env);
    groups.RegisterNotify(&listener);
    ASSERT_EQ(groups.InitHostResDBTable(), 1);
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name='tlkTerminalHostGroup'"),
              std::vector<std::string>{"CREATE TABLE tlkTerminalHostGroup (ID INTEGER PRIMARY KEY, Name TEXT, Desc "
                                       "TEXT, Accounts TEXT, Attribute TEXT)"});
    auto scan = [&](const std::vector<_HostGroupInfo>& current) {
        fakes::collector::SetRecords(Getter::Group, current);
        listener.calls.clear();
        groups.CheckHostResChanged();
    };
    scan({Group("Users", "alice"), Group("Admins", "root")});
    EXPECT_EQ(listener.calls, std::vector<std::string>{"0:Users,Admins"});

    // Only the description differs, so nothing is reported.
    scan({Group("Users", "alice", "new description"), Group("Admins", "root")});
    EXPECT_TRUE(listener.calls.empty());
    // "Admins" is missing from the list and the members of "Users" have grown, so the removal is
    // reported first and the change after it.
    scan({Group("Users", "alice;bob", "new description")});
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"1:Admins", "2:Users"}));
    // The update has written the members alone: the description stays "d" although the collector
    // supplied "new description".
    EXPECT_EQ(Rows(Db(), "SELECT Name, Desc, Accounts, Attribute FROM tlkTerminalHostGroup"),
              std::vector<std::string>{"Users|d|alice;bob|local"});

    // After a restart all four columns are back, so nothing is new.
    CHostAccountGroup restarted(Db().c_str(), testEnv.env);
    restarted.RegisterNotify(&listener);
    ASSERT_EQ(restarted.InitHostResDBTable(), 1);
    ASSERT_EQ(restarted.Cache().size(), 1u);
    EXPECT_STREQ(restarted.Cache()[0].Desc, "d");
    EXPECT_STREQ(restarted.Cache()[0].Attribute, "local");
}

TEST_F(AccountMonitorTest, FailedCollectChangesNothingAndTheGroupMonitorLogsRecord125) {
    auto accounts = Accounts(testEnv);
    ScanAccounts(*accounts, {Account("a")});
    CHostAccountGroup groups(Db().c_str(), testEnv.env);
    groups.RegisterNotify(&listener);
    ASSERT_EQ(groups.InitHostResDBTable(), 1);
    listener.calls.clear();
    fakes::log::Start();

    // The two monitors fail in different ways, the accounts by an error code and the groups by a
    // success that brings no list. Both must leave cache, table and listener alone.
    fakes::collector::SetFailure(Getter::Account, 1);
    fakes::collector::SetList(Getter::Group, 0, std::nullopt);  // success without a list is a failure too
    accounts->CheckHostResChanged();
    // Checked between the two calls, so the single record found afterwards can only come from the
    // group monitor.
    EXPECT_TRUE(fakes::log::Records().empty());
    groups.CheckHostResChanged();
    const std::vector<fakes::log::Record> logged = fakes::log::Records();

    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(accounts->Cache().size(), 1u);
    EXPECT_EQ(Rows(Db(), "SELECT AccountName FROM tlkHostAccountInfo"), std::vector<std::string>{"a"});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "125");
    // log4cxx hands the location's function text back split into class and method.
    EXPECT_EQ(logged[0].className, "CHostAccountGroup");
    EXPECT_EQ(logged[0].method, "CheckHostResChanged");
    EXPECT_EQ(logged[0].file, "HostAccountGroup");
    EXPECT_EQ(logged[0].line, 125);
}

}  // namespace
