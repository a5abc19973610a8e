#include "monitors/CHostFileSystem.h"

namespace {

using R = _FileSystemInfo;
constexpr hostres::FieldDesc kDevice = HOSTRES_TEXT(R, Device, "Device");
constexpr hostres::FieldDesc kMountPoint = HOSTRES_TEXT(R, MountPoint, "MountPoint");
constexpr hostres::FieldDesc kType = HOSTRES_TEXT(R, Type, "Type");
constexpr hostres::FieldDesc kReadOnly = HOSTRES_INT(R, ReadOnly, "ReadOnly", Int32);
constexpr hostres::FieldDesc kTotal = HOSTRES_INT(R, TotalSize, "TotalSize", Int64);
constexpr hostres::FieldDesc kFree = HOSTRES_INT(R, FreeSize, "FreeSize", Int64);

const hostres::MonitorSpec kSpec{
    .className = "CHostFileSystem",
    .sourceFile = "HostFileSystem",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostFileSystem';",
    .createSql =
        "CREATE TABLE tlkHostFileSystem (ID INTEGER PRIMARY KEY, Device TEXT, MountPoint TEXT, Type TEXT, "
        "TotalSize INTEGER, FreeSize INTEGER, ReadOnly INTEGER);",
    .selectSql = "SELECT * FROM tlkHostFileSystem;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostFileSystem_MountPoint ON tlkHostFileSystem (MountPoint);",
    .key = {kMountPoint},
    // The free space is among the compared fields for the copy; Differs gives it its margin.
    .compared = {kDevice, kType, kReadOnly, kTotal, kFree},
    .restored = {kDevice, kMountPoint, kType, kReadOnly, kTotal, kFree},
    .insert = {"INSERT INTO tlkHostFileSystem (Device, MountPoint, Type, TotalSize, FreeSize, ReadOnly) "
               "VALUES (?, ?, ?, ?, ?, ?);",
               {kDevice, kMountPoint, kType, kTotal, kFree, kReadOnly}},
    .update = {"UPDATE tlkHostFileSystem SET Device = ?, Type = ?, TotalSize = ?, FreeSize = ?, ReadOnly = ? "
               "WHERE MountPoint = ?;",
               {kDevice, kType, kTotal, kFree, kReadOnly, kMountPoint}},
    .remove = {"DELETE FROM tlkHostFileSystem WHERE MountPoint = ?;", {kMountPoint}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

CHostFileSystem::CHostFileSystem(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostFileSystemInfo) {}

bool CHostFileSystem::FreeSpaceMoved(int64_t before, int64_t now, int64_t size) {
    const __int128 moved = static_cast<__int128>(now) - before;
    const __int128 distance = moved < 0 ? -moved : moved;
    // distance / size > share / 100, in a width that no disk size overflows.
    return distance * 100 > static_cast<__int128>(size < 0 ? 0 : size) * kFreeSpaceShare;
}

bool CHostFileSystem::Differs(const _FileSystemInfo& cached, const _FileSystemInfo& current) const {
    for (const hostres::FieldDesc& f : {kDevice, kType, kReadOnly, kTotal})
        if (!hostres::FieldsEqual(&cached, &current, f)) return true;
    return FreeSpaceMoved(cached.FreeSize, current.FreeSize, current.TotalSize);
}

HOSTRES_MONITOR_FACTORY(CHostFileSystem)
