/*
 * Tests the Linux versions of the services that the plug-in gets through Env: stop signal, clock,
 * debug output, host directory, installer and host probe. They run against the real system, with
 * environment variables and temporary files steering them. ScopedEnv sets a variable for one
 * block, and several tests build the object first and change the variable afterwards, so the
 * setting has to be looked up at each call.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"
#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TempDir.h"

namespace {

using fakes::ScopedEnv;
using fakes::TempDir;

// Binary mode and getline remove just the "\n", so a "\r" left in the log would show up in the
// comparison.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The one check on the real clock: a stop must end a long sleep at once.
TEST(StopSignalTest, RaiseEndsARealSleepPromptly) {
    hostres::StopSignal stop;
    hostres::LinuxClock clock;
    // Starts as true so that the check fails unless Sleep really reports an early end. The thread
    // writes slept and took, and the test reads them only after join.
    bool slept = true;
    std::chrono::steady_clock::duration took{};
    std::thread sleeper([&] {
        const auto start = std::chrono::steady_clock::now();
        slept = clock.Sleep(10000, &stop);
        took = std::chrono::steady_clock::now() - start;
    });
    // Gives the thread time to enter Sleep. If it is late, the signal is already raised and Sleep
    // must still return false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.Raise();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_LT(took, std::chrono::milliseconds(2000));  // ~20 ms; generous for loaded machines
    EXPECT_TRUE(stop.Raised());
}

TEST(StopSignalTest, WaitAfterRaiseReturnsAtOnce) {
    hostres::StopSignal stop;
    EXPECT_FALSE(stop.WaitFor(0));
    stop.Raise();
    // The signal stays raised once set. The two results run opposite ways: WaitFor returns true
    // when raised, Sleep returns false when cut short.
    EXPECT_TRUE(stop.WaitFor(10000));
    hostres::LinuxClock clock;
    EXPECT_FALSE(clock.Sleep(10000, &stop));
}

TEST(LinuxClockTest, NowMatchesLocaltime) {
    hostres::LinuxClock clock;
    const time_t before = time(nullptr);
    // Taken after the reference time, so hour, minute and second may already differ and are not
    // compared. The tm fields count years from 1900 and months from 0, hence the offsets below.
    const hostres::LocalTime now = clock.Now();
    tm expected{};
    localtime_r(&before, &expected);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.dayOfWeek, expected.tm_wday);
    EXPECT_EQ(now.day, expected.tm_mday);
    EXPECT_GE(now.milliseconds, 0);
    EXPECT_LT(now.milliseconds, 1000);
}

TEST(LinuxDebugOutputTest, OneUtf8LinePerCall) {
    TempDir dir;
    const std::string file = dir.path() + "/debug.log";
    ScopedEnv target("CVN_DEBUG_OUTPUT", file.c_str());
    auto gbk = hostres::MakeIconvCodePage("GBK");
    ASSERT_NE(gbk, nullptr);
    hostres::LinuxDebugOutput debug(*gbk);
    debug.WriteA("CvnHostResPlugin is loaded....\n");
    debug.WriteA("\xCE\xB4\xD6\xAA");  // GBK
    debug.WriteW(u"CvnHostRes Unload In \n");
    debug.WriteW(u"从不\r\n");
    debug.WriteA("");
    debug.WriteA(nullptr);
    // Six calls give five lines: of the last two, the empty text and the null, just one adds a
    // line. A trailing "\n" or "\r\n" is not doubled, and the blank before it is kept.
    EXPECT_EQ(ReadLines(file), (std::vector<std::string>{"CvnHostResPlugin is loaded....", "未知",
                                                         "CvnHostRes Unload In ", "从不", ""}));
}

TEST(LinuxDebugOutputTest, DashMeansStandardErrorUnsetMeansNothing) {
    auto utf8 = hostres::MakeIconvCodePage("UTF-8");
    hostres::LinuxDebugOutput debug(*utf8);
    // The cast gives both list elements one type; a bare nullptr beside "" would not compile here.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv target("CVN_DEBUG_OUTPUT", value);
        ::testing::internal::CaptureStderr();
        debug.WriteA("lost\n");
        debug.WriteW(u"lost");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    ScopedEnv target("CVN_DEBUG_OUTPUT", "-");
    ::testing::internal::CaptureStderr();
    debug.WriteA("one\n");
    debug.WriteW(u"two");
    // "one\n" and "two" both end in a single newline: it is added where the text lacks it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "one\ntwo\n");
}

TEST(LinuxDebugOutputTest, ConcurrentLinesStayWhole) {
    TempDir dir;
    const std::string file = dir.path() + "/debug.log";
    ScopedEnv target("CVN_DEBUG_OUTPUT", file.c_str());
    auto utf8 = hostres::MakeIconvCodePage("UTF-8");
    hostres::LinuxDebugOutput debug(*utf8);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each line is the thread's digit plus 300 equal characters, so pieces of two lines
            // run together would break the length or the payload check.
            for (int i = 0; i < kLines; ++i) debug.WriteA((std::to_string(t) + payload + "\n").c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    const auto lines = ReadLines(file);
    // 4 threads times 200 lines: 800, with none lost or split.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), payload.size() + 1);
        ASSERT_EQ(line.substr(1), payload);
    }
}

TEST(LinuxHostPathsTest, HomeVariableWinsAndEndsInSlash) {
    auto gbk = hostres::MakeIconvCodePage("GBK");
    ASSERT_NE(gbk, nullptr);
    hostres::LinuxHostPaths paths(*gbk);
    {
        ScopedEnv home("CVN_HOST_HOME", "/var/cvn");
        EXPECT_EQ(paths.HostDirectory(), "/var/cvn/");
    }
    {
        ScopedEnv home("CVN_HOST_HOME", "/var/cvn/");
        EXPECT_EQ(paths.HostDirectory(), "/var/cvn/");
    }
    {
        ScopedEnv home("CVN_HOST_HOME", "/var/未知");
        EXPECT_EQ(paths.HostDirectory(), "/var/\xCE\xB4\xD6\xAA/");  // in the ANSI code page
    }
    // With the variable unset or empty, the directory of the running executable is used instead.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv home("CVN_HOST_HOME", value);
        const std::string dir = paths.HostDirectory();
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.back(), '/');
        // Adding "x" makes a file path inside the directory, so parent_path drops the trailing
        // slash and both sides have the same form.
        EXPECT_EQ(std::filesystem::path(dir + "x").parent_path(),
                  std::filesystem::read_symlink("/proc/self/exe").parent_path());
    }
}

TEST(LinuxInstallerUsageTest, EnumerationEndsAtOnce) {
    hostres::LinuxInstallerUsage installer;
    // Filled beforehand to prove that the end of the list also clears the output.
    std::u16string code = u"stale";
    EXPECT_EQ(installer.EnumProducts(0, code), hostres::IInstallerUsage::kNoMoreItems);
    EXPECT_TRUE(code.empty());
}

TEST(LinuxEnvTest, OneBundleForTheProcess) {
    hostres::Env& env = hostres::LinuxEnv();
    EXPECT_EQ(&env, &hostres::LinuxEnv());
    std::u16string code;
    EXPECT_EQ(env.installer.EnumProducts(0, code), hostres::IInstallerUsage::kNoMoreItems);
    // The test does not pick the shared bundle's code page, so the round trip keeps to ASCII.
    EXPECT_EQ(env.codePage.AnsiToWide(env.codePage.WideToAnsi(u"abc")), u"abc");
}

TEST(LinuxHostProbeTest, ProductFromOsRelease) {
    TempDir dir;
    const std::string file = dir.path() + "/os-release";
    // NAME and PRETTY_NAME differ, which shows that the longer one is taken, without its quotes.
    std::ofstream(file) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
    hostres::LinuxHostProbe probe(file);
    std::u16string name;
    std::u16string servicePack = u"stale";
    ASSERT_TRUE(probe.ReadOsProduct(name, servicePack));
    EXPECT_EQ(name, u"Debian GNU/Linux 12 (bookworm)");
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    EXPECT_EQ(servicePack, hostres::Utf8ToUtf16(system.release));  // the kernel release stands in for it

    hostres::LinuxHostProbe missing(dir.path() + "/absent");
    // Without the release file the whole call fails, although the kernel release could still be
    // read.
    EXPECT_FALSE(missing.ReadOsProduct(name, servicePack));
    std::array<uint8_t, 512> block{};
    EXPECT_FALSE(missing.ReadSystemDiskIdentify(block));
}

}  // namespace
