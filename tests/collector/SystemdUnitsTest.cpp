// The unit-file reader and the services built on it.
#include <gtest/gtest.h>

#include <cstring>

#include "collector/packages/PackageOwners.h"
#include "collector/startup/SystemdServices.h"
#include "collector/startup/SystemdUnits.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

TEST(SystemdUnitText, ReadsDescriptionAndExecStartOfAUnitFile) {
    systemd::UnitSettings s;
    // ApplyUnitText adds to the settings it is given, which lets a unit file and its drop-ins be
    // applied one after another to the same object.
    systemd::ApplyUnitText(Fixture("systemd/ssh.service"), s);
    EXPECT_EQ(s.description, "OpenBSD Secure Shell server");
    ASSERT_EQ(s.execStart.size(), 1u);  // ExecStartPre and ExecReload are other settings
    // The command line is kept as written, with variables such as $SSHD_OPTS not expanded.
    EXPECT_EQ(s.execStart[0], "/usr/sbin/sshd -D $SSHD_OPTS");
}

TEST(SystemdUnitText, JoinsContinuedLinesAndSkipsCommentsInside) {
    systemd::UnitSettings s;
    systemd::ApplyUnitText(Fixture("systemd/continued.service"), s);
    EXPECT_EQ(s.description, "A long description");
    ASSERT_EQ(s.execStart.size(), 1u);
    // The program's path contains a blank, so it cannot be found by cutting the command at the
    // first blank.
    EXPECT_EQ(systemd::ExecProgram(s.execStart[0]), "/opt/My App/bin/run");
    EXPECT_NE(s.execStart[0].find("--flag"), std::string::npos);
}

TEST(SystemdUnitText, AnEmptyAssignmentResetsTheCommandsOfEarlierFiles) {
    systemd::UnitSettings s;
    systemd::ApplyUnitText(Fixture("systemd/ssh.service"), s);
    // The order matters: the drop-in has to come after the unit file. Its empty assignment clears
    // the command read before, so one command is left and not two.
    systemd::ApplyUnitText(Fixture("systemd/override.conf"), s);
    ASSERT_EQ(s.execStart.size(), 1u);
    EXPECT_EQ(systemd::ExecProgram(s.execStart[0]), "/usr/local/bin/sshd-wrapper");
}

TEST(SystemdUnitText, MalformedAndTruncatedFilesGiveWhatTheyHold) {
    systemd::UnitSettings s;
    systemd::ApplyUnitText(Fixture("systemd/malformed.service"), s);
    EXPECT_EQ(s.description, "Half a unit");
    ASSERT_EQ(s.execStart.size(), 1u);
    // A value cut off by the end of the file is kept as far as it goes.
    EXPECT_EQ(s.execStart[0], "/usr/bin/ha");
    // Every cut of a real unit file parses without harm.
    const std::string text = Fixture("systemd/ssh.service");
    for (size_t n = 0; n <= text.size(); ++n) {
        systemd::UnitSettings cut;
        // Each step takes the first n bytes, from the empty text up to the whole file. The file
        // holds one ExecStart, so no cut may yield more.
        systemd::ApplyUnitText(std::string_view(text).substr(0, n), cut);
        EXPECT_LE(cut.execStart.size(), 1u);
    }
}

TEST(SystemdUnitText, ExecProgramStripsPrefixesAndQuotes) {
    // The characters - @ + ! and : in front of the path are systemd's execution prefixes and are
    // stripped, also when several are combined. After that the first word is the program, or the
    // quoted text if it starts with a quote. A lone prefix leaves an empty program.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/sbin/cron -f", "/usr/sbin/cron"},
        {"-/sbin/agetty -o '-p -- \\\\u' --noclear - $TERM", "/sbin/agetty"},
        {"@/usr/bin/daemon argv0 --x", "/usr/bin/daemon"},
        {"+!!/usr/bin/privileged", "/usr/bin/privileged"},
        {"\"/opt/a b/c\" d", "/opt/a b/c"},
        {":/usr/bin/raw", "/usr/bin/raw"},
        {"", ""},
        {"-", ""},
    };
    for (const auto& [value, program] : cases) EXPECT_EQ(systemd::ExecProgram(value), program) << value;
}

TEST(SystemdUnitText, UnitNames) {
    EXPECT_EQ(systemd::TemplateOf("getty@tty1.service"), "getty@.service");
    // The result is empty for a template as well as for a plain unit, so a non-empty result means
    // that the name is an instance.
    EXPECT_EQ(systemd::TemplateOf("getty@.service"), "");
    EXPECT_EQ(systemd::TemplateOf("ssh.service"), "");
    EXPECT_TRUE(systemd::IsTemplate("getty@.service"));
    EXPECT_FALSE(systemd::IsTemplate("getty@tty1.service"));
    EXPECT_EQ(systemd::UnitSuffix("apt-daily.timer"), "timer");
}

TEST(SystemdCgroups, PopulatedFlagOfTheEventsFile) {
    EXPECT_TRUE(systemd::CgroupEventsPopulated(Fixture("systemd/populated.events")));
    EXPECT_FALSE(systemd::CgroupEventsPopulated(Fixture("systemd/empty.events")));
    EXPECT_FALSE(systemd::CgroupEventsPopulated(""));
    // The key without a value counts as not populated, as does an empty file.
    EXPECT_FALSE(systemd::CgroupEventsPopulated("populated"));
}

// A machine with a few services in the vendor directory, enabled, masked and
// aliased ones in /etc, and the control groups of those that run.
class SystemdMachine : public ::testing::Test {
protected:
    // Builds the machine from links as well as files, since systemd states much by links. A link
    // to another unit is an alias, a link to /dev/null is a mask, and a link in a .wants directory
    // enables the unit. Several services share the text of cron.service because only their names,
    // links and control groups matter to the tests.
    void SetUp() override {
        const std::string lib = "/lib/systemd/system/", etc = "/etc/systemd/system/";
        tree.WriteFixture(lib + "ssh.service", "systemd/ssh.service")
            .WriteFixture(lib + "getty@.service", "systemd/getty@.service")
            .WriteFixture(lib + "cron.service", "systemd/cron.service")
            .WriteFixture(lib + "dbus.service", "systemd/cron.service")
            .WriteFixture(lib + "masked.service", "systemd/cron.service")
            .WriteFixture(lib + "apt-daily.service", "systemd/apt-daily.service")
            .WriteFixture(lib + "apt-daily.timer", "systemd/apt-daily.timer")
            .WriteFixture(lib + "broken.service", "systemd/malformed.service")
            .Link(lib + "autovt@.service", "getty@.service")
            .Link(etc + "sshd.service", lib + "ssh.service")
            .Link(etc + "masked.service", "/dev/null")
            .Write(etc + "empty.service", "")
            .Link(etc + "multi-user.target.wants/ssh.service", lib + "ssh.service")
            .Link(etc + "getty.target.wants/getty@tty1.service", lib + "getty@.service")
            .Link(etc + "timers.target.wants/apt-daily.timer", lib + "apt-daily.timer")
            .WriteFixture(etc + "ssh.service.d/override.conf", "systemd/override.conf")
            .Write("/sys/fs/cgroup/cgroup.controllers", "cpu memory\n")
            .WriteFixture("/sys/fs/cgroup/system.slice/ssh.service/cgroup.events", "systemd/populated.events")
            .WriteFixture("/sys/fs/cgroup/system.slice/cron.service/cgroup.events", "systemd/empty.events")
            .WriteFixture("/sys/fs/cgroup/system.slice/system-getty.slice/getty@tty1.service/cgroup.events",
                          "systemd/populated.events")
            // A user's own dbus runs inside the user's manager: not the system's dbus.service.
            .WriteFixture(
                "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service/"
                "cgroup.events",
                "systemd/populated.events")
            .WriteFixture("/var/lib/dpkg/status", "systemd/dpkg-status")
            .WriteFixture("/var/lib/dpkg/info/openssh-server.list", "systemd/openssh-server.list")
            .WriteFixture("/var/lib/dpkg/info/systemd:amd64.list", "systemd/systemd:amd64.list");
    }

    // Compares with the record's name, which has no ".service" ending. The pointer leads into the
    // list and is void once the list is filled again; a name that is not found gives null, so a
    // test should check it before reading unless the name is certain.
    const _ServiceInfo* Find(const std::vector<_ServiceInfo>& list, const char* name) {
        for (const auto& r : list) {
            if (hostres::FieldText(r.Name) == name) return &r;
        }
        return nullptr;
    }

    ConfigTree tree;
};

TEST_F(SystemdMachine, ServicesCarryStatusStartTypeAndTheirPackage) {
    std::vector<_ServiceInfo> list;
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), list));
    std::vector<std::string> names;
    for (const auto& r : list) names.emplace_back(hostres::FieldText(r.Name));
    // Sorted; the alias sshd and the templates are not services of their own.
    EXPECT_EQ(names, (std::vector<std::string>{"apt-daily", "broken", "cron", "dbus", "empty", "getty@tty1", "masked",
                                               "ssh"}));

    const _ServiceInfo* ssh = Find(list, "ssh");
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(hostres::FieldText(ssh->DisplayName), "OpenBSD Secure Shell server");
    // The unit's own description, not the package's summary.
    EXPECT_EQ(hostres::FieldText(ssh->Description), "OpenBSD Secure Shell server");
    EXPECT_EQ(hostres::FieldText(ssh->Company), "Debian OpenSSH Maintainers");
    EXPECT_EQ(hostres::FieldText(ssh->Path), "/usr/local/bin/sshd-wrapper");  // the drop-in wins
    // The numbers follow from the tree: StartType is 2 for a unit that a .wants link enables, 3
    // for one without such a link and 4 for a masked or empty one. Status is 4 when the control
    // group is populated and 1 otherwise.
    EXPECT_EQ(ssh->Type, 16u);
    EXPECT_EQ(ssh->StartType, 2u);
    EXPECT_EQ(ssh->Status, 4u);

    const _ServiceInfo* getty = Find(list, "getty@tty1");
    ASSERT_NE(getty, nullptr);
    // The description comes from the template getty@.service with the instance name tty1 filled
    // in.
    EXPECT_EQ(hostres::FieldText(getty->DisplayName), "Getty on tty1");
    EXPECT_EQ(hostres::FieldText(getty->Path), "/sbin/agetty");
    EXPECT_EQ(hostres::FieldText(getty->Company), "Debian systemd Maintainers");
    EXPECT_EQ(getty->StartType, 2u);
    // This control group lies one slice deeper, in system-getty.slice, so the search has to go
    // below the direct children of system.slice.
    EXPECT_EQ(getty->Status, 4u);

    const _ServiceInfo* cron = Find(list, "cron");
    ASSERT_NE(cron, nullptr);
    EXPECT_EQ(hostres::FieldText(cron->Description), "Regular background program processing daemon");
    // No package list in the tree names cron.service, so the company stays empty instead of being
    // guessed from the service name.
    EXPECT_EQ(hostres::FieldText(cron->Company), "");
    EXPECT_EQ(cron->StartType, 3u);
    // The control group exists but its events file says that it is not populated. The directory
    // alone does not make a service running.
    EXPECT_EQ(cron->Status, 1u);

    EXPECT_EQ(Find(list, "dbus")->Status, 1u);
    EXPECT_EQ(Find(list, "masked")->StartType, 4u);
    // An empty unit file in /etc hides a unit just as a link to /dev/null does, so both get the
    // same start type.
    EXPECT_EQ(Find(list, "empty")->StartType, 4u);
    EXPECT_EQ(hostres::FieldText(Find(list, "empty")->Path), "");
    EXPECT_EQ(hostres::FieldText(Find(list, "broken")->Path), "/usr/bin/ha");
}

TEST_F(SystemdMachine, TheDescriptionIsTheUnitsOwnAndThePackageSummaryOnlyWithoutOne) {
    // The new unit has no Description, and the extended file list makes it part of the systemd
    // package. That leaves the package summary as the one text that can describe it.
    tree.Write("/lib/systemd/system/journal-upload.service", "[Service]\nExecStart=/usr/bin/upload\n")
        .Write("/var/lib/dpkg/info/systemd:amd64.list",
               Fixture("systemd/systemd:amd64.list") + "/lib/systemd/system/journal-upload.service\n");
    std::vector<_ServiceInfo> list;
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), list));
    // getty@.service belongs to systemd too, whose summary fits none of its units.
    EXPECT_EQ(hostres::FieldText(Find(list, "getty@tty1")->Description), "Getty on tty1");
    EXPECT_EQ(hostres::FieldText(Find(list, "journal-upload")->Description), "system and service manager");
    // The summary fills the description alone; the display name falls back to the name of the
    // unit.
    EXPECT_EQ(hostres::FieldText(Find(list, "journal-upload")->DisplayName), "journal-upload");
    // This unit has neither a description nor a package, so nothing is left to show.
    EXPECT_EQ(hostres::FieldText(Find(list, "empty")->Description), "");
}

// A container or micro-VM whose init is not systemd: no unit has a control
// group, the processes tell which services run.
TEST_F(SystemdMachine, WithoutSystemdAsPid1AServiceWhoseProgramRunsIsRunning) {
    // Without the control groups a service is matched by its program. The dbus unit is rewritten
    // to run dbus-daemon, and that file is created so that the bare name in a process's command
    // line can be resolved to a path.
    tree.Remove("/sys/fs/cgroup")
        .Write("/lib/systemd/system/shelly.service", "[Service]\nExecStart=/bin/sh -c 'sleep 60'\n")
        .Write("/lib/systemd/system/dbus.service", "[Service]\nExecStart=/usr/bin/dbus-daemon --system\n")
        .Write("/usr/bin/dbus-daemon", "");
    for (const char* file :
         {"1/comm", "1/cmdline", "733/cmdline", "900/cmdline", "950/cmdline", "960/cmdline", "970/cmdline"})
        tree.WriteFixture(std::string("/proc/") + file, std::string("systemd/proc/") + file);
    tree.Link("/proc/900/exe", "/usr/sbin/agetty");  // getty@tty1 runs /sbin/agetty: one file on a merged /usr
    EXPECT_FALSE(systemd::Pid1IsSystemd(tree.fs()));
    // Paths are reduced to keys without a leading /usr, so /usr/sbin/agetty appears as
    // /sbin/agetty and compares equal to the path in the unit.
    EXPECT_EQ(systemd::RunningPrograms(tree.fs()),
              (std::set<std::string>{"/process_api", "/sbin/cron", "/sbin/agetty", "/bin/sh", "/bin/dbus-daemon"}));

    std::vector<_ServiceInfo> list;
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), list));
    EXPECT_EQ(Find(list, "cron")->Status, 4u);        // by its command line
    EXPECT_EQ(Find(list, "getty@tty1")->Status, 4u);  // by its executable
    EXPECT_EQ(Find(list, "dbus")->Status, 4u);        // by the bare name of its command line
    EXPECT_EQ(Find(list, "ssh")->Status, 1u);         // a process title names no program
    EXPECT_EQ(Find(list, "shelly")->Status, 1u);      // any shell is not this service

    // Under systemd the control groups alone say it: a stray process of the same program is not the service.
    tree.Write("/proc/1/comm", "systemd\n").Link("/proc/1/exe", "/usr/lib/systemd/systemd");
    EXPECT_TRUE(systemd::Pid1IsSystemd(tree.fs()));
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), list));
    EXPECT_EQ(Find(list, "cron")->Status, 1u);
}

TEST(SystemdProcesses, ProgramKeysFoldAMergedUsr) {
    // /usr is dropped in front of bin, sbin and lib, which are the same directories on a merged
    // system. /usr/local stays because it is a place of its own. The kernel adds " (deleted)" to
    // the link of a program whose file was removed, as during an upgrade, and the key leaves it
    // out.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/sbin/sshd", "/sbin/sshd"},         {"/sbin/sshd", "/sbin/sshd"},
        {"/usr/bin/x (deleted)", "/bin/x"},       {"/usr/lib/systemd/systemd", "/lib/systemd/systemd"},
        {"/usr/local/bin/y", "/usr/local/bin/y"}, {"/opt/z", "/opt/z"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(systemd::ProgramKey(path), key) << path;
}

TEST_F(SystemdMachine, TwoCollectionsOfAnUnchangedMachineAreEqual) {
    std::vector<_ServiceInfo> first, second;
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), first));
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), second));
    ASSERT_EQ(first.size(), second.size());
    // Compares all records as raw bytes, so the order has to be stable and unused bytes behind the
    // texts have to be the same in both runs. The size check before it keeps the comparison within
    // both lists.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(_ServiceInfo)), 0);
}

TEST_F(SystemdMachine, AStoppedServiceChangesOnlyItsStatus) {
    std::vector<_ServiceInfo> before, after;
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), before));
    tree.WriteFixture("/sys/fs/cgroup/system.slice/ssh.service/cgroup.events", "systemd/empty.events");
    ASSERT_TRUE(services::CollectServicesFrom(tree.fs(), after));
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        if (hostres::FieldText(before[i].Name) == "ssh") {
            EXPECT_EQ(before[i].Status, 4u);
            EXPECT_EQ(after[i].Status, 1u);
            // Levels the one expected difference, so that the comparison below shows whether any
            // other byte of the record changed.
            after[i].Status = before[i].Status;
        }
        EXPECT_EQ(std::memcmp(&before[i], &after[i], sizeof(_ServiceInfo)), 0);
    }
}

TEST_F(SystemdMachine, TheTreeKnowsAliasesMasksAndEnabledUnits) {
    const auto unitTree = systemd::ReadUnitTree(tree.fs(), systemd::SystemUnitDirs());
    EXPECT_EQ(unitTree.Canonical("sshd.service"), "ssh.service");
    // An alias of a template holds for its instances too: autovt@ points to getty@, so autovt@tty2
    // becomes getty@tty2 with the instance kept.
    EXPECT_EQ(unitTree.Canonical("autovt@tty2.service"), "getty@tty2.service");
    // No file or link exists for tty9; the instance takes its text from the template.
    EXPECT_EQ(unitTree.FragmentOf("getty@tty9.service"), "/lib/systemd/system/getty@.service");
    EXPECT_TRUE(unitTree.IsMasked("masked.service"));
    // A masked unit has no fragment, although a file of that name lies in the vendor directory.
    EXPECT_EQ(unitTree.FragmentOf("masked.service"), "");
    // The .wants link names ssh.service, so the alias has to be resolved before enabled units are
    // looked up.
    EXPECT_TRUE(unitTree.IsEnabled("sshd.service"));
    EXPECT_FALSE(unitTree.IsEnabled("cron.service"));
}

TEST_F(SystemdMachine, AOneShotUnitRunsItsLastCommand) {
    // A oneshot unit may have several commands, and here the first one just prepares a directory.
    // The last command is a bare name, so /usr/bin/mandb has to exist for the lookup to find its
    // full path.
    tree.Write("/lib/systemd/system/man-db.service",
               "[Service]\nType=oneshot\nExecStart=+/usr/bin/install -d /var/cache/man\nExecStart=mandb --quiet\n")
        .Write("/usr/bin/mandb", "");
    const auto unitTree = systemd::ReadUnitTree(tree.fs(), systemd::SystemUnitDirs());
    EXPECT_EQ(systemd::ProgramOf(tree.fs(), unitTree, "man-db.service"), "/usr/bin/mandb");
    // A unit that runs nothing is known by its file.
    EXPECT_EQ(systemd::ProgramOf(tree.fs(), unitTree, "apt-daily.timer"), "/lib/systemd/system/apt-daily.timer");
}

TEST_F(SystemdMachine, LegacyControlGroupsCountProcessesOfTheGroupAndBelow) {
    // Removing /sys/fs/cgroup also removes cgroup.controllers, which marks the unified layout. In
    // the older layout there is no populated flag, so processes are looked for in the cgroup.procs
    // files.
    tree.Remove("/sys/fs/cgroup")
        .Write("/sys/fs/cgroup/systemd/system.slice/cron.service/cgroup.procs", "")
        .Write("/sys/fs/cgroup/systemd/system.slice/cron.service/child/cgroup.procs", "812\n")
        .Write("/sys/fs/cgroup/systemd/system.slice/ssh.service/cgroup.procs", "");
    const auto running = systemd::RunningUnits(tree.fs());
    // The cron group's own list is empty, but process 812 in its child counts for the service. The
    // ssh group has no process at any level and is left out.
    EXPECT_EQ(running, (std::set<std::string>{"cron.service"}));
}

TEST(SystemdAbsent, AMachineWithoutSystemdHasNoServiceSource) {
    ConfigTree empty;
    // The tree has /etc but no unit directories, so the getter reports a missing source instead of
    // an empty success.
    empty.Mkdir("/etc");
    std::vector<_ServiceInfo> list;
    EXPECT_FALSE(services::CollectServicesFrom(empty.fs(), list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(systemd::ManagerRunning(empty.fs()));
    EXPECT_TRUE(systemd::RunningUnits(empty.fs()).empty());
}

TEST_F(SystemdMachine, OwnersAreFoundUnderEitherNameOfAMergedUsr) {
    // The tree holds this unit under /lib, yet it is asked for under /usr/lib. Both spellings have
    // to lead to the same package.
    EXPECT_EQ(packages::CompanyOf(tree.fs(), "/usr/lib/systemd/system/ssh.service"), "Debian OpenSSH Maintainers");
    EXPECT_EQ(packages::CompanyOf(tree.fs(), "/lib/systemd/system/cron.service"), "");
    // A newly installed package is seen at the next look.
    tree.Write("/var/lib/dpkg/info/cron.list", "/lib/systemd/system/cron.service\n")
        .Write("/var/lib/dpkg/status",
               Fixture("systemd/dpkg-status") +
                   "\nPackage: cron\nStatus: install ok installed\nMaintainer: Cron Team <c@x>\n");
    // The lookup that found no owner must not be remembered after the package files change. The
    // company is the maintainer's name without the mail address behind it.
    EXPECT_EQ(packages::CompanyOf(tree.fs(), "/lib/systemd/system/cron.service"), "Cron Team");
}

}  // namespace
