/*
 * Implements the clock, debug output, host directory and installer queries for Linux, and builds
 * the one bundle that joins them with the status block, INI reader and host probe. LinuxEnv()
 * creates that bundle on its first call and hands out the same references afterwards. Debug
 * output, paths and INI reader share the bundle's single code page object, so they agree on what
 * ANSI text means.
 */
#include "platform/LinuxEnv.h"

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/CodePage.h"
#include "platform/CodePageName.h"

namespace hostres {

// ---- Clock ----------------------------------------------------------------

uint32_t LinuxClock::TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits and then truncated, so the count wraps after 2^32 ms, about 49.7 days.
    // Unsigned subtraction of two ticks stays right across one wrap.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

bool LinuxClock::Sleep(uint32_t ms, StopSignal* stop) {
    // The result is inverted: true means WaitFor returned false.
    if (stop != nullptr) return !stop->WaitFor(ms);
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the unslept time back in `left`, so a signal resumes the wait instead of
    // restarting it.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    return true;
}

LocalTime LinuxClock::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    LocalTime t;
    // tm counts years from 1900 and months from 0.
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.dayOfWeek = parts.tm_wday;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.milliseconds = static_cast<int>(ts.tv_nsec / 1000000L);
    return t;
}

// ---- Debug output ---------------------------------------------------------

void LinuxDebugOutput::WriteA(const char* text) {
    if (text == nullptr) return;
    WriteLine(codePage_.AnsiToUtf8(text));
}

void LinuxDebugOutput::WriteW(const char16_t* text) {
    if (text == nullptr) return;
    WriteLine(Utf16ToUtf8(text));
}

void LinuxDebugOutput::WriteLine(std::string line) {
    // The order matters: "\r" can only be seen at the end once "\n" is gone. A trailing "\r"
    // without "\n" is dropped too.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.push_back('\n');

    // Held through the whole write loop, so a line written in several pieces isn't mixed with
    // another thread's.
    std::lock_guard<std::mutex> lock(mutex_);
    const char* target = std::getenv("CVN_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0') return;
    const bool toStderr = target[0] == '-' && target[1] == '\0';
    // One write() per line on an O_APPEND descriptor keeps lines whole even when
    // another process appends to the same file.
    const int fd = toStderr ? STDERR_FILENO : open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Standard error belongs to the process and must stay open.
    if (!toStderr) close(fd);
}

// ---- Host paths -----------------------------------------------------------

std::string LinuxHostPaths::HostDirectory() {
    std::string dir;
    const char* home = std::getenv("CVN_HOST_HOME");
    if (home != nullptr && *home != '\0') {
        dir = home;
    } else {
        char buffer[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
        // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
        // shortened path and counts as unknown.
        if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
            dir.assign(buffer, static_cast<size_t>(n));
            // "/opt/app/host" becomes "/opt/app/".
            dir.resize(dir.rfind('/') + 1);  // keeps the "/"; an absolute link always has one
        } else {
            dir = "./";  // unknown: the current directory
        }
    }
    // Needed for a CVN_HOST_HOME given without the final "/".
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return codePage_.Utf8ToAnsi(dir);
}

// ---- Installer usage ------------------------------------------------------

uint32_t LinuxInstallerUsage::EnumProducts(uint32_t, std::u16string& productCode) {
    // Ends the enumeration at any index, including the first.
    productCode.clear();
    return kNoMoreItems;
}

uint32_t LinuxInstallerUsage::GetProductName(const std::u16string&, std::u16string& name) {
    name.clear();
    return kUnknownProduct;
}

uint32_t LinuxInstallerUsage::EnumFeatures(const std::u16string&, uint32_t, std::u16string& feature) {
    feature.clear();
    return kUnknownProduct;
}

uint32_t LinuxInstallerUsage::GetFeatureUsage(const std::u16string&, const std::u16string&, uint32_t& useCount,
                                              uint16_t& lastUsedDosDate) {
    // The outputs are set despite the error code, so a caller never sees leftovers from an earlier
    // call.
    useCount = 0;
    lastUsedDosDate = 0;
    return kUnknownProduct;
}

// ---- The bundle -----------------------------------------------------------

namespace {

// Falls back to UTF-8 when no converter can be made for the resolved name.
std::unique_ptr<ICodePage> ProcessCodePage() {
    if (auto codePage = MakeIconvCodePage(ResolveAnsiCodePageName("CvnHostResPlugin"))) return codePage;
    return MakeIconvCodePage("UTF-8");
}

struct LinuxEnvironment {
    // Must stay the first member: members are built in declaration order, and debug, paths and ini
    // bind to *codePage. Destruction runs in reverse, so the code page also outlives them. For the
    // same reason env, which refers to all the others, comes last.
    std::unique_ptr<ICodePage> codePage = ProcessCodePage();
    LinuxClock clock;
    LinuxDebugOutput debug{*codePage};
    LinuxHostPaths paths{*codePage};
    LinuxStatusBlock statusBlock;
    LinuxIniReader ini{*codePage};
    LinuxInstallerUsage installer;
    LinuxHostProbe probe;
    Env env{clock, debug, paths, *codePage, statusBlock, ini, installer, probe};
};

}  // namespace

// The static is built once even when several threads make the first call together.
Env& LinuxEnv() {
    // Destroyed with the module: every thread that uses it has ended by then,
    // since Unload joins them all, and a host that reloads the plug-in gets no leak.
    static LinuxEnvironment environment;
    return environment.env;
}

}  // namespace hostres
