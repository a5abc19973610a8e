// Resource usage: processor load (/proc/stat, since the previous call, or
// since boot at the first), memory (/proc/meminfo), the local disks (statvfs of
// every mounted block-device file system, each device once), the system disk
// (the root file system), network throughput of the default-route interface
// (/proc/net/dev, since the previous call) and its link speed. Sizes in MB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct CpuTimes {
    uint64_t busy = 0, total = 0;
};
// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> ParseProcStat(std::string_view stat);
// Percent busy between two samples, one decimal ("12.5").
std::string CpuUsageText(const CpuTimes& before, const CpuTimes& after);

struct MemoryFacts {
    uint64_t totalKiB = 0, availableKiB = 0;
};
std::optional<MemoryFacts> ParseMeminfo(std::string_view meminfo);

// Received plus sent bytes of an interface in /proc/net/dev.
std::optional<uint64_t> ParseInterfaceBytes(std::string_view procNetDev, std::string_view interface);

// The mounts of /proc/self/mounts that are local disks: a source under /dev/
// (not a loop device), one entry per source, in file order.
struct DiskMount {
    std::string source, mountPoint;
};
std::vector<DiskMount> ParseDiskMounts(std::string_view mounts);

struct SysResourceFacts {
    std::string cpuUsage;
    std::optional<MemoryFacts> memory;
    uint64_t diskTotalBytes = 0, diskFreeBytes = 0;
    std::optional<uint64_t> sysDiskTotalBytes, sysDiskFreeBytes;
    size_t diskCount = 0;
    std::string networkUsage;  // "KB/s"
    std::string bandwidth;     // "1000 Mb/s"
};
void BuildSysResourceRecord(const SysResourceFacts& facts, _SysResource& out);

bool CollectSysResourceFrom(const cfgio::Fs& fs, _SysResource& out);

}  // namespace cvncollector::inventory
