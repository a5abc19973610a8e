// The mounted file systems of /proc/self/mountinfo, with their size and free
// space (statvfs). As df and `findmnt --df` do, file systems without blocks
// (proc, sysfs, cgroup ...) are left out; a mount point mounted over again is
// given once, with the file system that is visible there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::mounts {

struct Mount {
    std::string source;  // "/dev/vda", "tmpfs" ...; "/dev/vda[/srv]" for a part of a file system
    std::string target;
    std::string type;
    bool readOnly = false;
};
// The mounts of a mountinfo text, in its order, with the octal escapes decoded.
std::vector<Mount> ParseMountInfo(std::string_view text);

struct Usage {
    int64_t total = 0;      // bytes
    int64_t available = 0;  // bytes an unprivileged user may still write
};
// The usage of the file system mounted at a path of the inspected system.
using UsageOf = std::function<std::optional<Usage>(const std::string& target)>;
// statvfs below the root of `fs`.
UsageOf StatvfsUsage(const cfgio::Fs& fs);

// false when the mount table cannot be read.
bool CollectFileSystemsFrom(const cfgio::Fs& fs, const UsageOf& usage, std::vector<_FileSystemInfo>& out);

}  // namespace cvncollector::mounts
