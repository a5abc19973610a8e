#pragma once

#include "monitors/MonitorFramework.h"

// The mounted file systems, by mount point. Free space is compared with a
// margin (kFreeSpaceShare of the size): a disk in use moves a little on every
// pass, and only a move beyond the margin since the last report is one.
class CHostFileSystem : public hostres::ListMonitor<_FileSystemInfo, IHostFileSystemMonitor> {
public:
    // Percent of the file system's size that free space must move by.
    static constexpr int64_t kFreeSpaceShare = 5;

    CHostFileSystem(const char* dbPath, hostres::Env& env);

    // True when free space moved by more than the margin of `size`.
    static bool FreeSpaceMoved(int64_t before, int64_t now, int64_t size);

protected:
    bool Differs(const _FileSystemInfo& cached, const _FileSystemInfo& current) const override;
};
