// Scheduled jobs: cron tables, run-parts directories and systemd timers.
#include <gtest/gtest.h>

#include "collector/startup/CronJobs.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Joins the three fields of an entry into one string, so that a single comparison checks the
// count, the order and the fields at once. An entry without a user shows as an empty middle part,
// as in "@daily |  | /home/alice/bin/cleanup".
std::vector<std::string> Describe(const std::vector<cron::CronEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.schedule + " | " + e.user + " | " + e.command);
    return out;
}

TEST(Crontab, SystemTableEntriesWithTheirUser) {
    EXPECT_EQ(Describe(cron::ParseCrontab(Fixture("cron/crontab"), true)),
              (std::vector<std::string>{
                  "17 * * * * | root | cd / && run-parts --report /etc/cron.hourly",
                  "25 6 * * * | root | test -x /usr/sbin/anacron || { cd / && run-parts --report /etc/cron.daily; }",
                  "47 6 * * 7 | root | test -x /usr/sbin/anacron || { cd / && run-parts --report /etc/cron.weekly; }",
                  "@reboot | root | /usr/local/bin/on-boot.sh",
                  "*/5 * * jan-mar mon-fri | root | /usr/bin/python3 /opt/tool/run.py --quiet",
              }));
}

TEST(Crontab, UserTableEntriesHaveNoUserField) {
    // The false flag says that the table has no user column: what follows the five time fields, or
    // a word such as @daily, is already the command. Read as a system table, "backup.sh" would be
    // taken for the user.
    EXPECT_EQ(Describe(cron::ParseCrontab(Fixture("cron/alice"), false)),
              (std::vector<std::string>{"0 1 * * * |  | backup.sh --full", "@daily |  | /home/alice/bin/cleanup"}));
}

TEST(Crontab, TruncatedAndMalformedLines) {
    EXPECT_EQ(Describe(cron::ParseCrontab(Fixture("cron/truncated"), true)),
              (std::vector<std::string>{"0 1 * * * | root | /usr/bin/ok", "5 4 * * * | root | /usr/bin/cut-off-mid"}));
    // The lines are read as system tables, so "* * * * * root" spends its sixth field on the user
    // and leaves no command. The last case has no newline at its end and still counts as an entry.
    const std::pair<const char*, size_t> cases[] = {
        {"", 0},
        {"* * * *", 0},               // too few fields
        {"* * * * * root", 0},        // a user but no command
        {"61x * * * * root cmd", 0},  // not a time field
        {"@reboot", 0},
        {"  # indented comment", 0},
        {"A_B=1", 0},
        {"0 0 1 1 * root /bin/x", 1},
    };
    for (const auto& [line, count] : cases) EXPECT_EQ(cron::ParseCrontab(line, true).size(), count) << line;
    const std::string text = Fixture("cron/crontab");
    // Cuts the table at each third length, starting with nothing at all. The results are dropped:
    // the loop only shows that the parser gets through a table ending within a field. The view has
    // no terminator at its cut, so the parser must keep to the view's size.
    for (size_t n = 0; n <= text.size(); n += 3) cron::ParseCrontab(std::string_view(text).substr(0, n), true);
}

TEST(Crontab, ProgramOfACommand) {
    // The expected program is the one a job is there to run: a leading "cd" or "test" guard, an
    // assignment such as SERVICE_MODE=1 and the quotes around a path are passed over, and of a
    // pipe the first command counts. With "cd /" alone there is nothing behind the guard, so "cd"
    // itself is the answer.
    const std::pair<const char*, const char*> cases[] = {
        {"cd / && run-parts --report /etc/cron.hourly", "run-parts"},
        {"test -x /usr/sbin/anacron || { cd / && run-parts --report /etc/cron.daily; }", "run-parts"},
        {"test -e /run/systemd/system || SERVICE_MODE=1 /usr/lib/e2fsprogs/e2scrub_all_cron",
         "/usr/lib/e2fsprogs/e2scrub_all_cron"},
        {"if [ -x /usr/bin/x ]; then /usr/bin/x --now; fi", "/usr/bin/x"},
        {"\"/opt/my tool/run\" | logger", "/opt/my tool/run"},
        {"/usr/bin/python3 /opt/tool/run.py", "/usr/bin/python3"},
        {"cd /", "cd"},
    };
    for (const auto& [command, program] : cases) EXPECT_EQ(cron::CronProgram(command), program) << command;
}

// Letters, digits, "_" and "-" pass here, while a dot or a tilde anywhere in the name refuses it.
// That keeps placeholders, files left by dpkg and editor backups from being listed as jobs.
TEST(Crontab, RunPartsNames) {
    EXPECT_TRUE(cron::IsRunPartsName("e2scrub_all"));
    EXPECT_TRUE(cron::IsRunPartsName("man-db"));
    EXPECT_FALSE(cron::IsRunPartsName(".placeholder"));
    EXPECT_FALSE(cron::IsRunPartsName("php.dpkg-dist"));
    EXPECT_FALSE(cron::IsRunPartsName("backup~"));
}

// A machine that has each kind of job source, with files beside them that must not become jobs:
// the two .placeholder files and old.dpkg-old, which holds a well-formed entry and is refused for
// its name alone.
class CronMachine : public ::testing::Test {
protected:
    // The empty /bin/run-parts lets the bare "run-parts" of the crontab be reported with a full
    // path; backup.sh has no such file and keeps its bare name. The two timers are enabled through
    // links, one with an absolute target that is meant within the tree's root, one with a relative
    // target. The dpkg files make e2fsprogs the owner of one cron table, from which its jobs get
    // their company.
    void SetUp() override {
        tree.WriteFixture("/etc/crontab", "cron/crontab")
            .WriteFixture("/etc/cron.d/e2scrub_all", "cron/e2scrub_all")
            .Write("/etc/cron.d/.placeholder", "# keeps the directory\n")
            .Write("/etc/cron.d/old.dpkg-old", "* * * * * root /usr/bin/ignored\n")
            .WriteFixture("/var/spool/cron/crontabs/alice", "cron/alice")
            .Write("/etc/cron.daily/logrotate", "#!/bin/sh\n")
            .Write("/etc/cron.daily/.placeholder", "")
            .Write("/bin/run-parts", "")
            .Write("/usr/bin/backup-tool", "")
            .WriteFixture("/lib/systemd/system/apt-daily.timer", "systemd/apt-daily.timer")
            .WriteFixture("/lib/systemd/system/apt-daily.service", "systemd/apt-daily.service")
            .WriteFixture("/lib/systemd/system/backup.timer", "systemd/backup.timer")
            .WriteFixture("/lib/systemd/system/nightly-backup.service", "systemd/nightly-backup.service")
            .Link("/etc/systemd/system/timers.target.wants/apt-daily.timer", "/lib/systemd/system/apt-daily.timer")
            .Link("/lib/systemd/system/timers.target.wants/backup.timer", "../backup.timer")
            .Write("/var/lib/dpkg/status",
                   "Package: e2fsprogs\nStatus: install ok installed\nMaintainer: Theodore Y. Ts'o <tytso@mit.edu>\n")
            .Write("/var/lib/dpkg/info/e2fsprogs.list", "/etc/cron.d/e2scrub_all\n");
    }
    std::vector<std::string> Items() {
        std::vector<_JobInfo> list;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one.
        EXPECT_TRUE(cron::CollectJobsFrom(tree.fs(), list));
        std::vector<std::string> out;
        for (const auto& r : list) {
            out.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Path)) +
                          " | " + std::string(hostres::FieldText(r.Company)));
        }
        return out;
    }
    ConfigTree tree;
};

TEST_F(CronMachine, TablesScriptsAndTimers) {
    EXPECT_EQ(Items(),
              (std::vector<std::string>{
                  "/etc/cron.d/e2scrub_all: 10 3 * * * root test -e /run/systemd/system || SERVICE_MODE=1 "
                  "/sbin/e2scrub_all -A -r | /sbin/e2scrub_all | Theodore Y. Ts'o",
                  "/etc/cron.d/e2scrub_all: 30 3 * * 0 root test -e /run/systemd/system || SERVICE_MODE=1 "
                  "/usr/lib/x86_64-linux-gnu/e2fsprogs/e2scrub_all_cron | "
                  "/usr/lib/x86_64-linux-gnu/e2fsprogs/e2scrub_all_cron | Theodore Y. Ts'o",
                  "/etc/cron.daily/logrotate | /etc/cron.daily/logrotate | ",
                  "/etc/crontab: */5 * * jan-mar mon-fri root /usr/bin/python3 /opt/tool/run.py --quiet | "
                  "/usr/bin/python3 | ",
                  "/etc/crontab: 17 * * * * root cd / && run-parts --report /etc/cron.hourly | /bin/run-parts | ",
                  "/etc/crontab: 25 6 * * * root test -x /usr/sbin/anacron || { cd / && run-parts --report "
                  "/etc/cron.daily; } | /bin/run-parts | ",
                  "/etc/crontab: 47 6 * * 7 root test -x /usr/sbin/anacron || { cd / && run-parts --report "
                  "/etc/cron.weekly; } | /bin/run-parts | ",
                  "/etc/crontab: @reboot root /usr/local/bin/on-boot.sh | /usr/local/bin/on-boot.sh | ",
                  "/var/spool/cron/crontabs/alice: 0 1 * * * backup.sh --full | backup.sh | ",
                  "/var/spool/cron/crontabs/alice: @daily /home/alice/bin/cleanup | /home/alice/bin/cleanup | ",
                  "apt-daily.timer | /usr/lib/apt/apt.systemd.daily | ",
                  "backup.timer | /usr/bin/backup-tool | ",
              }));
}

TEST_F(CronMachine, AddedEntriesAreNewJobsAndChangeNoOther) {
    const auto before = Items();
    // One line goes in front of the old entries and one behind them. A name built from an entry's
    // position in the table would shift here and make old jobs look new.
    tree.Write("/var/spool/cron/crontabs/alice",
               "0 0 * * * /usr/bin/first\n" + Fixture("cron/alice") + "15 2 * * * /usr/bin/new-job\n");
    auto after = Items();
    ASSERT_EQ(after.size(), before.size() + 2);
    // Looks for the whole joined text, so a job whose path or company changed would count as lost
    // too.
    for (const auto& item : before) EXPECT_NE(std::find(after.begin(), after.end(), item), after.end()) << item;
}

TEST(CronAbsent, NoCronAndNoSystemdFails) {
    ConfigTree empty;
    std::vector<_JobInfo> list;
    EXPECT_FALSE(cron::CollectJobsFrom(empty.fs(), list));
    // An empty cron directory is enough for success: a machine with no jobs gives true and an
    // empty list, one with no scheduler at all gives false.
    empty.Mkdir("/etc/cron.d");
    EXPECT_TRUE(cron::CollectJobsFrom(empty.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
