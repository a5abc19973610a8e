#include "monitors/CHostHardware.h"

#include <algorithm>

#include "platform/HostLink.h"
#include "report/CHostResAudit.h"

namespace {

constexpr hostres::FieldDesc kHwName = HOSTRES_TEXT(_DeviceInfo, HardwareName, "HardwareName");
constexpr hostres::FieldDesc kHwType = HOSTRES_TEXT(_DeviceInfo, HardwareType, "HardwareType");
constexpr hostres::FieldDesc kHwState = HOSTRES_TEXT(_DeviceInfo, HardwareState, "HardwareState");

const hostres::MonitorSpec kSpec{
    .className = "CHostHardware",
    .sourceFile = "HostHardware",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkTerminalDevice';",
    .createSql =
        "CREATE TABLE tlkTerminalDevice (ID INTEGER PRIMARY KEY, DeviceID NUMERIC, HardwareName TEXT, "
        "HardwareType TEXT, HardwareState TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalDevice;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalDevice_HardwareName ON tlkTerminalDevice (HardwareName);",
    .key = {kHwName},
    .compared = {kHwState},
    .restored = {kHwName, kHwType, kHwState},
    .insert = {"INSERT INTO tlkTerminalDevice (HardwareName, HardwareType, HardwareState) VALUES (?, ?, ?);",
               {kHwName, kHwType, kHwState}},
    .update = {"UPDATE tlkTerminalDevice SET HardwareState = ? WHERE HardwareName = ?;", {kHwState, kHwName}},
    .remove = {"DELETE FROM tlkTerminalDevice WHERE HardwareName = ?;", {kHwName}},
    .period = 3,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

constexpr uint32_t kActionAdd = 0;
constexpr uint32_t kActionDelete = 1;
constexpr uint32_t kActionUpdate = 2;

// The name is read into a 260-byte buffer.
constexpr size_t kNetCardNameBytes = 259;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

}  // namespace

CHostHardware::CHostHardware(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostDeviceInfo) {}

int CHostHardware::ADDHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list) {
    return Write("ADDHardwaresInfoToDB", spec_.insert, list);
}

int CHostHardware::DelHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list) {
    return Write("DelHardwaresInfoToDB", spec_.remove, list);
}

int CHostHardware::UpdateHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list) {
    return Write("UpdateHardwaresInfoToDB", spec_.update, list);
}

int CHostHardware::GetHostDeviceList(std::vector<_DeviceInfo>& list) { return CollectCopies(getter_, list) ? 1 : 0; }

int CHostHardware::UpdateHardwareState(const _DeviceInfo& current, _DeviceInfo& cached) {
    const std::string_view state = hostres::FieldText(current.HardwareState);
    if (hostres::FieldText(cached.HardwareState) == state) return 0;
    hostres::SetFieldText(cached.HardwareState, state);
    return 1;
}

bool CHostHardware::IsNetCard(const _DeviceInfo& device) const {
    // An unknown name exempts nothing: every device's state is then compared.
    return !netCardName_.empty() && EqualsIgnoringCase(hostres::FieldText(device.HardwareName), netCardName_);
}

bool CHostHardware::Collect(Lists& lists) {
    netCardName_.clear();
    if (auto name = hostres::HostLink::GetAppInfo(u"Machine/NetCardName")) {
        netCardName_ = env_.codePage.WideToAnsi(*name);
        netCardName_.resize(std::min({netCardName_.size(), netCardName_.find('\0'), kNetCardNameBytes}));
    }
    if (CollectList(getter_, lists)) return true;
    hostres::LogOtherError(env_, spec_.sourceFile, Op("CheckHostResChanged"), false);
    return false;
}

// Only the first cached device of a name is compared, so two devices of one
// name with different states give an update at every scan.
void CHostHardware::FindChanges(Lists& lists) {
    hostres::SnapshotCache<_DeviceInfo>& cache = state_.cache;
    for (_DeviceInfo* r : lists.current) {
        const size_t position = cache.First(*r);
        if (position == hostres::SnapshotCache<_DeviceInfo>::kNone) {
            cache.Append(*r);
            lists.added.push_back(r);
            continue;
        }
        if (IsNetCard(*r)) continue;
        _DeviceInfo cached = cache.Get(position);
        if (UpdateHardwareState(*r, cached) == 0) continue;
        cache.Set(position, cached);
        lists.updated.push_back(r);
    }
    FindDeletions(lists);
}

void CHostHardware::Deliver(Lists& lists) {
    auto deliver = [&](uint32_t action, const hostres::RecordList<_DeviceInfo>& list, const char* writeName,
                       auto write) {
        if (list.empty()) return;
        InTransaction(writeName, [&] {
            Notify(action, list);
            write(list);
            CHostResAudit(env_.codePage).AuditHardware(action, list);
        });
    };
    deliver(kActionAdd, lists.added, "ADDHardwaresInfoToDB", [&](const auto& l) { ADDHardwaresInfoToDB(l); });
    deliver(kActionDelete, lists.deleted, "DelHardwaresInfoToDB", [&](const auto& l) { DelHardwaresInfoToDB(l); });
    deliver(kActionUpdate, lists.updated, "UpdateHardwaresInfoToDB",
            [&](const auto& l) { UpdateHardwaresInfoToDB(l); });
}

HOSTRES_MONITOR_FACTORY(CHostHardware)
