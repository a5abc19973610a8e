/*
 * Checks how shadow entries, login.defs, PAM stacks and pwquality settings turn into the records
 * for account state and password policy. The first tests hand entries and text straight to the
 * parsers and record builders; those on SecurityTree write the sources into a file tree and run
 * the collectors over it. The current time is passed in, so the results do not depend on the day
 * of the run: PasswordState and BuildSafeConfigRecord take days since 1970, the collectors take
 * seconds. Day 19500 is 2023-05-23 and day 19700 is 2023-12-09.
 */
#include "collector/machine/SecuritySettings.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

// Fills only what the password state needs; tests that check the other dates set minDays and
// expireDay themselves.
ShadowEntry Entry(const char* password, std::optional<int64_t> lastChange, std::optional<int64_t> maxDays) {
    ShadowEntry e;
    e.name = "root";
    e.password = password;
    e.lastChange = lastChange;
    e.maxDays = maxDays;
    return e;
}

TEST(SafeConfig, PasswordStates) {
    struct Case {
        ShadowEntry entry;
        // 0 is a usable password, 1 an empty one, 2 locked by a leading "!", 3 no valid hash, 4
        // due for a change.
        int32_t state;
    };
    // A leading "!" decides before the rest is looked at, so "!*" is 2 and not 3. For the age,
    // 19500 + 30 = 19530 lies before day 19700 and gives 4, while 19690 + 30 = 19720 is still
    // ahead and gives 0.
    const Case cases[] = {
        {Entry("$6$salt$hash", 19500, 99999), 0},
        {Entry("abcdefghijklm", 19500, 99999), 0},  // a DES hash
        {Entry("", 19500, 99999), 1},
        {Entry("!$6$salt$hash", 19500, 99999), 2},
        {Entry("!*", 19500, 99999), 2},
        {Entry("*", 19500, 99999), 3},
        {Entry("x", 19500, 99999), 3},
        {Entry("$6$salt$hash", 0, 99999), 4},   // to be changed at the next login
        {Entry("$6$salt$hash", 19500, 30), 4},  // older than its maximum age
        {Entry("$6$salt$hash", 19690, 30), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PasswordState(c.entry, 19700), c.state) << c.entry.password;
}

TEST(SafeConfig, DatesOfTheAdministrativeAccount) {
    _SafeConfigInfo r;
    ShadowEntry never = Entry("$6$salt$hash", 19500, 99999);
    never.minDays = 0;
    BuildSafeConfigRecord(never, 19700, r);
    // "从不" means never: no expiry day is set for the account, and a maximum age of 99999 days
    // counts as no limit.
    EXPECT_EQ(Text(r.AccountOutDate), "从不");
    EXPECT_EQ(Text(r.LastPwdSetTime), "2023-05-23");
    EXPECT_EQ(Text(r.PwdOutDate), "从不");
    EXPECT_EQ(Text(r.PwdChg), "2023-05-23");
    EXPECT_EQ(r.PwdState, 0);

    ShadowEntry aging = Entry("$6$salt$hash", 19500, 500);
    aging.minDays = 7;
    aging.expireDay = 20000;
    BuildSafeConfigRecord(aging, 19700, r);
    // Day 20000 is 2024-10-04, reached both by the account's expiry day and by 19500 + 500 for the
    // password. The earliest change is 19500 + 7, a week after it was set.
    EXPECT_EQ(Text(r.AccountOutDate), "2024-10-04");
    EXPECT_EQ(Text(r.PwdOutDate), "2024-10-04");
    EXPECT_EQ(Text(r.PwdChg), "2023-05-30");

    BuildSafeConfigRecord(Entry("$6$salt$hash", 0, 90), 19700, r);
    // A last change of 0 is a forced change and not the date 1970-01-01, so the date is empty and
    // the password reads "已过期" (expired). The record is reused, so the builder must also clear the
    // earlier date.
    EXPECT_EQ(Text(r.LastPwdSetTime), "");
    EXPECT_EQ(Text(r.PwdOutDate), "已过期");
    EXPECT_EQ(r.PwdState, 4);
}

TEST(Pam, ModulesIncludesAndBracketedControls) {
    const std::vector<PamModule> m = ParsePamFile(Fixture("common-password") +
                                                  "-password optional pam_gnome_keyring.so\n"
                                                  "password include system-auth\nauth\n");
    // Four entries come from the fixture and two from the added lines; the lone "auth" names no
    // module and is dropped.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].module, "pam_pwquality.so");
    EXPECT_EQ(m[0].args.at("minlen"), "12");
    EXPECT_EQ(m[1].module, "pam_unix.so");  // after "[success=1 default=ignore]"
    // An argument without "=" is kept as a key, so its presence is what can be asked for.
    EXPECT_EQ(m[1].args.count("obscure"), 1u);
    EXPECT_EQ(m[1].args.at("remember"), "5");
    EXPECT_EQ(m[3].type, "@include");
    EXPECT_EQ(m[3].module, "common-extra");
    EXPECT_EQ(m[4].type, "password");  // "-password": optional module
    EXPECT_EQ(m[4].module, "pam_gnome_keyring.so");
    // An "include" control is turned into the same entry as an "@include" line, so one path can
    // follow both.
    EXPECT_EQ(m[5].type, "@include");
    EXPECT_EQ(m[5].module, "system-auth");
}

TEST(SafeStrategy, PolicyFromPamAndLoginDefs) {
    struct Case {
        const char* stack;
        std::map<std::string, std::string> pwquality;
        _SafeStrategyInfo expected;
    };
    // Expected values are check level, change interval, minimum length and history, then a last
    // field that is 0 throughout. A module's own argument beats pwquality settings (12 over 14),
    // and without either each module has its default: 6 for pam_unix, 8 for pam_pwquality, 9 for
    // pam_cracklib. pam_pwhistory without remember= counts as 10 and wins over pam_unix's 3.
    const Case cases[] = {
        {"", {}, {0, 90, 10, 0, 0}},  // only login.defs
        {"password required pam_unix.so obscure\n", {}, {1, 90, 6, 0, 0}},
        {"password required pam_unix.so minlen=9 remember=4\n", {}, {0, 90, 9, 4, 0}},
        {"password requisite pam_pwquality.so\n", {{"minlen", "14"}}, {2, 90, 14, 0, 0}},
        {"password requisite pam_pwquality.so minlen=12\n", {{"minlen", "14"}}, {2, 90, 12, 0, 0}},
        {"password requisite pam_pwquality.so\n", {}, {2, 90, 8, 0, 0}},
        {"password requisite pam_cracklib.so\n", {}, {2, 90, 9, 0, 0}},
        {"password required pam_pwhistory.so\npassword required pam_unix.so remember=3\n", {}, {0, 90, 6, 10, 0}},
    };
    for (const Case& c : cases) {
        PolicyFacts f;
        f.loginDefs = ParseLoginDefs(Fixture("login.defs"));
        f.passwordStack = ParsePamFile(c.stack);
        f.pwquality = c.pwquality;
        _SafeStrategyInfo r;
        BuildSafeStrategyRecord(f, r);
        // Compares the whole record, so a wrong value in the last field, which the message does
        // not print, fails too.
        EXPECT_EQ(std::memcmp(&r, &c.expected, sizeof r), 0)
            << c.stack << " -> " << r.CheckLevel << " " << r.PwdChgInterval << " " << r.PwdMinLen << " "
            << r.PwdHistoryNum;
    }
    PolicyFacts none;
    _SafeStrategyInfo r;
    BuildSafeStrategyRecord(none, r);
    EXPECT_EQ(r.PwdChgInterval, 99999);  // login.defs' own default
    EXPECT_EQ(r.PwdMinLen, 0);
}

class SecurityTree : public ::testing::Test {
protected:
    inventory_test::Tree tree_;
};

TEST_F(SecurityTree, StrategyFollowsIncludesAndDropIns) {
    tree_.Write("/etc/login.defs", Fixture("login.defs"));
    // The file includes itself, so following includes must end on a cycle. It sets no history of
    // its own; the 7 expected below shows that common-extra was read.
    tree_.Write("/etc/pam.d/common-password",
                "password requisite pam_pwquality.so retry=3\n@include common-extra\n@include common-password\n");
    tree_.Write("/etc/pam.d/common-extra", Fixture("common-extra"));
    tree_.Write("/etc/security/pwquality.conf", Fixture("pwquality.conf"));
    tree_.Write("/etc/security/pwquality.conf.d/50-local.conf", "minlen = 16\n");
    tree_.Write("/etc/security/pwquality.conf.d/README", "minlen = 99\n");  // not a .conf file
    tree_.Write("/etc/passwd", Fixture("passwd"));
    tree_.Write("/etc/shadow", Fixture("shadow"));
    _SafeStrategyInfo r;
    ASSERT_TRUE(CollectSafeStrategyFrom(tree_.fs(), 19700 * 86400, r));
    EXPECT_EQ(r.CheckLevel, 2);
    EXPECT_EQ(r.PwdChgInterval, 90);
    // The drop-in's 16 is applied over pwquality.conf.
    EXPECT_EQ(r.PwdMinLen, 16);
    EXPECT_EQ(r.PwdHistoryNum, 7);
    EXPECT_EQ(r.UseGuest, 1);

    tree_.Write("/etc/shadow", "guest:!$6$x:19600:0:99999:7:::\n");
    ASSERT_TRUE(CollectSafeStrategyFrom(tree_.fs(), 19700 * 86400, r));
    EXPECT_EQ(r.UseGuest, 0);  // locked
}

TEST_F(SecurityTree, MissingSourcesFailTheirGetters) {
    _SafeStrategyInfo strategy;
    _SafeConfigInfo config;
    EXPECT_FALSE(CollectSafeStrategyFrom(tree_.fs(), 0, strategy));
    EXPECT_FALSE(CollectSafeConfigFrom(tree_.fs(), 0, config));
    // A readable shadow file is not enough: without an entry for root there is no account to
    // report.
    tree_.Write("/etc/shadow", "daemon:*:19500:0:99999:7:::\n");
    EXPECT_FALSE(CollectSafeConfigFrom(tree_.fs(), 0, config));  // no root entry
    tree_.Write("/etc/shadow", Fixture("shadow"));
    ASSERT_TRUE(CollectSafeConfigFrom(tree_.fs(), 19700 * 86400, config));
    EXPECT_EQ(Text(config.LastPwdSetTime), "2023-05-23");
    EXPECT_EQ(config.PwdState, 0);
    // A stack in this file is enough for the strategy even though the tree has no login.defs; the
    // length of 6 is pam_unix's default.
    tree_.Write("/etc/pam.d/passwd", "password required pam_unix.so\n");
    EXPECT_TRUE(CollectSafeStrategyFrom(tree_.fs(), 0, strategy));
    EXPECT_EQ(strategy.PwdMinLen, 6);
}

}  // namespace
