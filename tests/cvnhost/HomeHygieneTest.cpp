// The home of cvnhost as real processes use it: one cvnhost per home (a second one
// exits 2 and changes nothing, a killed holder leaves the home usable), an AppInfo
// store that cannot be read or parsed ends the run before Load, and what cvnhost
// writes there is private whatever the umask.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "tests/cvnhost/FaultSupport.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

using fault::HostRun;

// Looks at the entry itself with lstat, so a symbolic link gives its own mode and not its
// target's. An absent path gives 010000, which Octal prints as "10000" and which therefore equals
// no expected "0700" or "0600".
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 07777 + 1;  // absent: never a mode
    return st.st_mode & 07777;
}

// Modes are compared as text so that a failed check prints "0755" and not 493. Sixteen characters
// hold the 11 octal digits of a 32-bit value and the terminator.
std::string Octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Everything a home holds: per relative path its type, mode, modification time
// and (for files) content, the home itself as ".".
struct Entry {
    // 'd' for a directory, 'f' for a regular file, 'o' for anything else, such as a link or a
    // FIFO.
    char type = '?';
    unsigned mode = 0;
    int64_t mtimeNs = 0;
    std::string content;
    // The time takes part in the comparison, so a file rewritten with the same bytes still counts
    // as changed, and so does a directory in which an entry was made and removed again.
    bool operator==(const Entry&) const = default;
};

// `path` is where the entry lies on disk, `name` its key in the map. Children of "." get no
// prefix, so the keys run ".", "mq", "mq/000001_OLD.xml". Links are recorded as 'o' and not
// followed, so a link to itself cannot make the recursion endless.
void AddToSnapshot(const std::string& path, const std::string& name, std::map<std::string, Entry>& out) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    Entry e;
    e.type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 'o';
    e.mode = st.st_mode & 07777;
    // Whole nanoseconds, so two writes within one second can still be told apart.
    e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Only regular files are read: opening a FIFO that has no writer would block the test.
    if (e.type == 'f') e.content = ReadFile(path);
    out[name] = e;
    if (e.type != 'd') return;
    for (const std::string& child : ListDirectory(path))
        AddToSnapshot(path + "/" + child, name == "." ? child : name + "/" + child, out);
}

std::map<std::string, Entry> Snapshot(const std::string& home) {
    std::map<std::string, Entry> out;
    AddToSnapshot(home, ".", out);
    return out;
}

// Returns an empty string when both snapshots are equal. Tests compare the result with "", so a
// failure prints the list of what differs. The first pass finds removed and changed entries, the
// second those that are new.
std::string Differences(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after) {
    std::string out;
    for (const auto& [name, e] : before) {
        const auto it = after.find(name);
        if (it == after.end()) {
            out += "\n  removed " + name;
        } else if (!(it->second == e)) {
            out += "\n  changed " + name + " (mode " + Octal(e.mode) + " -> " + Octal(it->second.mode) + ", " +
                   std::to_string(e.content.size()) + " -> " + std::to_string(it->second.content.size()) +
                   " bytes, mtime " + std::to_string(e.mtimeNs) + " -> " + std::to_string(it->second.mtimeNs) + ")";
        }
    }
    for (const auto& [name, e] : after) {
        if (!before.count(name)) out += "\n  added " + name;
    }
    return out;
}

// The child of this test process that runs cvnhost (there is one at a time).
pid_t CvnhostChild() {
    // Parents are compared as text, in the form /proc writes them.
    const std::string self = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile("/proc/" + name + "/stat");
        // The line reads "4711 (cvnhost) S 4700 ...". The name in parentheses may itself hold
        // spaces or parentheses, so fields are counted from the last ')'. Two characters further
        // on come the state, S, and the parent, 4700.
        const size_t close = stat.rfind(')');
        // The check for npos must come before the substr below: npos + 2 wraps around to 1, and
        // the fields would be read from the wrong place.
        if (close == std::string::npos || stat.find("(cvnhost)") == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == self) return static_cast<pid_t>(std::stol(name));
    }
    // Callers must check for this before they signal: kill with -1 reaches every process the
    // caller may signal.
    return -1;
}

// The one-letter state from /proc, found after the last ')' as in CvnhostChild; 'T' means stopped.
// '?' stands for a line that is empty or cut short.
char ProcessState(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class HomeHygiene : public ::testing::Test {
protected:
    // Each cvnhost started by these tests is pointed at this directory, so it has to be filled
    // before the test body runs.
    void SetUp() override { fault::WriteCollector(collector, fault::FirstInventory()); }

    // A run that ends at once, before the plug-in could scan anything.
    ProcessResult RunBriefly(const std::string& home, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{fakes::BuiltPath(CVNHOST_PATH), "--home", home, "--plugin",
                                      fakes::BuiltPath(PLUGIN_PATH),  "--for",  "0"};
        // Added after the fixed arguments, so a test can pass further options such as --set or
        // --policy.
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess(
            args, {{"LD_LIBRARY_PATH", fakes::BuiltPath(TEST_COLLECTOR_DIR)}, {"CVN_TEST_COLLECTOR_DIR", collector}},
            {}, 30);
    }

    // Must stay declared before `collector`, whose initializer uses it: members are initialized in
    // the order of declaration.
    TempDir tmp;
    const std::string collector = tmp / "collector";
};

// ---- file modes ---------------------------------------------------------------------------

struct ModeCase {
    // Also becomes the last part of the test's name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char* name;
    bool oldHome;  // a home an older build left with the modes of umask 022
};

// Makes GoogleTest print the case's name in its messages instead of the bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The fixture already brings ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class HomeModes : public HomeHygiene, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(HomeModes, WhatCvnhostWritesIsPrivateWhateverTheUmask) {
    const ModeCase& c = GetParam();
    const std::string home = tmp / "parent/home";
    if (c.oldHome) {
        // Modes are set by chmod below, after the files are made, so the old home looks the same
        // whatever umask the test itself runs under.
        fs::create_directories(home + "/mq");
        WriteFile(home + "/appinfo.txt", "Machine/Owner=old\n");
        WriteFile(home + "/audit.log", "{\"fn\":\"old\",\"args\":[]}\n");
        WriteFile(home + "/mq/000001_OLD.xml", "old");
        for (const auto& [path, mode] : {std::pair<std::string, unsigned>{home, 0755},
                                         {home + "/mq", 0755},
                                         {home + "/appinfo.txt", 0644},
                                         {home + "/audit.log", 0644},
                                         {home + "/mq/000001_OLD.xml", 0644}}) {
            ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
        }
    }
    // umask 0 in the child: every mode below is cvnhost's own choice.
    const mode_t saved = umask(0);
    // Optional so that the child starts between the two umask calls while the object outlives
    // them. The umask belongs to the whole process and is inherited by children, so it is put back
    // at once.
    std::optional<HostRun> run;
    run.emplace(home, collector, tmp / "debug.txt");
    umask(saved);
    const bool ended = run->WaitForInventory();
    // Stopped before the first assertion, so that its standard error is there to show if the wait
    // failed.
    const ProcessResult r = run->Stop();
    ASSERT_TRUE(ended) << fault::Tail(r.err);
    ASSERT_EQ(r.exitCode, 0) << fault::Tail(r.err);

    EXPECT_EQ(Octal(ModeOf(home)), "0700");
    if (c.oldHome) {
        EXPECT_NE(r.err.find("was mode 0755, made 0700"), std::string::npos) << r.err;
    } else {
        // With umask 0, a directory requested as 0777 would end up 0777, so 0755 here is a mode
        // cvnhost asked for.
        EXPECT_EQ(Octal(ModeOf(tmp / "parent")), "0755");  // a parent made on the way: not the home
    }
    EXPECT_EQ(Octal(ModeOf(home + "/mq")), "0700");
    // In the old home, appinfo.txt and audit.log began as 0644, so this also covers narrowing
    // files that already exist.
    for (const char* file : {"appinfo.txt", "audit.log", "cvnhost.lock"}) {
        EXPECT_EQ(Octal(ModeOf(home + "/" + file)), "0600") << file;
    }
    EXPECT_NE(ReadFile(home + "/audit.log").find("CorvaneWriteLogW"), std::string::npos);
    const auto messages = ListDirectory(home + "/mq");
    // Without a minimum, the loop below would pass on an empty folder and prove nothing.
    EXPECT_GT(messages.size(), 5u);
    for (const std::string& name : messages) EXPECT_EQ(Octal(ModeOf(home + "/mq/" + name)), "0600") << name;
}

const ModeCase kModeCases[] = {
    {"NewHomeBelowNewParents", false},
    {"HomeOfAnOlderBuild", true},
};

INSTANTIATE_TEST_SUITE_P(All, HomeModes, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeHygiene, ADirectoryThatHoldsOtherFilesKeepsItsMode) {
    const std::string home = tmp / "shared";
    fs::create_directory(home);
    WriteFile(home + "/notes.txt", "not cvnhost's");
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    // The second run finds its own files beside notes.txt and must come to the same decision as
    // the first.
    for (const char* run : {"first run", "run after cvnhost's files are there"}) {
        const ProcessResult r = RunBriefly(home);
        EXPECT_EQ(r.exitCode, 0) << run << ": " << r.err;
        EXPECT_EQ(Octal(ModeOf(home)), "0755") << run;
        EXPECT_NE(r.err.find("is mode 0755 and holds files that are not cvnhost's: left as it is"), std::string::npos)
            << run << ": " << r.err;
        EXPECT_EQ(Octal(ModeOf(home + "/cvnhost.lock")), "0600") << run;
    }
}

// ---- one cvnhost per home -------------------------------------------------------------------

TEST_F(HomeHygiene, ASecondCvnhostOnAHomeInUseExitsTwoAndChangesNothing) {
    const std::string home = tmp / "home";
    HostRun holder(home, collector, tmp / "debug.txt");
    ASSERT_TRUE(holder.WaitForInventory()) << fault::Tail(holder.process().Err());
    // Looked up before any second cvnhost is started, while the holder is the only child of that
    // name.
    const pid_t pid = CvnhostChild();
    ASSERT_GT(pid, 0);
    // Stopped, the holder keeps its lock and writes nothing while the home is compared.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // kill returns before the stop has necessarily taken effect; a snapshot taken earlier could
    // still catch a write by the holder.
    ASSERT_TRUE(holder.process().PollUntil([&] { return ProcessState(pid) == 'T'; }, 10));
    WriteFile(tmp / "policy.xml", "<Policy><HostResource/></Policy>");

    const std::vector<std::string> seconds[] = {
        {},
        {"--set", "Machine/Owner=second", "--print"},
        {"--policy", tmp / "policy.xml"},
    };
    for (const auto& extra : seconds) {
        std::string label = "second cvnhost with";
        for (const auto& a : extra) label += " " + a;
        // Taken anew for each run, so that a difference is blamed on the run that made it.
        const auto before = Snapshot(home);
        const ProcessResult r = RunBriefly(home, extra);
        const auto after = Snapshot(home);
        EXPECT_EQ(r.exitCode, 2) << label << ": " << r.err;
        // The space after the id keeps process 123 from matching a message about 1234.
        EXPECT_NE(r.err.find("is in use by cvnhost process " + std::to_string(pid) + " "), std::string::npos)
            << label << ": " << r.err;
        EXPECT_EQ(r.out.find("Loaded"), std::string::npos) << label;
        EXPECT_EQ(Differences(before, after), "") << label;
    }

    // A stopped process does not act on a request to end, so it is resumed before Stop. The checks
    // in the loop are EXPECTs, so a failed one still leads here.
    kill(pid, SIGCONT);
    const ProcessResult r = holder.Stop();
    EXPECT_EQ(r.exitCode, 0) << fault::Tail(r.err);
}

TEST_F(HomeHygiene, CvnhostsStartedTogetherOnOneHomeRunOneAtATime) {
    const std::string home = tmp / "home";
    std::vector<std::unique_ptr<Process>> hosts;
    for (int i = 0; i < 4; ++i) {
        // With --for 2 the winner keeps the home while the others try it. Had it ended before
        // another one started, that one would run as well and `ran` would be 2.
        hosts.push_back(std::make_unique<Process>(
            std::vector<std::string>{CVNHOST_PATH, "--home", home, "--plugin", PLUGIN_PATH, "--for", "2"},
            std::map<std::string, std::string>{{"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
                                               {"CVN_TEST_COLLECTOR_DIR", collector}}));
    }
    int ran = 0, refused = 0;
    for (auto& host : hosts) {
        const ProcessResult r = host->Wait(30);
        // A host that ends in some other way counts in neither total, so one of the two checks
        // below fails.
        if (r.exitCode == 0 && r.out.find("Loaded") != std::string::npos) ++ran;
        if (r.exitCode == 2 && r.err.find("is in use by cvnhost process") != std::string::npos) ++refused;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(refused, 3);
}

TEST_F(HomeHygiene, AHolderKilledWithSigkillLeavesTheHomeUsable) {
    const std::string home = tmp / "home";
    {
        HostRun holder(home, collector, tmp / "debug.txt");
        ASSERT_TRUE(holder.process().WaitForOutput("Loaded ", 20)) << holder.process().Err();
        const ProcessResult killed = holder.Kill();
        ASSERT_EQ(killed.signal, SIGKILL);
    }
    ASSERT_TRUE(fs::exists(home + "/cvnhost.lock"));  // left behind, with the dead holder's id
    HostRun next(home, collector, tmp / "debug-next.txt");
    const bool ended = next.WaitForInventory();
    const pid_t pid = CvnhostChild();
    // Compared whole: the new id must replace the dead holder's, with no digits of a longer old id
    // left behind it.
    EXPECT_EQ(ReadFile(home + "/cvnhost.lock"), std::to_string(pid) + "\n");
    const ProcessResult r = next.Stop();
    EXPECT_TRUE(ended) << fault::Tail(r.err);
    EXPECT_EQ(r.exitCode, 0) << fault::Tail(r.err);
    EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
}

// ---- an AppInfo store that is not usable -----------------------------------------------------

struct BadStore {
    const char* name;
    // Called with the path of appinfo.txt once the home exists; puts there whatever the case
    // needs, not necessarily a file.
    std::function<void(const std::string& path)> make;
    const char* message;  // expected in standard error
    bool needsNonRoot = false;
    bool seenByHomeCheck = false;  // refused by cvnhost's look at the home, before the store is opened
};

void PrintTo(const BadStore& c, std::ostream* os) { *os << c.name; }

// The text is captured by copy because the returned function outlives this call. As a std::string
// it can also carry a NUL byte, provided it was built with a length.
std::function<void(const std::string&)> Content(std::string text) {
    return [text](const std::string& path) {
        WriteFile(path, text);
        chmod(path.c_str(), 0600);  // as cvnhost keeps it: the refused run must not have to change it
    };
}

class UnusableStore : public HomeHygiene, public ::testing::WithParamInterface<BadStore> {};

TEST_P(UnusableStore, EndsTheRunBeforeLoadWithExitTwo) {
    const BadStore& c = GetParam();
    if (c.needsNonRoot && geteuid() == 0) return fakes::RunThisTestUnprivileged();  // root reads every file
    const std::string home = tmp / "home";
    fs::create_directory(home);
    const std::string store = home + "/appinfo.txt";
    c.make(store);
    const auto before = Snapshot(home);
    const ProcessResult r = RunBriefly(home, {"--set", "Machine/Owner=x", "--print"});
    auto after = Snapshot(home);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The home check names the home by its canonical path, the store check names the file as it
    // was given, so the expected prefix depends on who refuses.
    const size_t named = r.err.find(c.seenByHomeCheck ? "cvnhost: home directory " + fs::canonical(home).string() + ": "
                                                      : "cvnhost: AppInfo store " + store + ": ");
    EXPECT_NE(named, std::string::npos) << r.err;
    // Searching from `named` means the reason must follow the prefix. If the prefix was not found,
    // this search starts at npos and fails too.
    EXPECT_NE(r.err.find(c.message, named), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Loaded"), std::string::npos) << r.out;
    // Nothing pushed, seeded or stored: only the lock of the run was added.
    after.erase("cvnhost.lock");
    // Creating the lock file changes the home's own modification time, so the home's entry is left
    // out on both sides.
    after.erase(".");
    auto expected = before;
    expected.erase(".");
    EXPECT_EQ(Differences(expected, after), "");
    // Lifts the mode 0 of the Unreadable case. The result is not checked, since chmod follows
    // links and fails on the symlink loop.
    chmod(store.c_str(), 0600);
}

const BadStore kBadStores[] = {
    {"Unreadable",
     [](const std::string& p) {
         WriteFile(p, "A=B\n");
         chmod(p.c_str(), 0);
     },
     "cannot be read: Permission denied", true},
    {"ASymlinkLoop", [](const std::string& p) { symlink(p.c_str(), p.c_str()); }, "appinfo.txt is a symbolic link (to ",
     false, true},
    {"ADirectory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
    {"AFifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "not a regular file"},
    {"LineWithoutEquals", Content("A=B\njust text\n"), "not a store of key=value lines: line 2: no unescaped \"=\""},
    {"OnlyAnEscapedEquals", Content("A\\=B\n"), "line 1: no unescaped \"=\""},
    {"EmptyKey", Content("=value\n"), "line 1: an empty key"},
    {"UnknownEscape", Content("A=B\nK=C:\\temp\n"), "line 2: unknown escape \"\\t\""},
    {"BackslashAtTheEnd", Content("K=v\\\n"), "line 1: a backslash at the end of the line"},
    {"NotUtf8", Content("Machine/Owner=\xD5\xC5\xC8\xFD\n"), "line 1: not UTF-8"},
    {"NulByte", Content(std::string("K=a\0b\n", 6)), "line 1: a NUL byte"},
    {"CarriageReturnInsideALine", Content("K=a\rb\n"), "line 1: a carriage return inside the line"},
};

INSTANTIATE_TEST_SUITE_P(All, UnusableStore, ::testing::ValuesIn(kBadStores),
                         [](const auto& info) { return std::string(info.param.name); });

// What an editor may leave is still a store, and --set keeps what it held.
TEST_F(HomeHygiene, AHandEditedStoreIsKeptAndSeeded) {
    const std::string home = tmp / "home";
    fs::create_directory(home);
    // Holds a UTF-8 byte order mark, CRLF and LF line ends, an empty line, an escaped "=", a key
    // given twice and a last line without a line end.
    WriteFile(home + "/appinfo.txt", "\xEF\xBB\xBFZ/Last=1\r\n\r\nA/Eq=x\\=y\r\nA/Twice=old\nA/Twice=new\nM/Name=张三");
    const ProcessResult r = RunBriefly(home, {"--set", "B/New=2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string store = ReadFile(home + "/appinfo.txt");
    // The plug-in adds keys of its own between them.
    size_t at = 0;
    // In key order, not file order: Z/Last came first in the file. The later A/Twice wins, and
    // "x\=y" is written back as "x=y", since only the first unescaped "=" separates key from
    // value.
    for (const char* line : {"A/Eq=x=y\n", "A/Twice=new\n", "B/New=2\n", "M/Name=张三\n", "Z/Last=1\n"}) {
        const size_t found = store.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " in order in\n" << store;
        // After a miss the position stays where it was, so the remaining lines are still looked
        // for.
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(store.find("old"), std::string::npos) << store;
    // A carriage return at the end of a line is dropped on reading, unlike one inside a line,
    // which kBadStores expects to be refused.
    EXPECT_EQ(store.find('\r'), std::string::npos) << store;
}

}  // namespace
}  // namespace clienttest
