#include "manager/ClockWatcher.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "contract/abi.h"
#include "manager/CHostResInforMgr.h"
#include "report/Outbox.h"

namespace {

constexpr uint32_t kStepMs = 1000;
constexpr uint32_t kCompareIntervalMs = 10000;
constexpr int64_t kToleranceSeconds = 60;

// Taken the first time a watcher runs in the process, kept afterwards.
struct WatchReferences {
    std::mutex mutex;
    bool taken = false;
    uint32_t tick = 0;
    int64_t time = 0;
};
// Lives with the module; every watcher thread has ended before it is unloaded.
WatchReferences g_watchReferences;

// Local time to calendar seconds, daylight saving decided by the system.
int64_t CalendarSeconds(const hostres::LocalTime& local) {
    tm parts{};
    // tm counts years from 1900 and months from zero: March 2024 becomes 124 and 2.
    parts.tm_year = local.year - 1900;
    parts.tm_mon = local.month - 1;
    parts.tm_mday = local.day;
    parts.tm_hour = local.hour;
    parts.tm_min = local.minute;
    parts.tm_sec = local.second;
    parts.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&parts));
}

std::u16string FormatTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[128] = "";
    // A time that cannot be converted leaves the text empty, and the audit message then carries a
    // blank there.
    if (localtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    const std::string ascii(text);
    return std::u16string(ascii.begin(), ascii.end());
}

void AuditClockChange(int64_t before, int64_t after) {
    const std::u16string oldTime = FormatTime(before);
    const std::u16string message =
        u"检测到本机系统时间被修改,修改前时间：" + oldTime + u",修改后时间：" + FormatTime(after);
    hostres::WriteAudit3x1(4, u"wgcz", u"a", message.c_str(), 1, oldTime.c_str(), 0);
}

}  // namespace

void TimeWatchThreadFunc(hostres::Env& env, hostres::StopSignal& stop) {
    try {
        hostres::IClock& clock = env.clock;
        WatchReferences& refs = g_watchReferences;
        {
            std::lock_guard lock(refs.mutex);
            if (!refs.taken) {
                refs.tick = clock.TickCount();
                refs.time = CalendarSeconds(clock.Now());
                refs.taken = true;
            }
        }
        while (clock.Sleep(kStepMs, &stop)) {
            std::lock_guard lock(refs.mutex);
            // The unsigned difference survives a wrap of the tick counter: from 0xFFFFF000 to
            // 0x00002000 it gives 0x3000, or 12288 ms, which is due.
            if (static_cast<uint32_t>(clock.TickCount() - refs.tick) <= kCompareIntervalMs) continue;
            const int64_t now = CalendarSeconds(clock.Now());
            const int64_t difference = now - refs.time;
            // An undisturbed interval of 11 s gives 11 and passes; a clock set back an hour in
            // that time gives -3589 and is audited.
            if (difference > kToleranceSeconds || difference < -kToleranceSeconds) AuditClockChange(refs.time, now);
            // The new sample becomes the reference even after an audit, so one jump gives one
            // record.
            refs.time = now;
            refs.tick = clock.TickCount();
        }
    } catch (...) {
        // An exception must not leave the thread: it would end the host process.
        env.debug.WriteA("CVN_.\\HostResInforMgr_TimeWatchThreadFunc failed");
    }
}

void TimeWatchThreadFunc(CHostResInforMgr& manager) { TimeWatchThreadFunc(manager.Env(), manager.Stop()); }

void ResetClockWatcherForTest() {
    std::lock_guard lock(g_watchReferences.mutex);
    // Clearing this flag is what counts: the next watcher then overwrites both values.
    g_watchReferences.taken = false;
    g_watchReferences.tick = 0;
    g_watchReferences.time = 0;
}
