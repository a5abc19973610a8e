/*
 * Measures processor, memory, disk and network use and writes it as text into one record. The
 * parsers work on plain text from /proc, and CollectSysResourceFrom reads the sources, gathers the
 * values in SysResourceFacts and hands them to BuildSysResourceRecord. Processor and network use
 * are differences between two passes, so the last counters are kept in one process-wide object
 * behind a mutex. Only a missing or unreadable processor line makes the collection fail; other
 * sources that cannot be read leave their values unset or at zero.
 */
#include "collector/machine/SysResource.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/machine/BaseInfo.h"

namespace cvncollector::inventory {

std::optional<CpuTimes> ParseProcStat(std::string_view stat) {
    for (const std::string_view line : cfgio::Lines(stat)) {
        const std::vector<std::string_view> w = cfgio::Words(line);
        // The exact match takes the line for all processors and passes over "cpu0", "cpu1" and so
        // on.
        if (w.empty() || w[0] != "cpu" || w.size() < 5) continue;
        CpuTimes t;
        // user nice system idle iowait irq softirq steal (guest time is inside user)
        for (size_t i = 1; i < w.size() && i <= 8; ++i) {
            const auto v = ParseUnsigned(w[i]);
            if (!v) return std::nullopt;
            t.total += *v;
            // Fields 4 and 5, idle and iowait, count towards the total but not as busy. "cpu 10 0
            // 5 80 5" gives total 100 and busy 15.
            if (i != 4 && i != 5) t.busy += *v;
        }
        return t;
    }
    return std::nullopt;
}

std::string CpuUsageText(const CpuTimes& before, const CpuTimes& after) {
    // The counters are unsigned, so a step backwards would wrap to a huge number, and an equal
    // total would divide by zero. From 200 busy of 1000 to 230 of 1100 the result is 30/100,
    // "30.0".
    if (after.total <= before.total || after.busy < before.busy) return "0.0";
    const double share =
        static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", share > 1.0 ? 100.0 : share * 100.0);
    return text;
}

std::optional<MemoryFacts> ParseMeminfo(std::string_view meminfo) {
    MemoryFacts m;
    bool total = false, available = false;
    uint64_t freeKiB = 0, buffers = 0, cached = 0;
    for (const std::string_view line : cfgio::Lines(meminfo)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const auto value = LeadingNumber(line.substr(colon + 1));
        if (!value || *value < 0) continue;
        const auto v = static_cast<uint64_t>(*value);
        // The comma operator puts both assignments under the `if`, so the flag is set only
        // together with the value.
        if (key == "MemTotal") m.totalKiB = v, total = true;
        else if (key == "MemAvailable") m.availableKiB = v, available = true;
        else if (key == "MemFree") freeKiB = v;
        else if (key == "Buffers") buffers = v;
        else if (key == "Cached") cached = v;
    }
    // MemTotal is required, while a missing MemAvailable is replaced by the sum of free, buffers
    // and cached as an estimate.
    if (!total) return std::nullopt;
    if (!available) m.availableKiB = freeKiB + buffers + cached;  // kernels before 3.14
    return m;
}

std::optional<uint64_t> ParseInterfaceBytes(std::string_view procNetDev, std::string_view interface) {
    for (const std::string_view line : cfgio::Lines(procNetDev)) {
        const size_t colon = line.find(':');
        // The name is padded with blanks in the table, hence the trim; comparing it whole keeps
        // "eth0" from matching "eth01".
        if (colon == std::string_view::npos || cfgio::Trim(line.substr(0, colon)) != interface) continue;
        const std::vector<std::string_view> w = cfgio::Words(line.substr(colon + 1));
        // The first eight columns are for receiving and the next ones for sending, so the bytes
        // are in columns 0 and 8, and at least nine are needed.
        if (w.size() < 9) return std::nullopt;
        const auto received = ParseUnsigned(w[0]);
        const auto sent = ParseUnsigned(w[8]);
        if (!received || !sent) return std::nullopt;
        return *received + *sent;
    }
    return std::nullopt;
}

namespace {

// Octal escapes of /proc/self/mounts ("\040" for a blank).
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands. "\040" becomes
        // 4*8 = 32, a blank.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Rounds down to whole units of 1048576 bytes: 1572864 bytes give "1MB".
std::string Megabytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + "MB"; }

}  // namespace

std::vector<DiskMount> ParseDiskMounts(std::string_view mounts) {
    std::vector<DiskMount> out;
    std::set<std::string> seen;
    for (const std::string_view line : cfgio::Lines(mounts)) {
        const std::vector<std::string_view> w = cfgio::Words(line);
        if (w.size() < 3) continue;
        const std::string source = Unescape(w[0]);
        // Keeps sources under /dev/ only, which leaves out proc, tmpfs and network mounts; loop
        // devices are images stored on another disk.
        if (source.compare(0, 5, "/dev/") != 0 || source.compare(0, 9, "/dev/loop") == 0) continue;
        // A device mounted in several places would be added to the sums repeatedly; only its first
        // mount point is used.
        if (!seen.insert(source).second) continue;
        out.push_back({source, Unescape(w[1])});
    }
    return out;
}

void BuildSysResourceRecord(const SysResourceFacts& f, _SysResource& out) {
    // Starts from an empty record, so a fact without a value leaves its text empty rather than
    // "0MB".
    out = _SysResource{};
    SetText(out.cpuUsage, f.cpuUsage);
    if (f.memory) {
        SetText(out.memTotal, Megabytes(f.memory->totalKiB * 1024));
        SetText(out.memFree, Megabytes(f.memory->availableKiB * 1024));
    }
    SetText(out.diskTotal, Megabytes(f.diskTotalBytes));
    SetText(out.diskFree, Megabytes(f.diskFreeBytes));
    if (f.sysDiskTotalBytes) SetText(out.sysDiskTotal, Megabytes(*f.sysDiskTotalBytes));
    if (f.sysDiskFreeBytes) SetText(out.sysDiskFree, Megabytes(*f.sysDiskFreeBytes));
    SetText(out.networkUsage, f.networkUsage);
    SetText(out.bandwidth, f.bandwidth);
    SetText(out.logicdisknum, std::to_string(f.diskCount));
    SetText(out.logicDiskTotal, Megabytes(f.diskTotalBytes));
}

namespace {

// The previous samples of the processor and network counters: usage is the
// difference to them.
struct Samples {
    // Guards all the fields below. Bytes, interface and time belong to one sample and must be
    // replaced together.
    std::mutex mutex;
    std::optional<CpuTimes> cpu;
    std::optional<uint64_t> netBytes;
    std::string netInterface;
    std::chrono::steady_clock::time_point netTime;
};
Samples& LastSamples() {
    static Samples* samples = new Samples;  // outlives every collecting thread
    return *samples;
}

// Leaves both results untouched on failure. Blocks are counted in units of f_frsize, and f_bavail
// is what ordinary users can still fill, without the blocks reserved for root.
bool Space(const cfgio::Fs& fs, const std::string& path, uint64_t& total, uint64_t& available) {
    struct statvfs st {};
    if (statvfs(fs.At(path).c_str(), &st) != 0) return false;
    total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

}  // namespace

bool CollectSysResourceFrom(const cfgio::Fs& fs, _SysResource& out) {
    SysResourceFacts f;
    const auto stat = cfgio::ReadFile(fs, "/proc/stat", 1 << 20);
    const auto cpu = stat ? ParseProcStat(*stat) : std::nullopt;
    if (!cpu) return false;
    if (const auto meminfo = cfgio::ReadFile(fs, "/proc/meminfo", 65536)) f.memory = ParseMeminfo(*meminfo);

    if (const auto mounts = cfgio::ReadFile(fs, "/proc/self/mounts", size_t{4} << 20)) {
        for (const DiskMount& m : ParseDiskMounts(*mounts)) {
            uint64_t total = 0, available = 0;
            // A mount that cannot be queried or has no blocks is left out of the count as well as
            // the sums.
            if (!Space(fs, m.mountPoint, total, available) || total == 0) continue;
            ++f.diskCount;
            f.diskTotalBytes += total;
            f.diskFreeBytes += available;
        }
    }
    uint64_t total = 0, available = 0;
    if (Space(fs, "/", total, available)) {
        f.sysDiskTotalBytes = total;
        f.sysDiskFreeBytes = available;
    }

    std::string interface;
    // Only the interface of the default route is measured; without one, neither network use nor
    // bandwidth is filled in.
    if (const auto route = cfgio::ReadFile(fs, "/proc/net/route", 1 << 20)) interface = DefaultRouteInterface(*route);
    std::optional<uint64_t> netBytes;
    if (!interface.empty()) {
        if (const auto dev = cfgio::ReadFile(fs, "/proc/net/dev", 1 << 20))
            netBytes = ParseInterfaceBytes(*dev, interface);
        if (const auto speed = cfgio::ReadFile(fs, "/sys/class/net/" + interface + "/speed", 64)) {
            const auto mbps = LeadingNumber(*speed);
            // The speed file can hold -1 when the link speed is unknown, so only positive numbers
            // are shown.
            if (mbps && *mbps > 0) f.bandwidth = std::to_string(*mbps) + " Mb/s";
        }
    }

    Samples& last = LastSamples();
    {
        // Held from reading the old sample to storing the new one, so two collecting threads
        // cannot compare with the same sample or store halves of different ones.
        std::lock_guard lock(last.mutex);
        // On the first pass the comparison is with zero, which gives the average since boot.
        f.cpuUsage = CpuUsageText(last.cpu.value_or(CpuTimes{}), *cpu);
        last.cpu = cpu;
        const auto now = std::chrono::steady_clock::now();
        // A rate needs two counts of the same interface, and a lower count means the counter was
        // restarted. 512000 bytes in 5 seconds give 500 / 5, "100.0KB/s".
        if (netBytes && last.netBytes && last.netInterface == interface && *netBytes >= *last.netBytes) {
            const double seconds = std::chrono::duration<double>(now - last.netTime).count();
            if (seconds > 0) {
                char text[32];
                std::snprintf(text, sizeof text, "%.1fKB/s",
                              static_cast<double>(*netBytes - *last.netBytes) / 1024.0 / seconds);
                f.networkUsage = text;
            }
        }
        // Stored even when nothing could be read: the next pass then gives no rate instead of one
        // against an outdated count.
        last.netBytes = netBytes;
        last.netInterface = interface;
        last.netTime = now;
    }
    BuildSysResourceRecord(f, out);
    return true;
}

}  // namespace cvncollector::inventory
