// Autorun items: enabled units and XDG autostart entries.
#include <gtest/gtest.h>

#include "collector/startup/Autostart.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// The parser only reports what the entry says: hidden and disabled entries are still valid, and
// leaving them out is up to the collector. Exec is returned raw, with its env prefix, quotes and
// %U intact, and is resolved later. Without the entry group the result is invalid, and enabled
// keeps its default of true.
TEST(DesktopEntry, ReadsTheEntryGroupOnly) {
    struct Case {
        const char* fixture;
        bool valid, hidden, enabled;
        const char* exec;
    };
    const Case cases[] = {
        {"at-spi-dbus-bus.desktop", true, false, true, "/usr/libexec/at-spi-bus-launcher --launch-immediately"},
        {"env-exec.desktop", true, false, true, "env LANG=C SYNC_MODE=1 \"sync-client\" --background %U"},
        {"hidden.desktop", true, true, true, "/usr/bin/thing"},
        {"disabled.desktop", true, false, false, "/usr/bin/tracker"},
        {"nogroup.desktop", false, false, true, ""},
        {"truncated.desktop", true, false, true, "/usr/bin/trunc"},
    };
    for (const auto& c : cases) {
        const auto entry = autostart::ParseDesktopEntry(Fixture(std::string("autostart/") + c.fixture));
        // The fixture name is added to each check because all cases share one loop and a failure
        // would not otherwise tell which file it came from.
        EXPECT_EQ(entry.valid, c.valid) << c.fixture;
        EXPECT_EQ(entry.hidden, c.hidden) << c.fixture;
        EXPECT_EQ(entry.enabled, c.enabled) << c.fixture;
        EXPECT_EQ(entry.exec, c.exec) << c.fixture;
    }
}

TEST(PasswdHomes, RootAndRegularUsersWithARealHome) {
    // Works on the text alone and does not look at the directories: ghost is listed here although
    // the machine built below has no such home.
    const auto homes = cfgio::ParsePasswdHomes(Fixture("autostart/passwd"));
    std::vector<std::string> users;
    for (const auto& h : homes) users.push_back(h.user + ":" + h.home);
    EXPECT_EQ(users,
              (std::vector<std::string>{"root:/root", "alice:/home/alice", "bob:/home/bob", "ghost:/home/ghost"}));
}

// A small machine that mixes items that must be listed with near misses that must not. Each test
// gets its own tree, so one may delete files without affecting another.
class AutostartMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // Several links here must yield nothing. remote-fs.target is wanted but is not a service.
        // cron.service is wanted too, but the link to /dev/null in /etc masks the unit of the same
        // name in /lib. The wants link of systemd-journald lies under /lib, where the system ships
        // it, not under /etc. The generated legacy.service, wanted from under /run, does count.
        // The file of sync-client is created so that a bare command name can be found.
        tree.WriteFixture("/etc/passwd", "autostart/passwd")
            .Mkdir("/root")
            .Mkdir("/home/bob")
            .WriteFixture("/lib/systemd/system/ssh.service", "systemd/ssh.service")
            .Link("/etc/systemd/system/multi-user.target.wants/ssh.service", "/lib/systemd/system/ssh.service")
            .Link("/etc/systemd/system/multi-user.target.wants/remote-fs.target",
                  "/lib/systemd/system/remote-fs.target")
            .WriteFixture("/lib/systemd/system/cron.service", "systemd/cron.service")
            .Link("/etc/systemd/system/cron.service", "/dev/null")
            .Link("/etc/systemd/system/multi-user.target.wants/cron.service", "/lib/systemd/system/cron.service")
            .WriteFixture("/lib/systemd/system/systemd-journald.service", "systemd/cron.service")
            .Link("/lib/systemd/system/sysinit.target.wants/systemd-journald.service", "../systemd-journald.service")
            .Write("/run/systemd/generator.late/legacy.service", "[Service]\nExecStart=/etc/init.d/legacy start\n")
            .Link("/run/systemd/generator.late/multi-user.target.wants/legacy.service", "../legacy.service")
            .Write("/usr/lib/systemd/user/pipewire.service", "[Service]\nExecStart=/usr/bin/pipewire\n")
            .Link("/etc/systemd/user/default.target.wants/pipewire.service", "/usr/lib/systemd/user/pipewire.service")
            .Write("/home/alice/.config/systemd/user/syncthing.service",
                   "[Service]\nExecStart=%h/bin/syncthing serve\n")
            .Link("/home/alice/.config/systemd/user/default.target.wants/syncthing.service", "../syncthing.service")
            .Write("/usr/bin/sync-client", "#!/bin/sh\n")
            .WriteFixture("/home/alice/.config/autostart/env-exec.desktop", "autostart/env-exec.desktop")
            .WriteFixture("/home/bob/.config/autostart/hidden.desktop", "autostart/hidden.desktop")
            .Write("/etc/xdg/autostart/readme.txt", "Exec=/usr/bin/not-an-entry\n")
            .WriteFixture("/var/lib/dpkg/status", "systemd/dpkg-status")
            .WriteFixture("/var/lib/dpkg/info/systemd:amd64.list", "systemd/systemd:amd64.list");
        // Of these five only at-spi-dbus-bus and truncated survive: hidden and disabled are
        // switched off and nogroup is not a valid entry.
        for (const char* name : {"at-spi-dbus-bus.desktop", "hidden.desktop", "disabled.desktop", "nogroup.desktop",
                                 "truncated.desktop"}) {
            tree.WriteFixture(std::string("/etc/xdg/autostart/") + name, std::string("autostart/") + name);
        }
    }
    ConfigTree tree;
};

TEST_F(AutostartMachine, EnabledServicesAndSessionEntriesOfTheSystemAndTheUsers) {
    std::vector<_AutoStartInfo> list;
    ASSERT_TRUE(autostart::CollectAutoStartFrom(tree.fs(), list));
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Path)) +
                        " | " + std::string(hostres::FieldText(r.Company)));
        EXPECT_EQ(hostres::FieldText(r.Icon), "");
        EXPECT_EQ(hostres::FieldText(r.Sign), "");
    }
    // Items are sorted by name, and the suffix tells whose session they belong to: none for the
    // system, "(all users)" for units under /etc/systemd/user, and the user for those in a home.
    // Paths are programs without arguments: "%h/bin/syncthing serve" becomes
    // /home/alice/bin/syncthing, and the env line loses "env", its two assignments and the quotes
    // before sync-client is looked up as /usr/bin/sync-client. Only the first item gets a company
    // from the dpkg data in the tree.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "at-spi-dbus-bus.desktop | /usr/libexec/at-spi-bus-launcher | Debian systemd Maintainers",
                         "env-exec.desktop (alice) | /usr/bin/sync-client | ",
                         "legacy.service | /etc/init.d/legacy | ",
                         "pipewire.service (all users) | /usr/bin/pipewire | ",
                         "ssh.service | /usr/sbin/sshd | ",
                         "syncthing.service (alice) | /home/alice/bin/syncthing | ",
                         "truncated.desktop | /usr/bin/trunc | ",
                     }));
}

TEST_F(AutostartMachine, DisablingAServiceRemovesJustThatItem) {
    std::vector<_AutoStartInfo> before, after;
    ASSERT_TRUE(autostart::CollectAutoStartFrom(tree.fs(), before));
    // Only the wants link goes and the unit file stays in /lib, so it is the link that decides
    // whether a service is listed.
    tree.Remove("/etc/systemd/system/multi-user.target.wants/ssh.service");
    ASSERT_TRUE(autostart::CollectAutoStartFrom(tree.fs(), after));
    // Adding 1 to the smaller side avoids an unsigned wrap if the first list were empty. The
    // assertion also shows that no other item vanished with the service.
    ASSERT_EQ(after.size() + 1, before.size());
    for (const auto& r : after) EXPECT_NE(hostres::FieldText(r.Name), "ssh.service");
}

TEST(AutostartAbsent, NoSourceAtAllFailsAndAnEmptySystemGivesNoItems) {
    ConfigTree empty;
    std::vector<_AutoStartInfo> list;
    // With neither systemd directories nor a users file there is nothing to read, which is
    // reported as failure and not as an empty list.
    EXPECT_FALSE(autostart::CollectAutoStartFrom(empty.fs(), list));
    empty.Mkdir("/etc/systemd/system");  // systemd present, nothing enabled, no /etc/passwd
    EXPECT_TRUE(autostart::CollectAutoStartFrom(empty.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
