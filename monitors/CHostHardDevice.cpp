#include "monitors/CHostHardDevice.h"

namespace {

#define HD_TEXT(field) HOSTRES_TEXT(_HostHardware, field, #field)
#define HD_STORED                                                                                               \
    HD_TEXT(CPU), HD_TEXT(HDSN), HD_TEXT(NetCard), HD_TEXT(MainBord), HD_TEXT(Mem), HD_TEXT(DisplayCard),      \
        HD_TEXT(Display), HD_TEXT(Bios), HD_TEXT(Computer)

const hostres::MonitorSpec kSpec{
    .className = "CHostHardDevice",
    .sourceFile = "HostHardDevice",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHDInfo';",
    .createSql = "CREATE TABLE tlkHDInfo (ID INTEGER PRIMARY KEY, CPU TEXT, HDSN TEXT, NetCard TEXT, MainBord TEXT, "
                 "Mem TEXT, DisplayCard TEXT, Display TEXT, Bios TEXT, Computer TEXT);",
    .selectSql = "SELECT * FROM tlkHDInfo;",
    .key = {},  // one row, never keyed
    .compared = {},
    .restored = {HD_STORED},
    .insert = {"INSERT INTO tlkHDInfo (CPU, HDSN, NetCard, MainBord, Mem, DisplayCard, Display, Bios, Computer) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {HD_STORED}},
    .update = {"UPDATE tlkHDInfo SET CPU = ?, HDSN = ?, NetCard = ?, MainBord = ?, Mem = ?, DisplayCard = ?, "
               "Display = ?, Bios = ?, Computer = ?;",
               {HD_STORED}},
    .remove = {},
    .period = 3,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

#undef HD_STORED
#undef HD_TEXT

}  // namespace

CHostHardDevice::CHostHardDevice(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, nullptr) {}

int CHostHardDevice::GetHostHardwareInfo(_HostHardware& record) {
    void* collected = nullptr;
    const bool ok = CvnGetHostHardwareInfo(&collected) == 0 && collected != nullptr;
    if (ok) std::memcpy(&record, collected, sizeof record);
    CvnDestroyHardwareInfo(collected);
    return ok ? 1 : 0;
}

bool CHostHardDevice::Collect(Lists& lists) {
    _HostHardware record;
    std::memset(&record, 0, sizeof record);
    if (GetHostHardwareInfo(record) == 0) return false;
    lists.current.push_back(lists.Make(record));
    return true;
}

// The first collected summary is an addition; afterwards the first cached
// record is compared byte for byte over the whole record.
void CHostHardDevice::FindChanges(Lists& lists) {
    _HostHardware* collected = lists.current.front();
    hostres::SnapshotCache<_HostHardware>& cache = state_.cache;
    if (cache.empty()) {
        cache.Append(*collected);
        lists.added.push_back(collected);
        return;
    }
    const _HostHardware cached = cache.Get(0);
    if (std::memcmp(&cached, collected, sizeof cached) == 0) return;
    cache.Set(0, *collected);
    lists.updated.push_back(collected);
}

HOSTRES_MONITOR_FACTORY(CHostHardDevice)
