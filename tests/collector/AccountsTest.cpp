#include "collector/machine/Accounts.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "collector/logs/WtmpEvents.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(AccountFiles, PasswdKeepsTheFirstEntryOfAName) {
    const std::vector<PasswdEntry> users = ParsePasswd(Fixture("passwd"));
    std::vector<std::string> names;
    for (const PasswdEntry& u : users) names.push_back(u.name);
    // NIS lines, a bad uid, too few fields and the second "alice" are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"root", "daemon", "alice", "bob", "carol", "dave", "guest", "nobody"}));
    EXPECT_EQ(users[2].uid, 1000u);
    // The parser keeps this field raw, commas included. The record step splits it later, giving
    // "Alice Liu" as the full name and "Room 12, 555-1234" as the remark.
    EXPECT_EQ(users[2].gecos, "Alice Liu,Room 12,555-1234,,");
    EXPECT_EQ(users[1].shell, "/usr/sbin/nologin");
}

// An empty field and a zero must stay apart: bob's empty maximum age becomes nullopt, while a last
// change of 0 is kept as a value, because PasswordExpiry reads it as expired and a missing one as
// never.
TEST(AccountFiles, ShadowDaysAndEmptyFields) {
    const std::vector<ShadowEntry> shadow = ParseShadow(Fixture("shadow"));
    ASSERT_EQ(shadow.size(), 7u);
    EXPECT_EQ(shadow[0].lastChange, 19500);
    EXPECT_EQ(shadow[0].maxDays, 99999);
    EXPECT_EQ(shadow[3].name, "bob");
    EXPECT_EQ(shadow[3].maxDays, std::nullopt);
    EXPECT_EQ(shadow[5].lastChange, 0);
    EXPECT_EQ(shadow[5].expireDay, 19000);
    // Lines with too few fields give no entry at all rather than a half-filled one.
    EXPECT_TRUE(ParseShadow("x:y\nshort:1:2\n").empty());
}

TEST(AccountFiles, GroupsWithTheirMembers) {
    const std::vector<GroupEntry> groups = ParseGroup(Fixture("group"));
    ASSERT_EQ(groups.size(), 6u);  // "nogid" has no id, the second "root" repeats a name
    EXPECT_EQ(groups[2].name, "sudo");
    EXPECT_EQ(groups[2].gid, 27u);
    EXPECT_EQ(groups[2].members, (std::vector<std::string>{"alice", "bob"}));
    // Members stay in file order here; BuildGroupRecords is what sorts them.
    EXPECT_EQ(groups[3].members, (std::vector<std::string>{"dave", "carol", "alice"}));
    EXPECT_TRUE(groups[0].members.empty());
}

// A value that is not a number, a key without a value and an absent key all give nullopt, so
// callers need one fallback for the three. A negative number remains a value.
TEST(AccountFiles, LoginDefsAndLastlog) {
    const auto defs = ParseLoginDefs(Fixture("login.defs") + "NEGATIVE -1\nBAD abc\nLONELY\n");
    EXPECT_EQ(LoginDefsNumber(defs, "PASS_MAX_DAYS"), 90);
    EXPECT_EQ(LoginDefsNumber(defs, "UID_MIN"), 1000);
    EXPECT_EQ(LoginDefsNumber(defs, "NEGATIVE"), -1);
    EXPECT_EQ(LoginDefsNumber(defs, "BAD"), std::nullopt);
    EXPECT_EQ(LoginDefsNumber(defs, "LONELY"), std::nullopt);
    EXPECT_EQ(LoginDefsNumber(defs, "MISSING"), std::nullopt);

    std::string record(kLastlogRecordSize, '\0');
    const int32_t when = 1700000000;
    std::memcpy(record.data(), &when, sizeof when);
    EXPECT_EQ(ParseLastlogTime(record), 1700000000);
    EXPECT_EQ(ParseLastlogTime(std::string(kLastlogRecordSize, '\0')), std::nullopt);  // never logged in
    // The four time bytes are present in these 100 bytes, but a record shorter than
    // kLastlogRecordSize is refused as a whole.
    EXPECT_EQ(ParseLastlogTime(record.substr(0, 100)), std::nullopt);
}

TEST(AccountStates, PasswordExpiry) {
    struct Case {
        std::optional<int64_t> lastChange, maxDays;
        const char* text;
    };
    const Case cases[] = {
        {19600, 99999, "从不"}, {19600, std::nullopt, "从不"}, {std::nullopt, 90, "从不"},
        {0, 90, "已过期"},      {19600, 90, "2023-11-29"},
    };
    for (const Case& c : cases) {
        ShadowEntry e;
        e.lastChange = c.lastChange;
        e.maxDays = c.maxDays;
        EXPECT_EQ(PasswordExpiry(e), c.text);
    }
}

TEST(AccountStates, WhyAnAccountCannotLogIn) {
    const PasswdEntry bash{"u", "x", "", "/home/u", "/bin/bash", 1000, 1000};
    const PasswdEntry nologin{"u", "x", "", "/", "/usr/sbin/nologin", 1000, 1000};
    // The entries below are copies of this one with a single field changed, so a different status
    // can only come from that field.
    ShadowEntry usable{"u", "$6$salt$hash", 19600, 0, 99999, 7, {}, {}};
    ShadowEntry locked = usable;
    // A "!" before an intact hash reads as locked (已锁定), whereas a bare "*", which no password can
    // match, reads as disabled (已禁用).
    locked.password = "!$6$salt$hash";
    ShadowEntry star = usable;
    star.password = "*";
    ShadowEntry expired = usable;
    expired.expireDay = 19700;
    EXPECT_EQ(AccountStatus(bash, &usable, 19700), "正常");
    EXPECT_EQ(AccountStatus(bash, &locked, 19700), "已锁定");
    EXPECT_EQ(AccountStatus(bash, &star, 19700), "已禁用");
    EXPECT_EQ(AccountStatus(nologin, &usable, 19700), "已禁用");
    EXPECT_EQ(AccountStatus(bash, &expired, 19700), "已过期");  // on the day itself
    EXPECT_EQ(AccountStatus(bash, &expired, 19699), "正常");
    EXPECT_EQ(AccountStatus(bash, nullptr, 19700), "正常");  // shadow not readable
}

class AccountRecords : public inventory_test::UtcTest {
protected:
    // Builds the facts anew on each call, so a test can change its copy, as the one without shadow
    // does. Day 19700 is 2023-12-09.
    AccountFacts Facts() {
        AccountFacts f;
        f.users = ParsePasswd(Fixture("passwd"));
        f.shadow = ParseShadow(Fixture("shadow"));
        f.groups = ParseGroup(Fixture("group"));
        f.lastLogin["alice"] = 1700000000;
        f.today = 19700;
        return f;
    }
};

TEST_F(AccountRecords, FieldsOfEveryAccount) {
    const std::vector<_HostAccountInfo> r = BuildAccountRecords(Facts());
    ASSERT_EQ(r.size(), 8u);
    struct Expected {
        const char *name, *type, *status, *fullName, *remark, *login, *expiry;
    };
    // alice and bob, the members of sudo, are administrators (管理员) like root. Account and password
    // state are judged apart: alice's password ran out ten days before day 19700, yet her status
    // is normal (正常), while dave's account expiry day 19000 has passed. Without a shadow entry the
    // expiry is left empty, not "never".
    const Expected expected[] = {
        {"root", "管理员", "正常", "root", "", "", "从不"},
        {"daemon", "系统账户", "已禁用", "daemon", "", "", "从不"},
        {"alice", "管理员", "正常", "Alice Liu", "Room 12, 555-1234", "2023-11-14 22:13:20", "2023-11-29"},
        {"bob", "管理员", "已锁定", "Bob", "", "", "从不"},
        {"carol", "普通用户", "正常", "", "", "", "从不"},
        {"dave", "普通用户", "已过期", "Dave", "", "", "已过期"},
        {"guest", "普通用户", "正常", "Guest", "", "", "从不"},
        {"nobody", "系统账户", "已禁用", "nobody", "", "", ""},  // no shadow entry
    };
    // The loop runs over the records but also indexes expected, so the ASSERT_EQ on 8 above has to
    // stop the test before a longer result reads past the table.
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(Text(r[i].AccountName), expected[i].name);
        EXPECT_EQ(Text(r[i].AccountType), expected[i].type);
        EXPECT_EQ(Text(r[i].AccountStatus), expected[i].status);
        EXPECT_EQ(Text(r[i].FullName), expected[i].fullName);
        EXPECT_EQ(Text(r[i].Remark), expected[i].remark);
        EXPECT_EQ(Text(r[i].LoginTime), expected[i].login);
        EXPECT_EQ(Text(r[i].PwdExpire), expected[i].expiry);
    }
}

TEST_F(AccountRecords, WithoutShadowThePasswordStateIsLeftOut) {
    AccountFacts f = Facts();
    f.shadow.reset();
    const std::vector<_HostAccountInfo> r = BuildAccountRecords(f);
    EXPECT_EQ(Text(r[0].AccountStatus), "正常");
    for (const _HostAccountInfo& a : r) EXPECT_EQ(Text(a.PwdExpire), "");
}

TEST_F(AccountRecords, NeverIsWrittenInTheAnsiCodePage) {
    // Set before the records are built and restored at the end of the test. The expected bytes are
    // the same word root has in FieldsOfEveryAccount, two bytes for each character in GBK.
    inventory_test::ScopedEnv gbk("CVN_ANSI_CODEPAGE", "GBK");
    const std::vector<_HostAccountInfo> r = BuildAccountRecords(Facts());
    EXPECT_EQ(Text(r[0].PwdExpire), "\xB4\xD3\xB2\xBB");
}

TEST_F(AccountRecords, GroupMembersSortedAndWhole) {
    AccountFacts f = Facts();
    const std::vector<_HostGroupInfo> g = BuildGroupRecords(f);
    ASSERT_EQ(g.size(), 6u);
    EXPECT_EQ(Text(g[0].Name), "root");
    EXPECT_EQ(Text(g[0].Accounts), "root");  // its primary member
    EXPECT_EQ(Text(g[0].Desc), "系统组");
    EXPECT_EQ(Text(g[0].Attribute), "GID 0");
    EXPECT_EQ(Text(g[2].Accounts), "alice,bob");
    // The file lists dave, carol, alice; the record has them in sorted order.
    EXPECT_EQ(Text(g[3].Accounts), "alice,carol,dave");
    EXPECT_EQ(Text(g[4].Name), "alice");
    EXPECT_EQ(Text(g[4].Desc), "用户组");

    GroupEntry big{"big", 5000, {}};
    // With its comma each name takes 9 bytes. 113 names need 113 * 9 - 1 = 1016 bytes and a 114th
    // would make 1025, over the limit of 1023, so the list ends after user1112 instead of in the
    // middle of a name.
    for (int i = 0; i < 300; ++i) big.members.push_back("user" + std::to_string(1000 + i));  // 8 bytes each
    f.groups = {big};
    const std::vector<_HostGroupInfo> cut = BuildGroupRecords(f);
    const std::string accounts = Text(cut[0].Accounts);
    EXPECT_LE(accounts.size(), 1023u);
    EXPECT_EQ(accounts.size(), 113u * 9 - 1);  // 113 whole names and their commas
    EXPECT_EQ(accounts.substr(accounts.size() - 8), "user1112");
}

// Lays out one wtmp record by hand: type at offset 0, user at 44, seconds at 340, zeros elsewhere.
// The offsets must agree with those the collector reads. A user name over 32 bytes is cut to fit
// its field and then has no terminator.
std::string Utmp(int16_t type, const std::string& user, int32_t seconds) {
    std::string r(kUtmpRecordSize, '\0');
    std::memcpy(r.data(), &type, sizeof type);
    std::memcpy(r.data() + 44, user.data(), std::min<size_t>(user.size(), 32));
    std::memcpy(r.data() + 340, &seconds, sizeof seconds);
    return r;
}

class AccountTree : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(AccountTree, LastLoginFromLastlogAndWtmp) {
    tree_.Write("/etc/passwd", Fixture("passwd"));
    tree_.Write("/etc/shadow", Fixture("shadow"));
    tree_.Write("/etc/group", Fixture("group"));
    tree_.Write("/etc/login.defs", "UID_MIN 1001\n");
    // lastlog is indexed by uid: a sparse file with alice's record at 1000 * 292.
    tree_.Write("/var/log/lastlog", "");
    {
        const int fd = open(tree_.Path("/var/log/lastlog").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const int32_t when = 1700000000;
        ASSERT_EQ(pwrite(fd, &when, sizeof when, 1000 * kLastlogRecordSize), static_cast<ssize_t>(sizeof when));
        ASSERT_EQ(ftruncate(fd, 1010 * kLastlogRecordSize), 0);
        close(fd);
    }
    tree_.Write("/var/log/wtmp", Utmp(kUtmpUserProcess, "bob", 1710000000) +
                                     Utmp(kUtmpUserProcess, "alice", 1600000000) +
                                     Utmp(kUtmpBootTime, "reboot", 1710000100));
    std::vector<_HostAccountInfo> out;
    ASSERT_TRUE(CollectAccountsFrom(tree_.fs(), 19700 * 86400, out));
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(Text(out[2].LoginTime), "2023-11-14 22:13:20");  // lastlog is later than wtmp
    EXPECT_EQ(Text(out[3].LoginTime), "2024-03-09 16:00:00");
    EXPECT_EQ(Text(out[2].AccountType), "管理员");
    EXPECT_EQ(Text(out[4].AccountType), "普通用户");
    EXPECT_EQ(Text(out[0].AccountStatus), "正常");

    std::vector<_HostGroupInfo> groups;
    ASSERT_TRUE(CollectGroupsFrom(tree_.fs(), groups));
    EXPECT_EQ(groups.size(), 6u);
}

TEST_F(AccountTree, MissingFilesFailTheirGetters) {
    std::vector<_HostAccountInfo> accounts;
    std::vector<_HostGroupInfo> groups;
    EXPECT_FALSE(CollectAccountsFrom(tree_.fs(), 0, accounts));
    EXPECT_FALSE(CollectGroupsFrom(tree_.fs(), groups));
    tree_.Write("/etc/passwd", Fixture("passwd"));
    // /etc/group and /etc/login.defs are absent as well: passwd is the one file the account list
    // cannot do without.
    EXPECT_TRUE(CollectAccountsFrom(tree_.fs(), 0, accounts));  // no shadow, lastlog, wtmp
    EXPECT_EQ(Text(accounts[0].PwdExpire), "");
    EXPECT_FALSE(CollectGroupsFrom(tree_.fs(), groups));
}

}  // namespace
