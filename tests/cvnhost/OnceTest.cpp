// cvnhost --once as a process over the test collector: it ends after the first
// complete inventory, says why when it cannot, and stops at once on a signal.
#include <signal.h>

#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

class Once : public ::testing::Test {
protected:
    void SetUp() override { fault::WriteCollector(collector, fault::FirstInventory()); }

    ProcessResult RunOnce(const std::vector<std::string>& args = {}, double seconds = kRunSeconds) {
        std::vector<std::string> all{"--once"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProcess(Cvnhost(home, all), CollectorEnvironment(collector, tmp / "debug.txt"), {}, seconds);
    }

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
};

TEST_F(Once, EndsAfterTheFirstCompleteInventoryWithASummary) {
    const ProcessResult r = RunOnce({"--set", "Runtime/HostResInventoryNow=0"});
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 40);
    EXPECT_NE(r.err.find("cvnhost: scan state 2 pass 1\n"), std::string::npos) << r.err;
    // The first pass starts at once: no 10 s wait, no 60 s account period.
    EXPECT_LT(r.seconds, 45) << Tail(r.err);
    EXPECT_EQ(SummaryValue(r.err, "scan"), "first complete inventory after pass 1") << r.err;
    EXPECT_EQ(SummaryValue(r.err, "result"), "ok") << r.err;

    // The summary counts what the spool and the audit log hold.
    const auto spool = SpoolMessages(home);
    int stored = 0;
    for (const auto& [key, n] : spool) stored += n;
    EXPECT_GT(stored, 10);
    EXPECT_EQ(SummaryValue(r.err, "messages stored"), std::to_string(stored)) << r.err;
    EXPECT_EQ(SummaryMessages(r.err), spool) << r.err;
    EXPECT_EQ(spool.count({"SOFTWARE", "Add"}), 1u) << r.err;
    const std::string audit = ReadFile(home + "/audit.log");
    EXPECT_EQ(SummaryValue(r.err, "audit records written"),
              std::to_string(std::count(audit.begin(), audit.end(), '\n')))
        << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages refused"), "0");
    EXPECT_EQ(SummaryValue(r.err, "plug-in error log lines"), "0");

    // The key is read at Load only: what the home held is back afterwards.
    const std::string store = ReadFile(home + "/appinfo.txt");
    EXPECT_NE(store.find("Runtime/HostResInventoryNow=0\n"), std::string::npos) << store;

    // A second --once on the unchanged machine finds nothing new to report in software.
    const ProcessResult again = RunOnce();
    EXPECT_EQ(again.exitCode, 0) << Tail(again.err, 40);
    EXPECT_EQ(SummaryMessages(again.err).count({"SOFTWARE", "Add"}), 0u) << again.err;
}

// The tables cannot be made (a directory in the database's place): two failing
// tries a pass apart, then exit 5 with the plug-in's reason.
// A second --once --print prints only what changed: standard error says where the rest is.
TEST_F(Once, ASecondPrintSaysWhereTheStoredInventoryIs) {
    const ProcessResult first = RunOnce({"--print"});
    ASSERT_EQ(first.exitCode, 0) << Tail(first.err, 40);
    EXPECT_EQ(first.err.find("since the last inventory"), std::string::npos) << first.err;
    const ProcessResult again = RunOnce({"--print"});
    ASSERT_EQ(again.exitCode, 0) << Tail(again.err, 40);
    const std::string where = "; the stored inventory: cvnhost show --home " + fs::canonical(home).string() + "\n";
    const std::string said = SummaryValue(again.err, "messages stored") == "0"
                                 ? "\ncvnhost: no change since the last inventory" + where
                                 : "\ncvnhost: printed only the changes since the last inventory" + where;
    EXPECT_NE(again.err.find(said + "cvnhost: summary of the run ("), std::string::npos) << again.err;
    // Without --print nothing was printed, so there is nothing to explain.
    const ProcessResult quiet = RunOnce();
    EXPECT_EQ(quiet.err.find("since the last inventory"), std::string::npos) << quiet.err;
}

// A run that goes on says once that its first inventory is complete; the scan
// states come only when they change, not at every pass.
TEST_F(Once, ARunThatGoesOnSaysWhenItsFirstInventoryIsComplete) {
    const ProcessResult r = RunProcess(Cvnhost(home, {"--set", "Runtime/HostResInventoryNow=1", "--for", "13"}),
                                       CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 40);
    const std::string line = "\nFirst inventory complete: ";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
    const std::string rest = r.out.substr(at + line.size(), r.out.find('\n', at + 1) - at - line.size());
    EXPECT_NE(rest.find(" messages stored; running for "), std::string::npos) << rest;
    EXPECT_NE(rest.find(" s more, or until SIGINT or SIGTERM"), std::string::npos) << rest;
    EXPECT_LE(std::stoul(rest), std::stoul(SummaryValue(r.err, "messages stored"))) << rest;
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t i = r.err.find(text); i != std::string::npos; i = r.err.find(text, i + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("cvnhost: scan state 1 pass "), 1u) << r.err;
    EXPECT_EQ(count("cvnhost: scan state 2 pass "), 1u) << r.err;
    // The summary still counts every pass.
    EXPECT_TRUE(SummaryValue(r.err, "scan").starts_with("first complete inventory after pass 1")) << r.err;
}

TEST_F(Once, TablesThatCannotBeInitialisedEndItWithFive) {
    fs::create_directories(home + "/HostResource.db");
    const ProcessResult r = RunOnce();
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 5) << Tail(r.err, 30);
    const size_t said = r.err.find(
        "cvnhost: --once: scanning stopped: the tables of HostResource.db cannot be "
        "initialised (scan state 3 at 2 tries in a row); the plug-in says: ");
    EXPECT_NE(said, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HostResource.db: the tables cannot be initialised", said), std::string::npos) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "tables failing"), "2 reports of scan state 3, still failing") << r.err;
    // The plug-in tries again once a pass (10 s).
    EXPECT_GT(r.seconds, 8) << r.err;
    EXPECT_LT(r.seconds, 45) << r.err;
}

TEST_F(Once, NoCompleteInventoryWithinTheBoundEndsItWithSix) {
    // Loading the plug-in and a first pass take far more than a millisecond.
    const ProcessResult r = RunOnce({"--for", "0.001"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 6) << Tail(r.err, 30);
    EXPECT_NE(r.err.find("cvnhost: --once: no complete inventory within 0.001 s (last scan state "), std::string::npos)
        << r.err;
    EXPECT_LT(r.seconds, 20) << r.err;
}

struct StopCase {
    int signal;
    int exitCode;
    const char* name;
};

class OnceStopped : public Once, public ::testing::WithParamInterface<StopCase> {};

// A --once that cannot finish (its tables fail) ends promptly on a signal.
TEST_P(OnceStopped, BySignalPromptlyWithItsCode) {
    fs::create_directories(home + "/HostResource.db");
    Process p(Cvnhost(home, {"--once"}), CollectorEnvironment(collector, tmp / "debug.txt"));
    ASSERT_TRUE(p.PollUntil([&] { return p.Err().find("cvnhost: scan state 3 ") != std::string::npos; }, 30, 20))
        << p.Err();
    const double sent = p.Seconds();
    p.Signal(GetParam().signal);
    const ProcessResult r = p.Wait(30);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << Tail(r.err);
    EXPECT_LT(r.seconds - sent, 5) << r.err;
    EXPECT_NE(r.err.find(std::string("cvnhost: --once: stopped by ") + GetParam().name +
                         " before the inventory was complete\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(SummaryValue(r.err, "result").find("(exit " + std::to_string(GetParam().exitCode) + ")"),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, OnceStopped,
                         ::testing::Values(StopCase{SIGINT, 130, "SIGINT"}, StopCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the run could not store makes it fail (exit 4), with the reason on
// standard error when it happens and in the summary, for --once and --for alike.
struct FailureCase {
    const char* name;
    std::function<void(const std::string& home)> make;
    std::vector<std::string> args;
    const char* said;    // on standard error
    const char* result;  // the summary's result
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void Garbage(const std::string& path) { WriteFile(path, std::string(8192, '\x5a')); }

const FailureCase kFailures[] = {
    {"SpoolIsAFile",
     [](const std::string& h) { WriteFile(h + "/mq", ""); },
     {"--once"},
     "/mq: cannot be made a private directory: Not a directory; the plug-in keeps it and tries again\n",
     "messages not taken by the spool (exit 4)"},
    {"SpoolIsAFileFor",
     [](const std::string& h) { WriteFile(h + "/mq", ""); },
     {"--set", "Runtime/HostResInventoryNow=1", "--for", "6"},
     "/mq: cannot be made a private directory: Not a directory",
     "messages not taken by the spool (exit 4)"},
    {"AuditLogIsADirectory",
     [](const std::string& h) { fs::create_directories(h + "/audit.log"); },
     {"--once"},
     "/audit.log: cannot be opened: Is a directory",
     "audit records not written (exit 4)"},
    {"DatabaseIsGarbage",
     [](const std::string& h) { Garbage(h + "/HostResource.db"); },
     {"--once"},
     "ERROR CvnHostResPlugin: HostResource.db is damaged",
     "a damaged database was moved aside as HostResource.db.corrupt-"},
};

class OnceFailure : public Once, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OnceFailure, ShowsOnStandardErrorAndExitsFour) {
    const FailureCase& c = GetParam();
    fs::create_directories(home);
    c.make(home);
    const ProcessResult r =
        RunProcess(Cvnhost(home, c.args), CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 4) << Tail(r.err, 30);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(SummaryValue(r.err, "result").find(c.result), std::string::npos) << Tail(r.err, 20);
    EXPECT_EQ(r.out.find("cvnhost:"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(All, OnceFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// An error line of the plug-in's log alone (here: the patch knowledge that
// another component provides is missing) is counted, but the run succeeds.
TEST_F(Once, PluginErrorLinesAloneAreCountedButDoNotFailTheRun) {
    fs::create_directories(home);
    WriteFile(home + "/CvnHostSysPatch.ini", "[AllPatchsInfo]\nAdded=1\n");
    _HostSystemPatch patch{};
    hostres::SetFieldText(patch.Name, "KB5030001");
    hostres::SetFieldText(patch.PatchName, "KB5030001");
    fault::WriteRecords(collector + "/CvnGetHostPatchInstSuccess.bin", std::vector<_HostSystemPatch>{patch});
    const ProcessResult r = RunOnce();
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    EXPECT_NE(r.err.find("ERROR CvnHostResPlugin: "), std::string::npos) << r.err;
    EXPECT_TRUE(SummaryValue(r.err, "plug-in error log lines").starts_with("1, the first: ")) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "result"), "ok, with 1 plug-in error log line") << r.err;
}

}  // namespace
}  // namespace clienttest::tool
