#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "monitors/MonitorFramework.h"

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

    // The collector's list with full texts (CvnGetHostSoftwareListFull, a Linux
    // addition), or null where the collector library lacks it. Names and
    // versions that their fixed fields cut reach the table whole through it.
    using FullListGetter = int32_t (*)(ResourceList**);
    static FullListGetter FullList();
    // Replaces the looked-up getter; nullptr goes back to it.
    static void SetFullListForTest(FullListGetter getter);

protected:
    void FindChanges(Lists& lists) override;
    void Deliver(Lists& lists) override;

private:
    uint32_t WriteOne(const char* name, const hostres::StatementSpec& statement, const void* record);
    // The full texts of the collector's list, by the record's (fixed) name.
    void LearnFullTexts();
    // The record with its full texts, when the collector gave them.
    const _HostSoftwareFull* FullOf(const _HostSoftware& record) const;
    uint32_t UsageInfo(const std::vector<_HostSoftware*>& list);
    void LookUpProducts(const std::vector<_HostSoftware*>& list, std::u16string& name, uint32_t& result);
    void ApplyFallbacks(_HostSoftware& record) const;
    // GetUseFrequencyText's word in the ANSI code page.
    const std::string& FrequencyWord(uint32_t count) const;

    // The fixed texts in the platform's ANSI code page.
    const std::string unknownText_;
    const std::string frequencyTexts_[3];
    // Kept until the software is deleted, whose row is found by its full name.
    std::unordered_map<std::string, _HostSoftwareFull> fullTexts_;
    // Names whose full version changed in this scan's list (their fixed one may not).
    std::unordered_set<std::string> upgraded_;
};
