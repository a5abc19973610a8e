#include "monitors/CHostHardware.h"

#include <algorithm>

#include "platform/HostLink.h"
#include "report/CHostResAudit.h"

// A collector library without the device details leaves the getter null.
extern "C" int32_t CvnGetHostDeviceInfoFull(ResourceList** out) __attribute__((weak));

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

// The details, in the columns the table gains where the collector gives them.
constexpr hostres::FieldDesc kDeviceId = HOSTRES_TEXT(_DeviceInfoFull, DeviceID, "DeviceID");
constexpr hostres::FieldDesc kVendorProductId = HOSTRES_TEXT(_DeviceInfoFull, VendorProductID, "VendorProductID");
constexpr hostres::FieldDesc kVendor = HOSTRES_TEXT(_DeviceInfoFull, Vendor, "Vendor");
constexpr hostres::FieldDesc kDriver = HOSTRES_TEXT(_DeviceInfoFull, Driver, "Driver");
const hostres::FieldList kDetails = {kDeviceId, kVendorProductId, kVendor, kDriver};

// Over detailed records, whose fixed record comes first: kHwName and the other
// fixed fields lie at the same offsets in both.
const hostres::StatementSpec kDetailedInsert{
    "INSERT INTO tlkTerminalDevice (HardwareName, HardwareType, HardwareState, DeviceID, VendorProductID, Vendor, "
    "Driver) VALUES (?, ?, ?, ?, ?, ?, ?);",
    {kHwName, kHwType, kHwState, kDeviceId, kVendorProductId, kVendor, kDriver}};
const hostres::StatementSpec kDetailedUpdate{
    "UPDATE tlkTerminalDevice SET HardwareState = ?, DeviceID = ?, VendorProductID = ?, Vendor = ?, Driver = ? "
    "WHERE HardwareName = ?;",
    {kHwState, kDeviceId, kVendorProductId, kVendor, kDriver, kHwName}};

CHostHardware::DetailedListGetter g_detailedListForTest = nullptr;

bool DetailsDiffer(const _DeviceInfoFull& stored, const _DeviceInfoFull& current) {
    return std::any_of(kDetails.begin(), kDetails.end(),
                       [&](const hostres::FieldDesc& f) { return !hostres::FieldsEqual(&stored, &current, f); });
}

// The same codes go to the listeners and to the audit, so a change here affects both.
constexpr uint32_t kActionAdd = 0;
constexpr uint32_t kActionDelete = 1;
constexpr uint32_t kActionUpdate = 2;

// The name is read into a 260-byte buffer.
constexpr size_t kNetCardNameBytes = 259;

// Folds A to Z alone and ignores the locale; other bytes, such as ANSI characters above 127, must
// match exactly.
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

CHostHardware::DetailedListGetter CHostHardware::DetailedList() {
    return g_detailedListForTest != nullptr ? g_detailedListForTest : &CvnGetHostDeviceInfoFull;
}

void CHostHardware::SetDetailedListForTest(DetailedListGetter getter) { g_detailedListForTest = getter; }

// Works on the caller's copy of the cached entry. The caller has to put it back into the cache
// when the result is 1.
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

// A table of the first layout takes the detail columns; its rows keep what
// they hold and show as changed once their details are first known.
void CHostHardware::TableOpened(HostResDB& db) {
    detailColumns_ = false;
    details_.clear();
    if (DetailedList() == nullptr) return;
    hostres::AddMissingTextColumns(db, "tlkTerminalDevice", {"DeviceID", "VendorProductID", "Vendor", "Driver"});
    detailColumns_ = true;
}

void CHostHardware::RestoreRow(HostResQuery& row, _DeviceInfo& r) {
    ListMonitor::RestoreRow(row, r);
    if (!detailColumns_) return;
    // Every load starts from an empty cache: its first row begins the details anew.
    if (state_.cache.size() == 0) details_.clear();
    _DeviceInfoFull stored{};
    for (const hostres::FieldDesc& f : kDetails) hostres::RestoreField(&stored, f, row.fieldValue(f.column));
    details_.emplace(std::string(hostres::FieldText(r.HardwareName)), stored);
}

bool CHostHardware::Collect(Lists& lists) {
    netCardName_.clear();
    if (auto name = hostres::HostLink::GetAppInfo(u"Machine/NetCardName")) {
        netCardName_ = env_.codePage.WideToAnsi(*name);
        netCardName_.resize(std::min({netCardName_.size(), netCardName_.find('\0'), kNetCardNameBytes}));
    }
    scanned_.clear();
    detailedScan_ = detailColumns_ && CollectDetailed(lists);
    if (detailedScan_ || CollectList(getter_, lists)) return true;
    hostres::LogOtherError(env_, spec_.sourceFile, Op("CheckHostResChanged"), false);
    return false;
}

// The detailed list, read in place: each record's fixed part is the scan's record.
bool CHostHardware::CollectDetailed(Lists& lists) {
    ResourceList* list = nullptr;
    const int32_t result = DetailedList()(&list);
    lists.collected.Hold(list);
    if (result != 0 || list == nullptr) return false;
    const int64_t count = list->count > 0 && list->items != nullptr ? list->count : 0;
    lists.current.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        auto* full = static_cast<_DeviceInfoFull*>(list->items[i]);
        if (full == nullptr) continue;
        lists.current.push_back(&full->Record);
        scanned_.emplace(std::string(hostres::FieldText(full->Record.HardwareName)), full);
    }
    return true;
}

// Only the first cached device of a name is compared, so two devices of one
// name with different states give an update at every scan. A device whose
// slot, ids, vendor or driver changed is an update too, also the network card.
void CHostHardware::FindChanges(Lists& lists) {
    hostres::SnapshotCache<_DeviceInfo>& cache = state_.cache;
    for (_DeviceInfo* r : lists.current) {
        const std::string name(hostres::FieldText(r->HardwareName));
        const auto found = scanned_.find(name);
        const _DeviceInfoFull* scanned = found != scanned_.end() ? found->second : nullptr;
        const size_t position = cache.First(*r);
        if (position == hostres::SnapshotCache<_DeviceInfo>::kNone) {
            cache.Append(*r);
            lists.added.push_back(r);
            if (scanned != nullptr) details_.insert_or_assign(name, *scanned);
            continue;
        }
        _DeviceInfo cached = cache.Get(position);
        bool changed = !IsNetCard(*r) && UpdateHardwareState(*r, cached) != 0;
        if (scanned != nullptr && DetailsDiffer(details_[name], *scanned)) {
            UpdateHardwareState(*r, cached);  // the row is written with the current state
            details_.insert_or_assign(name, *scanned);
            changed = true;
        }
        if (!changed) continue;
        cache.Set(position, cached);
        lists.updated.push_back(r);
    }
    FindDeletions(lists);
}

void CHostHardware::Deliver(Lists& lists) {
    if (detailedScan_) {
        DeliverDetailed(lists);
        return;
    }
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

std::vector<_DeviceInfoFull> CHostHardware::WithDetails(const hostres::RecordList<_DeviceInfo>& list) const {
    std::vector<_DeviceInfoFull> out(list.size());
    size_t i = 0;
    for (const _DeviceInfo& r : list) {
        _DeviceInfoFull& full = out[i++];
        const auto known = details_.find(std::string(hostres::FieldText(r.HardwareName)));
        if (known != details_.end()) full = known->second;
        full.Record = r;
    }
    return out;
}

// As the fixed delivery, with the details in the rows; a listener that takes
// detailed records gets them in place of the fixed ones.
void CHostHardware::DeliverDetailed(Lists& lists) {
    IHostHardwareFullChangedNotify* detailedListener =
        state_.listeners.empty() ? nullptr : dynamic_cast<IHostHardwareFullChangedNotify*>(state_.listeners.front());
    auto deliver = [&](uint32_t action, const hostres::RecordList<_DeviceInfo>& list, const char* writeName,
                       const hostres::StatementSpec& statement) {
        if (list.empty()) return;
        const std::vector<_DeviceInfoFull> detailed = WithDetails(list);
        InTransaction(writeName, [&] {
            if (detailedListener != nullptr) detailedListener->OnHostResChanged(action, detailed);
            else Notify(action, list);
            std::vector<const void*> rows;
            rows.reserve(detailed.size());
            for (const _DeviceInfoFull& r : detailed) rows.push_back(&r);
            hostres::WriteRecords(env_, state_.dbPath, spec_, Op(writeName).c_str(), statement, rows.data(),
                                  rows.size(), &listIncomplete_);
            CHostResAudit(env_.codePage).AuditHardware(action, list);
        });
    };
    deliver(kActionAdd, lists.added, "ADDHardwaresInfoToDB", kDetailedInsert);
    deliver(kActionDelete, lists.deleted, "DelHardwaresInfoToDB", spec_.remove);
    deliver(kActionUpdate, lists.updated, "UpdateHardwaresInfoToDB", kDetailedUpdate);
    for (const _DeviceInfo& gone : lists.deleted) details_.erase(std::string(hostres::FieldText(gone.HardwareName)));
}

HOSTRES_MONITOR_FACTORY(CHostHardware)
