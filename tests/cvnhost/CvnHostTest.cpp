// cvnhost run as a real process: what it refuses, and (with the plug-in) what a
// whole run leaves behind.
#include <signal.h>
#include <unistd.h>

#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

// One row of the table of command lines that cvnhost must reject, with the exit code and the piece
// of standard error that show it failed for the expected reason. The parameterized test runs each
// row as its own process with a fresh temporary directory, so rows share no state and can stand in
// any order.
struct BadInput {
    // Becomes the last part of the gtest name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> args;  // after the program name; "{home}" and "{tmp}" are replaced
    int exitCode;                   // 0: any non-zero code
    const char* message;            // expected in standard error
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadInput.
// Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class CvnHostBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(CvnHostBadInput, FailsWithAMessageAndTouchesNothing) {
    TempDir tmp;
    // A plain file that the rows use in three ways: as the home itself, as a parent of the home,
    // and as a plug-in that is no library.
    WriteFile(tmp / "file", "x");
    // E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence. The '<' after it is
    // no continuation byte, so the file is not valid UTF-8.
    WriteFile(tmp / "latin1.xml", "<Policy>\xE9</Policy>");
    const BadInput& c = GetParam();
    std::vector<std::string> args{CVNHOST_PATH};
    // A copy, because the placeholders are replaced in place and the table is const.
    for (std::string a : c.args) {
        // The pair type is spelled out because a braced list in a range-for needs elements of one
        // deducible type. The home is only named here, never created, which gives the check for
        // appinfo.txt its meaning.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{home}", tmp / "home"},
                                       std::pair<std::string, std::string>{"{tmp}", tmp.str()}}) {
            // Each search starts again at the front, so this ends only because no replacement
            // contains its own placeholder. "{tmp}/file/home" becomes the temporary directory
            // followed by "/file/home".
            for (size_t pos; (pos = a.find(from)) != std::string::npos;) a.replace(pos, from.size(), to);
        }
        args.push_back(a);
    }
    const ProcessResult r = RunProcess(args);
    if (c.exitCode != 0) {
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    } else {
        // The plug-in rows leave the exact code open. For a missing plug-in,
        // AMissingPluginFailsBeforeTheHomeIsMade pins it to 1.
        EXPECT_GT(r.exitCode, 0) << r.err;
    }
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    // No row passes --print, so a "Loaded" line would have to show up on standard output.
    EXPECT_EQ(r.out.find("Loaded"), std::string::npos);
    // Nothing was seeded: the store is only written once the plug-in is known to load.
    EXPECT_FALSE(fs::exists(tmp / "home/appinfo.txt"));
}

// Messages are matched as substrings, so a row can leave out the parts that vary, such as the
// temporary path. MissingPlugin and PluginWithoutExports carry a valid --set A=B so that there is
// something to seed, and the check for appinfo.txt can fail if seeding comes too early.
const BadInput kBadInputs[] = {
    {"UnknownOption", {"--home", "{home}", "--bogus"}, 2, "unknown option '--bogus'"},
    {"StrayArgument", {"--home", "{home}", "extra"}, 2, "unknown option 'extra'"},
    {"ForNotANumber", {"--home", "{home}", "--for", "abc"}, 2, "--for: not a number of seconds: 'abc'"},
    {"ForNegative", {"--home", "{home}", "--for", "-1"}, 2, "--for: not a number of seconds: '-1'"},
    {"ForTrailingText", {"--home", "{home}", "--for", "2s"}, 2, "--for: not a number of seconds: '2s'"},
    {"ForWithoutValue", {"--home", "{home}", "--for"}, 2, "--for needs a value"},
    {"SetWithoutEquals",
     {"--home", "{home}", "--set", "Machine/Owner"},
     2,
     "--set: expected KEY=VALUE, got 'Machine/Owner'"},
    {"SetWithEmptyKey", {"--home", "{home}", "--set", "=value"}, 2, "--set: empty key in '=value'"},
    {"HomeIsAFile", {"--home", "{tmp}/file"}, 2, "exists and is not a directory"},
    {"HomeBelowAFile", {"--home", "{tmp}/file/home"}, 2, "cannot be created"},
    {"MissingPlugin", {"--home", "{home}", "--set", "A=B", "--plugin", "{tmp}/none.so"}, 0, "plug-in not found"},
    {"PluginWithoutExports",
     {"--home", "{home}", "--set", "A=B", "--plugin", CLIENT_LIB_DIR "/libCvnUtil.so"},
     0,
     "does not export TLKTerminalPluginInfoEx"},
    {"PluginNotALibrary", {"--home", "{home}", "--plugin", "{tmp}/file"}, 0, "cannot load plug-in"},
    {"MissingPolicyFile", {"--home", "{home}", "--policy", "{tmp}/none.xml"}, 2, "cannot read policy file"},
    {"PolicyNotUtf8", {"--home", "{home}", "--policy", "{tmp}/latin1.xml"}, 2, "is not UTF-8"},
    {"JsonWithoutShow", {"--home", "{home}", "--json"}, 2, "--json belongs to the show command"},
    {"ShowWithARunOption",
     {"show", "--home", "{home}", "--for", "1"},
     2,
     "show takes a TYPE or --all, --json, --wide, --columns, --where, --sort and --home DIR only, not --for"},
    {"WideWithoutShow", {"--home", "{home}", "--wide"}, 2, "--wide belongs to the show command"},
    {"WhereWithoutShow", {"--home", "{home}", "--where", "Name=x"}, 2, "--where belongs to the show command"},
    {"ShowAllWithAType", {"show", "software", "--all", "--home", "{home}"}, 2, "show: a TYPE or --all, not both"},
    {"ShowColumnsWithoutAType",
     {"show", "--columns", "Name", "--home", "{home}"},
     2,
     "show: --columns, --where and --sort go with one TYPE"},
    {"ShowWhereWithoutAValue",
     {"show", "software", "--where", "Name", "--home", "{home}"},
     2,
     "--where: expected FIELD=VALUE or FIELD~VALUE, got 'Name'"},
    {"ShowWithTwoTypes", {"show", "arp", "usb", "--home", "{home}"}, 2, "show: one TYPE at most"},
    {"OnceWithABadBound", {"--home", "{home}", "--once", "--for", "x"}, 2, "--for: not a number of seconds"},
    {"DrainNotANumber",
     {"--home", "{home}", "--once", "--drain", "soon"},
     2,
     "--drain: not a number of seconds: 'soon'"},
    {"DrainWithoutValue", {"--home", "{home}", "--once", "--drain"}, 2, "--drain needs a value"},
    {"ShowWithDrain", {"show", "--drain", "1", "--home", "{home}"}, 2, "show takes a TYPE or --all"},
};

// The generator names each case after its row, as in
// All/CvnHostBadInput.FailsWithAMessageAndTouchesNothing/UnknownOption, instead of by its index. A
// new row then doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(All, CvnHostBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CvnHost, UnreadableHomeIsAnError) {
    if (geteuid() == 0) return fakes::RunThisTestUnprivileged();  // root reads every directory
    TempDir tmp;
    fs::create_directory(tmp / "home");
    fs::permissions(tmp / "home", fs::perms::none);
    const ProcessResult r = RunProcess({fakes::BuiltPath(CVNHOST_PATH), "--home", tmp / "home"});
    // Restored before the checks, so that no unreadable directory is left behind whatever they
    // find.
    fs::permissions(tmp / "home", fs::perms::owner_all);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("home directory"), std::string::npos) << r.err;
}

// A plug-in that cannot run fails before the home is made, and before a policy is read.
TEST(CvnHost, AMissingPluginFailsBeforeTheHomeIsMade) {
    TempDir tmp;
    // The plug-in and the policy file are both missing, so the exit code tells which was looked at
    // first: 1 for the plug-in, 2 for an unreadable policy file (see the row MissingPolicyFile).
    const ProcessResult r = RunProcess(
        {CVNHOST_PATH, "--home", tmp / "a/b/home", "--plugin", tmp / "none.so", "--policy", tmp / "none.xml"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cvnhost: plug-in not found: " + (tmp / "none.so")), std::string::npos) << r.err;
    // Looks at the topmost directory, not at the home, so that a parent made on the way is noticed
    // too.
    EXPECT_FALSE(fs::exists(tmp / "a")) << "the run made directories";
}

TEST(CvnHost, HelpListsTheOptionsTheHomesFilesAndTheExitStatuses) {
    const ProcessResult r = RunProcess({CVNHOST_PATH, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    // Searched one by one as substrings, so order and layout of the help are free. Entries such as
    // "7 --once" tie an exit status to the option it belongs to.
    for (const char* text : {"--home",
                             "--plugin",
                             "--once",
                             "--for",
                             "--set",
                             "--policy",
                             "--print",
                             "--version",
                             "show [TYPE] [--json] [--home DIR]",
                             "show --all",
                             "--wide",
                             "--columns A,B",
                             "--where F=V",
                             "--sort [-]F",
                             "mq/",
                             "audit.log",
                             "HostResource.db",
                             "appinfo.txt",
                             "cvnhost.lock",
                             "collector-cache/",
                             "log4cxx.properties",
                             "Exit status: 0 ok",
                             "5 --once",
                             "6 --once",
                             "7 --once",
                             "--drain SECONDS",
                             "130, 143"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
    }
}

TEST(CvnHost, VersionNamesCvnhostAndThePlugin) {
    const ProcessResult r = RunProcess({CVNHOST_PATH, "--version", "--plugin", PLUGIN_PATH});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Fatal, because the substr below relies on the eight characters of "cvnhost " being there.
    ASSERT_TRUE(r.out.starts_with("cvnhost ")) << r.out;
    // Takes the text between the prefix and the first newline: in "cvnhost 1.2\n" the newline is
    // at 11, so 11 - 8 = 3 characters, "1.2".
    const std::string version = r.out.substr(8, r.out.find('\n') - 8);
    // Needed beside the next check, which an empty string would pass: find_first_not_of finds
    // nothing in it.
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
    EXPECT_NE(r.out.find("\nplug-in HostResourceInformationManagement version 1.0.0.0 (0x01000000)"), std::string::npos)
        << r.out;

    // Without a plug-in the version of cvnhost is still told, and why the plug-in's is not.
    TempDir tmp;
    // Asking for the version succeeds with 0 here, while a run with the same missing plug-in exits
    // 1.
    const ProcessResult without = RunProcess({CVNHOST_PATH, "--version", "--plugin", tmp / "none.so"});
    EXPECT_EQ(without.exitCode, 0) << without.err;
    EXPECT_EQ(without.out, "cvnhost " + version + "\nplug-in: plug-in not found: " + (tmp / "none.so") +
                               ": No such file or directory\n");
}

// ---- Whole runs with the real plug-in (PLUGIN_PATH).

class CvnHostWithPlugin : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so homes are not shared between tests. Runs inside
    // one test do share it: a second pass of a loop starts on the home that the first one left.
    TempDir tmp;
};

// cvnhost's own lines are on standard output, unless --print keeps it for the messages.
TEST_F(CvnHostWithPlugin, LoadsPrintsNameAndVersionAndUnloads) {
    for (const bool print : {false, true}) {
        SCOPED_TRACE(print ? "--print" : "without --print");
        std::vector<std::string> args{CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--for", "2"};
        if (print) args.push_back("--print");
        const ProcessResult r = RunProcess(args, {}, {}, 30);
        // Fatal, because the output of a run that was cut off says nothing about Unload or the
        // summary.
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // With --print the status lines move to standard error and gain the "cvnhost: " prefix, so
        // both the stream and the expected text depend on the mode.
        const std::string& lines = print ? r.err : r.out;
        const std::string prefix = print ? "cvnhost: " : "";
        EXPECT_NE(lines.find(prefix + "Loaded HostResourceInformationManagement version 0x01000000\n"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find(prefix + "Unloaded\n"), std::string::npos) << lines;
        // The search is case-sensitive, so "Loaded" doesn't match inside "Unloaded" and the two
        // positions really are different lines.
        EXPECT_LT(lines.find("Loaded"), lines.find("Unloaded"));
        if (print) {
            EXPECT_EQ(r.out.find("Loaded"), std::string::npos) << r.out;
        }
        // The summary ends every run, after Unload.
        EXPECT_NE(r.err.find("cvnhost: summary of the run ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("  result                   ok\n"), std::string::npos) << r.err;
        // cvnhost itself fails (exit 3) when a thread of the plug-in outlives Unload.
        EXPECT_EQ(r.err.find("still running after Unload"), std::string::npos) << r.err;
        // 2 s of running plus a stop that ends the scan thread's first wait at once.
        EXPECT_LT(r.seconds, 8.0);
    }
}

TEST_F(CvnHostWithPlugin, CreatesAMissingHomeWithItsParents) {
    // The counterpart of AMissingPluginFailsBeforeTheHomeIsMade: the same nested path, but with a
    // plug-in that loads. With --for 0 the run stops without a running period.
    const ProcessResult r =
        RunProcess({CVNHOST_PATH, "--home", tmp / "a/b/home", "--plugin", PLUGIN_PATH, "--for", "0"}, {}, {}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/home"));
}

TEST_F(CvnHostWithPlugin, DefaultsToVarInTheCurrentDirectoryAndThePluginBesideIt) {
    // Neither --home nor --plugin is given. The third argument is the working directory, so the
    // default home lands in the temporary directory and not in the source or build tree.
    const ProcessResult r = RunProcess({CVNHOST_PATH, "--for", "0"}, {}, tmp.str(), 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(tmp / "var"));
}

TEST_F(CvnHostWithPlugin, SetSeedsAppInfoBeforeLoad) {
    const ProcessResult r =
        RunProcess({CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--for", "0", "--set",
                    "Machine/Owner=张三", "--set", "Company/Department/Name=a=b", "--set", "Empty="},
                   {}, {}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each search below includes the newline, so a value with anything added at its end is not
    // accepted.
    const std::string store = ReadFile(tmp / "home/appinfo.txt");
    EXPECT_NE(store.find("Machine/Owner=张三\n"), std::string::npos) << store;
    // A value may itself hold '=' and comes back whole.
    EXPECT_NE(store.find("Company/Department/Name=a=b\n"), std::string::npos) << store;
    // An empty value is accepted, unlike the empty key of the row SetWithEmptyKey.
    EXPECT_NE(store.find("Empty=\n"), std::string::npos) << store;
}

TEST_F(CvnHostWithPlugin, PolicyIsDeliveredToTheSubscribedCallback) {
    // The file starts with the UTF-8 byte order mark EF BB BF, which must neither fail the UTF-8
    // check nor keep the policy from being delivered.
    WriteFile(tmp / "policy.xml",
              "\xEF\xBB\xBF<Policy><HostResource><StartupTime><Item>08:00-18:00</Item></StartupTime>"
              "</HostResource></Policy>");
    const ProcessResult r = RunProcess(
        {CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--for", "0", "--policy", tmp / "policy.xml"},
        {}, {}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Policy delivered to HostRes/PolicyChanged: result 0\n"), std::string::npos) << r.out << r.err;
}

TEST_F(CvnHostWithPlugin, SigtermAndSigintUnloadAndExitZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        // No --for is given, so the signal is what ends the run.
        Process p({CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH});
        // Waits for the plug-in to be loaded, so that the signal reaches a running host and not
        // one still starting.
        ASSERT_TRUE(p.WaitForOutput("Loaded ", 20)) << "signal " << sig;
        p.Signal(sig);
        const ProcessResult r = p.Wait(20);
        EXPECT_FALSE(r.timedOut);
        // An orderly stop gives 0, not the 130 or 143 (128 plus the signal number) that a shell
        // reports for a process killed by SIGINT or SIGTERM.
        EXPECT_EQ(r.exitCode, 0) << "signal " << sig << ": " << r.err;
        EXPECT_NE(r.out.find("Unloaded\n"), std::string::npos) << r.out;
    }
}

TEST_F(CvnHostWithPlugin, ConsoleLoggingIsReplacedByThePropertiesFileOfTheHome) {
    // The home is made by the test here, since the properties file has to be in it before cvnhost
    // starts.
    fs::create_directory(tmp / "home");
    WriteFile(tmp / "home/log4cxx.properties",
              "log4j.rootLogger=DEBUG, file\n"
              "log4j.appender.file=org.apache.log4j.FileAppender\n"
              "log4j.appender.file.File=" +
                  (tmp / "home/plugin.log") +
                  "\n"
                  "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.file.layout.ConversionPattern=%m%n\n");
    const ProcessResult r =
        RunProcess({CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--for", "0"}, {}, {}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The appender of the file exists once log4cxx was configured from it.
    EXPECT_TRUE(fs::exists(tmp / "home/plugin.log"));
}

}  // namespace
}  // namespace clienttest
