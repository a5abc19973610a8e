#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitors/MonitorFramework.h"
#include "report/WholeTexts.h"

// Set once the usage of software known from an earlier run has been looked up;
// lives as long as the module, so a second monitor object does not look again.
extern bool g_SoftwareUsageChecked;

// Installed software, enriched with when and how often the Installer saw each
// product used. Updates arise only from that usage, once per process.
class CHostSoftware : public hostres::ListMonitor<_HostSoftware, IHostSoftwareMonitor> {
public:
    // Installer result when a buffer could not be had (ERROR_NOT_ENOUGH_MEMORY).
    static constexpr uint32_t kNotEnoughMemory = 14;
    // The product enumeration skips an index that fails; this many failures in a
    // row end it. Product indexes are dense, so a damaged registration fails
    // alone and the next index answers again; a thousand failures in a row are
    // more than the products of any machine and mean the Installer fails for
    // every index, which would otherwise never end.
    static constexpr uint32_t kMaxConsecutiveProductFailures = 1000;
    // Known products are looked up this many at a time, so the first scan of a
    // process never holds a second expanded copy of a large inventory.
    static constexpr size_t kUsageChunk = 4096;

    CHostSoftware(const char* dbPath, hostres::Env& env);

    // One row, one statement, one connection each; 0 after a database error.
    uint32_t AddSoftwareInfoToDB(const _HostSoftware& record);
    uint32_t UpdateSoftwareInfoToDB(const _HostSoftware& record);
    uint32_t DelSoftwareInfoInDB(const _HostSoftware& record);

    // Fills useDate, frequency and the usage count of the records from the
    // Installer; 0, or the error that ended the product enumeration.
    uint32_t GetSoftwareUsageInfo(std::vector<_HostSoftware>& list);
    // The frequency word for a use count, in UTF-8 ("很少", "有时", "经常").
    static const char* GetUseFrequencyText(uint32_t count);

    // Clears g_SoftwareUsageChecked, as a fresh load of the module would.
    static void ResetProcessStateForTest();

    // The collector's records whose fixed fields cut the name or version, with
    // the whole texts (Linux additions, _HostSoftwareFull records): the list of
    // only those (CvnGetHostSoftwareListCut), else the whole list with full
    // texts (CvnGetHostSoftwareListFull); null where the collector library
    // lacks both. Cut texts reach the table and the reports whole through it.
    using FullListGetter = int32_t (*)(ResourceList**);
    static FullListGetter CutList();
    static FullListGetter FullList();
    // Replace the looked-up getters; nullptr goes back to them.
    static void SetCutListForTest(FullListGetter getter);
    static void SetFullListForTest(FullListGetter getter);
    // The list in parts (CvnGetHostSoftwareListPart, a Linux addition); null
    // where the library lacks it. Replaced for tests, nullptr goes back to it.
    static hostres::ListPartGetter PartList();
    static void SetPartListForTest(hostres::ListPartGetter getter);

protected:
    // Compares the records as they come (in parts where the library hands them out so).
    bool Collect(Lists& lists) override;
    void FindChanges(Lists& lists) override;
    void Deliver(Lists& lists) override;
    // Also keeps the whole texts of a row whose name or version its fixed field cuts.
    void RestoreRow(HostResQuery& row, _HostSoftware& r) override;

private:
    // One collected record against the cache: added (kept packed), updated or known.
    void DiffOne(Lists& lists, const _HostSoftware& r);
    uint32_t WriteOne(const char* name, const hostres::StatementSpec& statement, const void* record);
    // The whole texts of this scan's list that its fixed fields cut, by the fixed name.
    hostres::WholeTextsByName ScanWholeTexts() const;
    // Whether a known record's whole version differs from the one stored.
    bool VersionChanged(const _HostSoftware& current, const _HostSoftware& cached,
                        const hostres::WholeTextsByName& now) const;
    _HostSoftware Kept(const _HostSoftware& record) const;
    // The row of a record with its whole texts, when they are cut.
    const hostres::WholeTexts* WholeOf(const _HostSoftware& record) const;
    uint32_t WriteWhole(const char* name, const hostres::StatementSpec& statement, const _HostSoftware& record,
                        const hostres::WholeTexts& whole);
    uint32_t UsageInfo(const std::vector<_HostSoftware*>& list);
    // The usage of the additions waiting in the scan (a chunk of them), which
    // are then kept packed for delivery; `last` when the list was compared whole.
    void LookUpAdded(Lists& lists, bool last);
    // The cache takes the usage of the additions once the list was compared.
    void AddedUsage(Lists& lists);
    void LookUpProducts(const std::vector<_HostSoftware*>& list, std::u16string& name, uint32_t& result);
    void ApplyFallbacks(_HostSoftware& record) const;
    // GetUseFrequencyText's word in the ANSI code page.
    const std::string& FrequencyWord(uint32_t count) const;

    // The fixed texts in the platform's ANSI code page.
    const std::string unknownText_;
    const std::string frequencyTexts_[3];
    // The whole texts of the table's rows whose fixed fields cut them (from the
    // table at load, then from each scan's list); kept for deleted software
    // until its row, found by its whole name, is deleted.
    hostres::WholeTextsByName wholeTexts_;
    // What one scan's comparison keeps between its records.
    struct ScanDiff {
        hostres::WholeTextsByName wholeTexts;  // this list's cut texts
        std::vector<bool> present;             // the cache entries whose key the list has
        size_t compared = 0;
        bool stopped = false;
        // Additions whose usage is not looked up yet, up to a chunk of them.
        std::vector<_HostSoftware> pendingAdded;
        // Each addition's cache entry, and the compared fields and use count
        // its lookup gave (one after another, a fixed width each): the cache
        // takes them after the list was compared, as an entry that a later
        // record of the same key updates must first give its own.
        std::vector<size_t> addedAt;
        std::string addedUsage;
        size_t removedBeforeAdded = 0;  // cache entries removed before the additions, which then moved up
    };
    ScanDiff scan_;
};
