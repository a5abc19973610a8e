#include "monitors/CHostSoftware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "report/CHostResAudit.h"

// Shared by every instance in the process. It is set once a usage check has run to its end, and a
// restart clears it, so each process checks the known products anew.
bool g_SoftwareUsageChecked = false;

// A collector library without these lists leaves their getters null.
extern "C" int32_t CvnGetHostSoftwareListCut(ResourceList** out) __attribute__((weak));
extern "C" int32_t CvnGetHostSoftwareListFull(ResourceList** out) __attribute__((weak));
extern "C" int32_t CvnGetHostSoftwareListPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out,
                                              int64_t* total) __attribute__((weak));

namespace {

constexpr hostres::FieldDesc kSoftwareName = HOSTRES_TEXT(_HostSoftware, SoftwareName, "SoftwareName");
constexpr hostres::FieldDesc kUseDate = HOSTRES_TEXT(_HostSoftware, useDate, "useDate");
constexpr hostres::FieldDesc kFrequency = HOSTRES_TEXT(_HostSoftware, frequency, "frequency");
constexpr hostres::FieldDesc kInstallPath = HOSTRES_TEXT(_HostSoftware, InstallPath, "InstallPath");
constexpr hostres::FieldDesc kInstallDate = HOSTRES_TEXT(_HostSoftware, InstallDate, "InstallDate");
constexpr hostres::FieldDesc kSoftwareState = HOSTRES_TEXT(_HostSoftware, SoftwareState, "SoftwareState");
constexpr hostres::FieldDesc kSoftwareSize = HOSTRES_TEXT(_HostSoftware, SoftwareSize, "SoftwareSize");
constexpr hostres::FieldDesc kVersion = HOSTRES_TEXT(_HostSoftware, version, "version");
constexpr hostres::FieldDesc kCompanyName = HOSTRES_TEXT(_HostSoftware, companyName, "companyName");
constexpr hostres::FieldDesc kRunIcon = HOSTRES_TEXT(_HostSoftware, runIcon, "runIcon");
constexpr hostres::FieldDesc kDispatcher = HOSTRES_TEXT(_HostSoftware, dispatcher, "dispatcher");
constexpr hostres::FieldDesc kRemark = HOSTRES_TEXT(_HostSoftware, remark, "remark");
constexpr hostres::FieldDesc kSoftID = HOSTRES_TEXT(_HostSoftware, softID, "softID");
constexpr hostres::FieldDesc kContact = HOSTRES_TEXT(_HostSoftware, contact, "contact");
constexpr hostres::FieldDesc kReadme = HOSTRES_TEXT(_HostSoftware, readme, "readme");
constexpr hostres::FieldDesc kLocation = HOSTRES_TEXT(_HostSoftware, location, "location");
constexpr hostres::FieldDesc kHelpLink = HOSTRES_TEXT(_HostSoftware, helpLink, "helpLink");

// The same statements over a record with its full texts (_HostSoftwareFull,
// whose fixed record comes first): the name and version columns get the whole texts.
constexpr hostres::FieldDesc kFullName = HOSTRES_TEXT(_HostSoftwareFull, SoftwareName, "SoftwareName");
constexpr hostres::FieldDesc kFullVersion = HOSTRES_TEXT(_HostSoftwareFull, version, "version");

const hostres::MonitorSpec kSpec{
    .className = "CHostSoftware",
    .sourceFile = "HostSoftware",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' AND name = 'tlkTerminalSoftware';",
    .createSql =
        "CREATE TABLE tlkTerminalSoftware (ID INTEGER PRIMARY KEY, InstallDate TEXT, InstallPath TEXT, "
        "SoftwareName TEXT, SoftwareSize TEXT, SoftwareState TEXT, companyName TEXT, version TEXT, "
        "useDate TEXT, frequency TEXT, runIcon TEXT, dispatcher TEXT, remark TEXT, softID TEXT, "
        "contact TEXT, readme TEXT, location TEXT, helpLink TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalSoftware;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalSoftware_SoftwareName ON tlkTerminalSoftware (SoftwareName);",
    .key = {kSoftwareName},
    // Only the usage lookup changes a known product.
    .compared = {kUseDate, kFrequency},
    .restored = {kSoftwareName, kInstallPath, kInstallDate, kSoftwareState, kSoftwareSize, kVersion, kCompanyName,
                 kUseDate, kFrequency},
    .insert = {"INSERT INTO tlkTerminalSoftware (SoftwareName, InstallDate, InstallPath, SoftwareSize, "
               "SoftwareState, companyName, version, useDate, frequency, runIcon, dispatcher, remark, softID, "
               "contact, readme, location, helpLink) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {kSoftwareName, kInstallDate, kInstallPath, kSoftwareSize, kSoftwareState, kCompanyName, kVersion,
                kUseDate, kFrequency, kRunIcon, kDispatcher, kRemark, kSoftID, kContact, kReadme, kLocation,
                kHelpLink}},
    // An upgraded package updates its row too, so the table keeps the installed version.
    .update = {"UPDATE tlkTerminalSoftware SET InstallDate = ?, InstallPath = ?, SoftwareSize = ?, SoftwareState = ?, "
               "companyName = ?, version = ?, useDate = ?, frequency = ? WHERE SoftwareName = ?;",
               {kInstallDate, kInstallPath, kSoftwareSize, kSoftwareState, kCompanyName, kVersion, kUseDate, kFrequency,
                kSoftwareName}},
    .remove = {"DELETE FROM tlkTerminalSoftware WHERE SoftwareName = ?;", {kSoftwareName}},
    .period = 3,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

const hostres::StatementSpec kFullInsert{
    kSpec.insert.sql,
    {kFullName, kInstallDate, kInstallPath, kSoftwareSize, kSoftwareState, kCompanyName, kFullVersion, kUseDate,
     kFrequency, kRunIcon, kDispatcher, kRemark, kSoftID, kContact, kReadme, kLocation, kHelpLink}};
const hostres::StatementSpec kFullUpdate{kSpec.update.sql,
                                         {kInstallDate, kInstallPath, kSoftwareSize, kSoftwareState, kCompanyName,
                                          kFullVersion, kUseDate, kFrequency, kFullName}};
const hostres::StatementSpec kFullRemove{kSpec.remove.sql, {kFullName}};
// A name that fills its field may have been cut; its row, written by an
// earlier process with the whole name, begins with the same bytes.
const hostres::StatementSpec kCutNameRemove{
    "DELETE FROM tlkTerminalSoftware WHERE SoftwareName = ?1 OR "
    "substr(CAST(SoftwareName AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB);",
    {kSoftwareName}};

CHostSoftware::FullListGetter g_cutListForTest = nullptr;
CHostSoftware::FullListGetter g_fullListForTest = nullptr;
hostres::ListPartGetter g_partListForTest = nullptr;

// The listeners and the audit receive the same codes.
constexpr uint32_t kActionAdd = 0;
constexpr uint32_t kActionDelete = 1;
constexpr uint32_t kActionUpdate = 2;

// An Installer product name fits a 260-byte ANSI buffer with its terminator.
constexpr size_t kProductNameBytes = 259;
// "Never used": the date of an all-zero MS-DOS date.
constexpr std::string_view kNoUseDate = "19800000";

static_assert(sizeof("未知") == 7, "fixed texts are UTF-8 in the source");

// Rarely (never counted), sometimes (1 to 99 uses), often (100 or more).
constexpr const char* kFrequencyWords[3] = {"很少", "有时", "经常"};
constexpr size_t FrequencyIndex(uint32_t count) { return count == 0 ? 0 : count < 100 ? 1 : 2; }

}  // namespace

// The fixed words are converted to the ANSI code page once, because the record fields they are
// compared with and copied into hold ANSI text.
CHostSoftware::CHostSoftware(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostSoftwareList),
      unknownText_(env.codePage.Utf8ToAnsi("未知")),
      frequencyTexts_{env.codePage.Utf8ToAnsi(kFrequencyWords[0]), env.codePage.Utf8ToAnsi(kFrequencyWords[1]),
                      env.codePage.Utf8ToAnsi(kFrequencyWords[2])} {}

void CHostSoftware::ResetProcessStateForTest() { g_SoftwareUsageChecked = false; }

CHostSoftware::FullListGetter CHostSoftware::CutList() {
    return g_cutListForTest != nullptr ? g_cutListForTest : &CvnGetHostSoftwareListCut;
}

CHostSoftware::FullListGetter CHostSoftware::FullList() {
    return g_fullListForTest != nullptr ? g_fullListForTest : &CvnGetHostSoftwareListFull;
}

void CHostSoftware::SetCutListForTest(FullListGetter getter) { g_cutListForTest = getter; }

void CHostSoftware::SetFullListForTest(FullListGetter getter) { g_fullListForTest = getter; }

hostres::ListPartGetter CHostSoftware::PartList() {
    return g_partListForTest != nullptr ? g_partListForTest : &CvnGetHostSoftwareListPart;
}

void CHostSoftware::SetPartListForTest(hostres::ListPartGetter getter) { g_partListForTest = getter; }

// Each record is compared as it arrives, a part at a time where the library
// hands the list out so: only what is added is kept (packed) for delivery.
bool CHostSoftware::Collect(Lists& lists) {
    lists.collectedAlone = true;
    scan_ = ScanDiff{};
    scan_.wholeTexts = ScanWholeTexts();
    scan_.present.assign(state_.cache.size(), false);
    const auto take = [&](const _HostSoftware& r) { DiffOne(lists, r); };
    if (const hostres::ListPartGetter parts = PartList(); parts != nullptr && lists.generation) {
        if (hostres::CollectInParts<_HostSoftware>(parts, *lists.generation, take) == hostres::PartsCollected::Whole) {
            LookUpAdded(lists, true);
            return true;
        }
        // Moved while it was read, failed or stopped: the cache took a part of
        // it, so it is loaded from the table again and the next scan reads anew.
        if (scan_.compared != 0) state_.cacheStale = true;
        return false;
    }
    if (!CollectList(getter_, lists)) return false;
    for (const _HostSoftware* r : lists.current) take(*r);
    lists.current.clear();
    lists.collected.Hold(nullptr);
    LookUpAdded(lists, true);
    return true;
}

void CHostSoftware::DiffOne(Lists& lists, const _HostSoftware& r) {
    if (scan_.stopped || (scan_.compared++ % hostres::kStopCheckEvery == 0 && hostres::StopRequested())) {
        scan_.stopped = true;  // the scan is dropped; nothing more is compared
        return;
    }
    hostres::SnapshotCache<_HostSoftware>& cache = state_.cache;
    const size_t position = cache.FirstWithKey(hostres::RecordKey(&r, spec_.key));
    // Every entry of the key stays (those appended by this scan are past `present`).
    for (size_t p = position; p != hostres::SnapshotCache<_HostSoftware>::kNone && p < scan_.present.size();
         p = cache.Next(p))
        scan_.present[p] = true;
    if (position == hostres::SnapshotCache<_HostSoftware>::kNone) {
        cache.Append(Kept(r));
        scan_.addedAt.push_back(cache.size() - 1);
        if (scan_.pendingAdded.empty()) scan_.pendingAdded.reserve(kUsageChunk);
        scan_.pendingAdded.push_back(r);
        if (scan_.pendingAdded.size() == kUsageChunk) LookUpAdded(lists, false);
        return;
    }
    // Another version of known software: it keeps its usage and takes the new facts.
    const _HostSoftware cached = cache.Get(position);
    if (!VersionChanged(r, cached, scan_.wholeTexts)) return;
    _HostSoftware& updated = *lists.Make(r);
    CopyCompared(updated, cached);
    updated.usageCount = cached.usageCount;
    cache.Set(position, Kept(updated));
    lists.updated.push_back(&updated);
}

// Only the records whose texts are cut are kept, as short strings: the list of
// those alone where the collector has it, else read through the full list.
hostres::WholeTextsByName CHostSoftware::ScanWholeTexts() const {
    hostres::WholeTextsByName texts;
    FullListGetter getter = CutList();
    if (getter == nullptr) getter = FullList();
    if (getter == nullptr) return texts;
    ResourceList* list = nullptr;
    if (getter(&list) == 0 && list != nullptr && list->items != nullptr) {
        for (int64_t i = 0; i < list->count; ++i) {
            const auto* full = static_cast<const _HostSoftwareFull*>(list->items[i]);
            if (full == nullptr) continue;
            const std::string_view fixedName = hostres::FieldText(full->Record.SoftwareName);
            const std::string_view name = hostres::FieldText(full->SoftwareName);
            const std::string_view version = hostres::FieldText(full->version);
            if (name == fixedName && version == hostres::FieldText(full->Record.version)) continue;
            texts.insert_or_assign(std::string(fixedName),
                                   hostres::WholeTexts{std::string(name), std::string(version)});
        }
    }
    CvnDestroyResourceList(list);
    return texts;
}

void CHostSoftware::RestoreRow(HostResQuery& row, _HostSoftware& r) {
    ListMonitor::RestoreRow(row, r);
    const char* storedName = row.fieldValue(kSoftwareName.column);
    const char* storedVersion = row.fieldValue(kVersion.column);
    const std::string_view name = storedName != nullptr ? storedName : "";
    const std::string_view version = storedVersion != nullptr ? storedVersion : "";
    const std::string_view key = hostres::FieldText(r.SoftwareName);
    if (name.size() > key.size() || version.size() > hostres::FieldText(r.version).size())
        wholeTexts_.insert_or_assign(std::string(key), hostres::WholeTexts{std::string(name), std::string(version)});
    else if (!wholeTexts_.empty()) wholeTexts_.erase(std::string(key));
}

bool CHostSoftware::VersionChanged(const _HostSoftware& current, const _HostSoftware& cached,
                                   const hostres::WholeTextsByName& now) const {
    const std::string_view fixedNow = hostres::FieldText(current.version);
    const std::string_view fixedBefore = hostres::FieldText(cached.version);
    if (now.empty() && wholeTexts_.empty()) return fixedNow != fixedBefore;
    const std::string name(hostres::FieldText(current.SoftwareName));
    const auto wholeNow = now.find(name);
    const auto wholeBefore = wholeTexts_.find(name);
    return (wholeNow != now.end() ? std::string_view(wholeNow->second.version) : fixedNow) !=
           (wholeBefore != wholeTexts_.end() ? std::string_view(wholeBefore->second.version) : fixedBefore);
}

// What the table keeps of a record (its restored columns) and its usage count:
// everything a later report, update or deletion of it reads, and half the
// bytes of the whole record in the cache.
_HostSoftware CHostSoftware::Kept(const _HostSoftware& record) const {
    _HostSoftware kept{};
    for (const hostres::FieldDesc& f : spec_.restored)
        std::memcpy(reinterpret_cast<char*>(&kept) + f.offset, reinterpret_cast<const char*>(&record) + f.offset,
                    f.width);
    kept.usageCount = record.usageCount;
    return kept;
}

const hostres::WholeTexts* CHostSoftware::WholeOf(const _HostSoftware& record) const {
    if (wholeTexts_.empty()) return nullptr;
    const auto found = wholeTexts_.find(std::string(hostres::FieldText(record.SoftwareName)));
    return found == wholeTexts_.end() ? nullptr : &found->second;
}

// Returns the UTF-8 word, whereas FrequencyWord gives the same choice in ANSI: a count of 99 picks
// the second word, 100 the third.
const char* CHostSoftware::GetUseFrequencyText(uint32_t count) { return kFrequencyWords[FrequencyIndex(count)]; }

const std::string& CHostSoftware::FrequencyWord(uint32_t count) const { return frequencyTexts_[FrequencyIndex(count)]; }

// What is gone leaves the cache after the list was compared (an entry whose
// key is in the list is never removed, so the order of the two does not
// matter); every product still installed is a candidate for a usage update,
// kept only where the first lookup of this process changed its usage. Later
// scans of the process look up nothing, so they find no update: only that
// first scan expands the known products, a chunk at a time.
void CHostSoftware::FindChanges(Lists& lists) {
    if (scan_.stopped) return;
    hostres::SnapshotCache<_HostSoftware>& cache = state_.cache;
    const size_t before = cache.size();
    cache.RemoveAt([&](size_t p) { return p >= scan_.present.size() || scan_.present[p]; }, lists.deleted);
    scan_.removedBeforeAdded = before - cache.size();  // the additions, past `present`, all stay
    scan_.present.clear();
    // The known products are those before the ones this scan appended.
    const size_t known = cache.size() - lists.addedPacked.size();
    // From here on the whole texts are this list's, and those of the deleted
    // software until its rows are deleted.
    hostres::WholeTextsByName now = std::move(scan_.wholeTexts);
    for (const _HostSoftware& gone : lists.deleted) {
        const auto found = wholeTexts_.find(std::string(hostres::FieldText(gone.SoftwareName)));
        if (found != wholeTexts_.end()) now.insert(*found);
    }
    wholeTexts_ = std::move(now);

    if (known == 0 || g_SoftwareUsageChecked) return;
    // One chunk's room, used again for every chunk (megabytes of records).
    std::vector<_HostSoftware> chunk;
    std::vector<_HostSoftware> reference;
    for (size_t first = 0; first < known && !hostres::StopRequested(); first += kUsageChunk) {
        chunk.clear();
        for (size_t p = first; p < known && p < first + kUsageChunk; ++p) chunk.push_back(cache.Get(p));
        reference.assign(chunk.begin(), chunk.end());
        GetSoftwareUsageInfo(chunk);
        for (size_t i = 0; i < chunk.size(); ++i)
            if (Differs(reference[i], chunk[i])) lists.updated.push_back(lists.Make(chunk[i]));
    }
    if (!hostres::StopRequested()) g_SoftwareUsageChecked = true;
}

// Additions are looked up a chunk at a time as the list is compared, so that
// each is packed once, with its usage; the chunks are those of the additions
// in list order, as a lookup after the comparison would make them.
void CHostSoftware::LookUpAdded(Lists& lists, bool last) {
    if (!scan_.pendingAdded.empty()) {
        GetSoftwareUsageInfo(scan_.pendingAdded);
        for (const _HostSoftware& r : scan_.pendingAdded) {
            lists.addedPacked.push_back(hostres::PackRecord(&r, sizeof r));
            const char* bytes = reinterpret_cast<const char*>(&r);
            for (const hostres::FieldDesc& f : spec_.compared) scan_.addedUsage.append(bytes + f.offset, f.width);
            scan_.addedUsage.append(reinterpret_cast<const char*>(&r.usageCount), sizeof r.usageCount);
        }
        scan_.pendingAdded.clear();
    }
    if (last) std::vector<_HostSoftware>().swap(scan_.pendingAdded);  // megabytes: not kept until the next scan
}

// The cache mirrors the table: an added product is stored with its usage, so
// the first usage check of this process compares against that.
void CHostSoftware::AddedUsage(Lists& lists) {
    hostres::SnapshotCache<_HostSoftware>& cache = state_.cache;
    size_t stride = sizeof(uint32_t);
    for (const hostres::FieldDesc& f : spec_.compared) stride += f.width;
    for (size_t i = 0; i < scan_.addedAt.size() && i < lists.addedPacked.size(); ++i) {
        const size_t position = scan_.addedAt[i] - scan_.removedBeforeAdded;
        _HostSoftware cached = cache.Get(position);
        const char* usage = scan_.addedUsage.data() + i * stride;
        for (const hostres::FieldDesc& f : spec_.compared) {
            std::memcpy(reinterpret_cast<char*>(&cached) + f.offset, usage, f.width);
            usage += f.width;
        }
        std::memcpy(&cached.usageCount, usage, sizeof cached.usageCount);
        cache.Set(position, Kept(cached));
    }
    std::vector<size_t>().swap(scan_.addedAt);
    std::string().swap(scan_.addedUsage);
}

void CHostSoftware::Deliver(Lists& lists) {
    if (!lists.addedPacked.empty()) {
        AddedUsage(lists);
        const hostres::RecordList<_HostSoftware> added = lists.AddedPackedList();
        InTransaction("AddSoftwareInfoToDB", [&] {
            {
                const hostres::LendWholeTexts lent(wholeTexts_);
                Notify(kActionAdd, added);
            }
            for (const _HostSoftware& r : added) AddSoftwareInfoToDB(r);
            CHostResAudit(env_.codePage).AuditSoftware(kActionAdd, added);
        });
    }
    if (!lists.updated.empty()) {
        InTransaction("UpdateSoftwareInfoToDB", [&] {
            {
                const hostres::LendWholeTexts lent(wholeTexts_);
                Notify(kActionUpdate, lists.updated);
            }
            for (const _HostSoftware* r : lists.updated) UpdateSoftwareInfoToDB(*r);
            CHostResAudit(env_.codePage).AuditSoftware(kActionUpdate, lists.updated);
        });
    }
    if (!lists.deleted.empty()) {
        InTransaction("DelSoftwareInfoInDB", [&] {
            Notify(kActionDelete, lists.deleted);
            for (const _HostSoftware& r : lists.deleted) DelSoftwareInfoInDB(r);
            CHostResAudit(env_.codePage).AuditSoftware(kActionDelete, lists.deleted);
        });
    }
}

uint32_t CHostSoftware::WriteOne(const char* name, const hostres::StatementSpec& statement, const void* record) {
    const void* records[] = {record};
    const int changes =
        hostres::WriteRecords(env_, state_.dbPath, spec_, Op(name).c_str(), statement, records, 1, &listIncomplete_);
    return changes > 0 ? static_cast<uint32_t>(changes) : 0;
}

// With whole texts the row takes them, and the record's own fields otherwise
// (usage, state): the row is the fixed record with two wider texts.
uint32_t CHostSoftware::WriteWhole(const char* name, const hostres::StatementSpec& statement,
                                   const _HostSoftware& record, const hostres::WholeTexts& whole) {
    _HostSoftwareFull row{};
    row.Record = record;
    hostres::SetFieldText(row.SoftwareName, whole.name);
    hostres::SetFieldText(row.version, whole.version);
    return WriteOne(name, statement, &row);
}

uint32_t CHostSoftware::AddSoftwareInfoToDB(const _HostSoftware& record) {
    const hostres::WholeTexts* whole = WholeOf(record);
    if (whole == nullptr) return WriteOne("AddSoftwareInfoToDB", spec_.insert, &record);
    return WriteWhole("AddSoftwareInfoToDB", kFullInsert, record, *whole);
}

uint32_t CHostSoftware::UpdateSoftwareInfoToDB(const _HostSoftware& record) {
    const hostres::WholeTexts* whole = WholeOf(record);
    if (whole == nullptr) return WriteOne("UpdateSoftwareInfoToDB", spec_.update, &record);
    return WriteWhole("UpdateSoftwareInfoToDB", kFullUpdate, record, *whole);
}

uint32_t CHostSoftware::DelSoftwareInfoInDB(const _HostSoftware& record) {
    const std::string name(hostres::FieldText(record.SoftwareName));
    const auto found = wholeTexts_.find(name);
    if (found != wholeTexts_.end()) {
        const uint32_t changes = WriteWhole("DelSoftwareInfoInDB", kFullRemove, record, found->second);
        wholeTexts_.erase(found);
        return changes;
    }
    const bool mayBeCut =
        name.size() == sizeof(record.SoftwareName) - 1 && (CutList() != nullptr || FullList() != nullptr);
    return WriteOne("DelSoftwareInfoInDB", mayBeCut ? kCutNameRemove : spec_.remove, &record);
}

// Builds a list of pointers into the caller's vector, so the usage is written straight into its
// elements.
uint32_t CHostSoftware::GetSoftwareUsageInfo(std::vector<_HostSoftware>& list) {
    std::vector<_HostSoftware*> records;
    records.reserve(list.size());
    for (_HostSoftware& r : list) records.push_back(&r);
    return UsageInfo(records);
}

// Returns 0 when the enumeration reached its end, otherwise the error that stopped it. Apart from
// a failed first reservation, each record gets its fallbacks even when the lookup broke off early.
uint32_t CHostSoftware::UsageInfo(const std::vector<_HostSoftware*>& list) {
    std::u16string name;
    try {
        name.reserve(260);
    } catch (const std::bad_alloc&) {
        return kNotEnoughMemory;  // nothing looked up, nothing changed
    }
    uint32_t result = 0;
    try {
        LookUpProducts(list, name, result);
    } catch (const std::bad_alloc&) {
        result = kNotEnoughMemory;  // what was found so far stays; the fallbacks still run
    }
    for (_HostSoftware* r : list) ApplyFallbacks(*r);
    return result;
}

void CHostSoftware::LookUpProducts(const std::vector<_HostSoftware*>& list, std::u16string& name, uint32_t& result) {
    hostres::IInstallerUsage& installer = env_.installer;
    std::u16string code;
    std::u16string feature;

    // The first record of each name; views into the list, whose names stay put.
    // Made at the first product: an installer without any (Linux) costs nothing.
    std::unordered_map<std::string_view, size_t> firstByName;
    const auto byName = [&]() -> const std::unordered_map<std::string_view, size_t>& {
        if (firstByName.empty() && !list.empty()) {
            firstByName.reserve(list.size());
            for (size_t i = 0; i < list.size(); ++i) firstByName.emplace(hostres::FieldText(list[i]->SoftwareName), i);
        }
        return firstByName;
    };

    uint32_t failures = 0;
    for (uint32_t index = 0;; ++index) {
        const uint32_t enumResult = installer.EnumProducts(index, code);
        if (enumResult == hostres::IInstallerUsage::kNoMoreItems) return;
        if (enumResult != hostres::IInstallerUsage::kSuccess) {
            if (++failures >= kMaxConsecutiveProductFailures) {
                result = enumResult;
                return;
            }
            continue;
        }
        failures = 0;

        if (installer.GetProductName(code, name) != hostres::IInstallerUsage::kSuccess) continue;
        std::string ansi = env_.codePage.WideToAnsi(name);
        ansi.resize(std::min({ansi.size(), ansi.find('\0'), kProductNameBytes}));
        const auto match = byName().find(ansi);
        if (match == firstByName.end()) continue;
        _HostSoftware& record = *list[match->second];

        uint32_t total = 0;
        uint16_t latest = 0;
        for (uint32_t f = 0; installer.EnumFeatures(code, f, feature) == hostres::IInstallerUsage::kSuccess; ++f) {
            uint32_t count = 0;
            uint16_t date = 0;
            if (installer.GetFeatureUsage(code, feature, count, date) != hostres::IInstallerUsage::kSuccess) continue;
            if (count == 0 && date == 0) continue;
            total += count;
            if (date > latest) latest = date;
        }
        // MS-DOS date: 7 bits of years since 1980, 4 of month, 5 of day.
        char text[32];
        std::snprintf(text, sizeof text, "%d%02d%02d", (latest >> 9) + 1980, (latest >> 5) & 15, latest & 31);
        hostres::SetFieldText(record.useDate, text);
        record.usageCount = total;
    }
}

// Replaces a missing, unknown or zero date with the install date, or with the word for unknown
// when that is empty too. The frequency word is derived from the count afresh each time, whatever
// the record held before.
void CHostSoftware::ApplyFallbacks(_HostSoftware& record) const {
    const std::string_view date = hostres::FieldText(record.useDate);
    if (date.empty() || date == unknownText_ || date == kNoUseDate) {
        const std::string_view installed = hostres::FieldText(record.InstallDate);
        hostres::SetFieldText(record.useDate, installed.empty() ? std::string_view(unknownText_) : installed);
    }
    hostres::SetFieldText(record.frequency, FrequencyWord(record.usageCount));
    // Covers a word that came out empty: the lowest frequency word then takes its place.
    if (hostres::FieldText(record.frequency).empty()) hostres::SetFieldText(record.frequency, frequencyTexts_[0]);
}

HOSTRES_MONITOR_FACTORY(CHostSoftware)
