// An unknown $CVN_ANSI_CODEPAGE: the plug-in and the stand-in libraries both
// read it as UTF-8, so a run under it uses the same database as a UTF-8 run and
// finds nothing new to send.
#include <algorithm>
#include <iostream>

#include "tests/cvnhost/FaultSupport.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest::fault {
namespace {

TEST(CodePageFallback, AnUnknownCodePageRunsAsUtf8) {
    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    fs::create_directories(home);
    WriteCollector(collector, FirstInventory());

    // What each run sent beyond the runs before it, by kind and action.
    std::vector<std::vector<std::string>> sentByRun;
    size_t before = 0;
    for (const char* codePage : {"UTF-8", "BOGUS", "UTF-8"}) {
        SCOPED_TRACE(codePage);
        HostRun run(home, collector, tmp / "debug.txt", {{"CVN_ANSI_CODEPAGE", codePage}});
        const bool ended = run.WaitForInventory();
        const ProcessResult r = run.Stop();
        ASSERT_TRUE(ended) << Tail(r.err);
        EXPECT_EQ(r.exitCode, 0) << Tail(r.err);
        const bool warned =
            r.err.find("unknown code page \"BOGUS\" in CVN_ANSI_CODEPAGE, using UTF-8") != std::string::npos;
        EXPECT_EQ(warned, std::string(codePage) == "BOGUS") << Tail(r.err);

        const Observation seen = Observe(home);
        EXPECT_TRUE(seen.unreadable.empty());
        std::vector<std::string> sent;
        for (size_t i = before; i < seen.reports.size(); ++i)
            sent.push_back(seen.reports[i].label + " " + seen.reports[i].action);
        std::sort(sent.begin(), sent.end());
        sentByRun.push_back(sent);
        before = seen.reports.size();
    }
    ASSERT_EQ(sentByRun.size(), 3u);
    EXPECT_GT(sentByRun[0].size(), 10u);
    // The unknown code page's run found what a UTF-8 restart finds: nothing but what every start sends.
    EXPECT_EQ(sentByRun[1], sentByRun[2]);
    EXPECT_LT(sentByRun[1].size(), 4u);
    // One database, where a UTF-8 run keeps it.
    std::vector<std::string> databases;
    for (const std::string& name : ListDirectory(home))
        if (name.find(".db") != std::string::npos && name.find("-") == std::string::npos) databases.push_back(name);
    EXPECT_EQ(databases, std::vector<std::string>{"HostResource.db"});
}

}  // namespace
}  // namespace clienttest::fault
