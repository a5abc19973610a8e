// cvnhost delivering --policy as a real process: a large policy goes through in
// seconds with memory that grows with the file, a stop signal in the middle of
// its delivery ends the run within about a second, and a document that is not
// well-formed XML ends the run before Load.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

// The two sections with `items` items between them, as cvnhost reads a policy file.
std::string PolicyOf(int items) {
    std::string xml = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policy><HostResource><StartupTime>";
    xml.reserve(xml.size() + static_cast<size_t>(items) * 24 + 64);
    for (int i = 0; i < items / 2; ++i) xml += "<Item>08:00-18:00</Item>";
    xml += "</StartupTime><ShutdownTime>";
    for (int i = items / 2; i < items; ++i) xml += "<Item>20:00-23:00</Item>";
    return xml + "</ShutdownTime></HostResource></Policy>\n";
}

struct Measured {
    int exitCode = -1;
    std::string out, err;
    double seconds = 0;
    long maxRssKb = 0;
};

// Runs cvnhost to its end with its output in files, and its peak memory from wait4.
Measured RunMeasured(const std::vector<std::string>& args, const TempDir& tmp, double timeoutSeconds) {
    const std::string outPath = tmp / "run.out", errPath = tmp / "run.err";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Measured m;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeoutSeconds) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << "cvnhost still ran after " << timeoutSeconds << " s";
            break;
        }
        usleep(5000);
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) m.exitCode = WEXITSTATUS(status);
    m.maxRssKb = usage.ru_maxrss;
    m.out = ReadFile(outPath);
    m.err = ReadFile(errPath);
    return m;
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

class PolicyDelivery : public ::testing::Test {
protected:
    std::vector<std::string> Args(const std::string& policyFile) const {
        return {CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--for", "0", "--policy", policyFile};
    }
    TempDir tmp;
};

TEST_F(PolicyDelivery, ALargePolicyIsDeliveredInSecondsWithMemoryThatGrowsWithTheFile) {
    // 200,000 items took a minute when every item was looked up from the first
    // one (a second with ten times as many items now); memory per byte of policy
    // is about ten bytes here (the wide text, the parsed document, one handle and
    // one item per element).
    const std::string smallFile = tmp / "small.xml", largeFile = tmp / "large.xml";
    WriteFile(smallFile, PolicyOf(20000));
    WriteFile(largeFile, PolicyOf(200000));
    const Measured small = RunMeasured(Args(smallFile), tmp, 120);
    const Measured large = RunMeasured(Args(largeFile), tmp, 120);
    for (const Measured* m : {&small, &large}) {
        EXPECT_EQ(m->exitCode, 0) << m->err;
        EXPECT_NE(m->out.find("Policy delivered to HostRes/PolicyChanged: result 0\n"), std::string::npos) << m->out;
        EXPECT_NE(m->out.find("Unloaded\n"), std::string::npos) << m->out;
    }
    EXPECT_LT(large.seconds, 20.0);
    if (!Sanitized()) {  // a sanitizer's shadow memory and quarantine are not the program's
        const double grownBytes = (large.maxRssKb - small.maxRssKb) * 1024.0;
        const double fileBytes = static_cast<double>(fs::file_size(largeFile) - fs::file_size(smallFile));
        EXPECT_LT(grownBytes, 20 * fileBytes) << small.maxRssKb << " kB, then " << large.maxRssKb << " kB";
    }
}

TEST_F(PolicyDelivery, AStopSignalDuringALargeDeliveryEndsTheRunWithinAboutASecond) {
    // A million items: the delivery takes about half a second in an optimised
    // build and several in a sanitized one, so the signal, sent as soon as Load
    // has returned, comes while it runs.
    const std::string file = tmp / "policy.xml";
    WriteFile(file, PolicyOf(1000000));
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Process p({CVNHOST_PATH, "--home", tmp / "home", "--plugin", PLUGIN_PATH, "--policy", file});
        ASSERT_TRUE(p.WaitForOutput("Loaded ", 120)) << p.Err();
        const auto signalled = std::chrono::steady_clock::now();
        p.Signal(sig);
        const ProcessResult r = p.Wait(60);
        const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(r.out.find("Policy delivery to HostRes/PolicyChanged interrupted by " + name + ": result 0\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Policy delivered"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Unloaded\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("still running after Unload"), std::string::npos) << r.err;
        // Unload stops the read at its next item, then the scan thread; what is
        // left is the parse in flight and freeing the document.
        EXPECT_LT(stopSeconds, Sanitized() ? 5.0 : 2.0);
    }
}

TEST_F(PolicyDelivery, ADocumentThatIsNotWellFormedEndsTheRunBeforeLoad) {
    struct Case {
        const char* what;
        std::string content;
        std::string message;  // after "policy file FILE is not well-formed XML: "
    } cases[] = {
        {"mismatched tags", "<Policy><HostResource></Policy>",
         "Start-end tags mismatch at byte 24 (line 1, column 25)"},
        {"cut off", "<Policy><HostResource><StartupTime><Item>08:00", "Start-end tags mismatch at byte 45"},
        {"two root elements", "<Policy/>\n<Policy/>", "More than one document element at byte 11 (line 2, column 2)"},
        {"text after the root", "<Policy/>\ntrailing",
         "Text outside the document element at byte 10 (line 2, column 1)"},
        {"empty", "", "No document element found at byte 0 (line 1, column 1)"},
        {"a byte-order mark and white space", "\xEF\xBB\xBF  \n",
         "No document element found at byte 6 (line 2, column 1)"},
        {"after a byte-order mark, offsets in the file", "\xEF\xBB\xBF<a><b></a>",
         "Start-end tags mismatch at byte 11"},
        {"an error on a later line", "<Policy>\n  <HostResource>\n    <Item a=1/>\n</HostResource></Policy>",
         "Error parsing element attribute at byte 38 (line 3, column 13)"},
        {"a NUL byte", std::string("<Policy>\0</Policy>", 18), "NUL character at byte 8 (line 1, column 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = tmp / "bad.xml";
        WriteFile(file, c.content);
        const ProcessResult r = RunProcess(Args(file), {}, {}, 60);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("cvnhost: policy file " + file + " is not well-formed XML: " + c.message),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Loaded"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(tmp / "home/HostResource.db"));  // the plug-in never ran
    }
}

}  // namespace
}  // namespace clienttest
