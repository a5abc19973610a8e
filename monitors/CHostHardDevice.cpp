#include "monitors/CHostHardDevice.h"

namespace {

constexpr hostres::FieldDesc kCPU = HOSTRES_TEXT(_HostHardware, CPU, "CPU");
constexpr hostres::FieldDesc kHDSN = HOSTRES_TEXT(_HostHardware, HDSN, "HDSN");
constexpr hostres::FieldDesc kNetCard = HOSTRES_TEXT(_HostHardware, NetCard, "NetCard");
constexpr hostres::FieldDesc kMainBord = HOSTRES_TEXT(_HostHardware, MainBord, "MainBord");
constexpr hostres::FieldDesc kMem = HOSTRES_TEXT(_HostHardware, Mem, "Mem");
constexpr hostres::FieldDesc kDisplayCard = HOSTRES_TEXT(_HostHardware, DisplayCard, "DisplayCard");
constexpr hostres::FieldDesc kDisplay = HOSTRES_TEXT(_HostHardware, Display, "Display");
constexpr hostres::FieldDesc kBios = HOSTRES_TEXT(_HostHardware, Bios, "Bios");
constexpr hostres::FieldDesc kComputer = HOSTRES_TEXT(_HostHardware, Computer, "Computer");
const hostres::FieldList kStored = {kCPU, kHDSN, kNetCard, kMainBord, kMem, kDisplayCard, kDisplay, kBios, kComputer};

const hostres::MonitorSpec kSpec{
    .className = "CHostHardDevice",
    .sourceFile = "HostHardDevice",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHDInfo';",
    .createSql =
        "CREATE TABLE tlkHDInfo (ID INTEGER PRIMARY KEY, CPU TEXT, HDSN TEXT, NetCard TEXT, MainBord TEXT, "
        "Mem TEXT, DisplayCard TEXT, Display TEXT, Bios TEXT, Computer TEXT);",
    .selectSql = "SELECT * FROM tlkHDInfo;",
    .key = {},  // one row, never keyed
    .compared = {},
    .restored = kStored,
    .insert = {"INSERT INTO tlkHDInfo (CPU, HDSN, NetCard, MainBord, Mem, DisplayCard, Display, Bios, Computer) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
               kStored},
    .update = {"UPDATE tlkHDInfo SET CPU = ?, HDSN = ?, NetCard = ?, MainBord = ?, Mem = ?, DisplayCard = ?, "
               "Display = ?, Bios = ?, Computer = ?;",
               kStored},
    .remove = {},
    .period = 3,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

}  // namespace

CHostHardDevice::CHostHardDevice(const char* dbPath, hostres::Env& env) : ListMonitor(dbPath, env, kSpec, nullptr) {}

int CHostHardDevice::GetHostHardwareInfo(_HostHardware& record) {
    void* collected = nullptr;
    const bool ok = CvnGetHostHardwareInfo(&collected) == 0 && collected != nullptr;
    if (ok) std::memcpy(&record, collected, sizeof record);
    // Comes after the copy, since the collector's record must not be read once it is destroyed.
    // The call is also made when collection failed, and the pointer may then be null.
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
    // front() needs a nonempty list; Collect provides that by pushing one record before it returns
    // true.
    _HostHardware* collected = lists.current.front();
    hostres::SnapshotCache<_HostHardware>& cache = state_.cache;
    if (cache.empty()) {
        cache.Append(*collected);
        lists.added.push_back(collected);
        return;
    }
    const _HostHardware cached = cache.Get(0);
    if (std::memcmp(&cached, collected, sizeof cached) == 0) return;
    // The next scan compares with this record: collecting A, A, B gives an addition, then nothing,
    // then one update.
    cache.Set(0, *collected);
    lists.updated.push_back(collected);
}

HOSTRES_MONITOR_FACTORY(CHostHardDevice)
