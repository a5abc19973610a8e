// The collector library of the stand-in host: each getter runs its Linux
// source (collector/) and hands out what it found. A list is a ResourceList
// from new, its item array from new[], its records in blocks from malloc that
// the first item of each holds (collector/cache/HandOut.h); a single record is
// from malloc; the destroy functions free exactly that. A source whose files
// are unchanged answers from what it read last time, in this process or (for
// the costly ones) in an earlier one, kept in the home's collector-cache/
// directory (collector/cache/Memo.h); the caller always gets a list of its
// own, unpacked from what was kept straight into its records.
// What was kept also tells a list's generation (CvnGetHostListGeneration), so
// that a caller skips a list it was handed already without its copy.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "collector/Collector.h"
#include "collector/cache/CarriedChecks.h"
#include "collector/cache/Fingerprint.h"
#include "collector/cache/HandOut.h"
#include "collector/cache/Memo.h"
#include "collector/files/Fields.h"
#include "contract/abi.h"

namespace {

constexpr int32_t kNotCollected = 1;
// A part asked of a list that is no longer the one its generation stood for.
constexpr int32_t kListMoved = 2;
// About 15 MB of software records: below that, what malloc keeps does not matter.
constexpr int64_t kTrimAfterRecords = 5000;

// What a source read and let go of (a large status file, the file lists it
// walked) stays with malloc, in the middle of its heap, and counts against the
// process as long as it lives: it is given back at the end of a call that read
// something (one answered from what was kept frees nothing). A trim with little
// to give back costs little; asking first how much is free (mallinfo2) walks
// every free chunk of every arena, and cost a twentieth of a large first
// inventory.

uint64_t SourcesRead() {
    const cvncollector::cache::Activity activity = cvncollector::cache::CountedActivity();
    return activity.reads + activity.stored;
}

// One getter call: its texts take one code page, and what it freed is given
// back when it ends, however it ends.
struct GetterCall {
    GetterCall() = default;
    GetterCall(const GetterCall&) = delete;
    GetterCall& operator=(const GetterCall&) = delete;
    ~GetterCall() {
        if (SourcesRead() != readBefore) malloc_trim(0);
    }
    cvncollector::CodePageOfCall codePage;
    uint64_t readBefore = SourcesRead();
};

template <class Record>
void* CopyRecord(const Record& record) {
    void* copy = std::malloc(sizeof(Record));
    if (copy != nullptr) std::memcpy(copy, &record, sizeof(Record));
    return copy;
}

// Runs a list source; nothing escapes into the caller, a source that throws fails.
template <class Record, class Source>
int32_t HandOutList(ResourceList** out, Source source) {
    const GetterCall getterCall;
    if (out == nullptr) return kNotCollected;
    *out = nullptr;
    std::vector<Record> records;
    cvncollector::cache::HandOut direct(&records, sizeof(Record));
    try {
        // One call: what several parts of a source share is checked once.
        cvncollector::cache::Recorder call(cvncollector::cache::Recorder::Mode::Scope);
        cvncollector::cache::AdoptCarriedChecks(call);
        if (!source(records)) return kNotCollected;
    } catch (...) {
        return kNotCollected;
    }
    // A list short of records would read as removals: no list instead.
    if (direct.Filled() && !direct.Complete()) return kNotCollected;
    auto* list = new ResourceList{0, nullptr};
    if (direct.Filled()) {
        list->count = direct.Count();
        list->items = direct.ReleaseItems();
        *out = list;
        return 0;
    }
    list->items = cvncollector::cache::NewRecordBlock(records.size(), sizeof(Record));
    if (list->items == nullptr) {
        delete list;
        return kNotCollected;
    }
    for (size_t i = 0; i < records.size(); ++i) std::memcpy(list->items[i], &records[i], sizeof(Record));
    list->count = static_cast<int64_t>(records.size());
    *out = list;
    return 0;
}

// The stamp of what a list source would hand out, unpacking nothing: only a
// source that hands out one kept result whole has one.
template <class Record, class Source>
int32_t ListGeneration(uint64_t* generation, Source source) {
    const GetterCall getterCall;
    std::vector<Record> records;
    cvncollector::cache::HandOut probe(&records, sizeof(Record), cvncollector::cache::HandOut::Mode::GenerationOnly);
    cvncollector::cache::DropCarriedChecks();
    try {
        cvncollector::cache::Recorder call(cvncollector::cache::Recorder::Mode::Scope);
        if (!source(records)) return kNotCollected;
        if (probe.Filled()) cvncollector::cache::CarryChecks(call, probe.Stamp());
    } catch (...) {
        return kNotCollected;
    }
    if (!probe.Filled()) return kNotCollected;
    *generation = probe.Stamp();
    return 0;
}

// Records [first, first + count) of the list that `generation` stood for,
// checked as the generation call checked them.
template <class Record, class Source>
int32_t HandOutPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out, int64_t* total,
                    Source source) {
    const GetterCall getterCall;
    if (out == nullptr) return kNotCollected;
    *out = nullptr;
    if (total == nullptr || first < 0 || count < 0) return kNotCollected;
    std::vector<Record> records;
    cvncollector::cache::HandOut part(
        &records, sizeof(Record),
        cvncollector::cache::RecordRange{static_cast<size_t>(first), static_cast<size_t>(count)});
    try {
        cvncollector::cache::Recorder call(cvncollector::cache::Recorder::Mode::Scope);
        cvncollector::cache::AdoptChecksOf(generation, call);
        if (!source(records)) return kNotCollected;
    } catch (...) {
        return kNotCollected;
    }
    if (!part.Filled()) return kNotCollected;
    if (part.Stamp() != generation) return kListMoved;
    if (!part.Complete()) return kNotCollected;
    auto* list = new ResourceList{part.Count(), part.ReleaseItems()};
    *total = part.Total();
    *out = list;
    return 0;
}

template <class Record, class Source>
int32_t HandOutRecord(void** out, Source source) {
    const GetterCall getterCall;
    if (out == nullptr) return kNotCollected;
    *out = nullptr;
    Record record;
    std::memset(&record, 0, sizeof record);
    try {
        cvncollector::cache::Recorder call(cvncollector::cache::Recorder::Mode::Scope);
        if (!source(record)) return kNotCollected;
    } catch (...) {
        return kNotCollected;
    }
    *out = CopyRecord(record);
    return *out != nullptr ? 0 : kNotCollected;
}

}  // namespace

using namespace cvncollector;

extern "C" {

// Every list type of the resource-type list: its getter hands out what its source collects.
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) \
    int32_t getter(ResourceList** out) { return HandOutList<Record>(out, CollectList<Record>); }
#include "contract/ResourceTypes.def"

int32_t CvnGetHostSoftwareListFull(ResourceList** out) {
    return HandOutList<_HostSoftwareFull>(out, CollectFullSoftware);
}
int32_t CvnGetHostSoftwareListCut(ResourceList** out) {
    return HandOutList<_HostSoftwareFull>(out, CollectCutSoftware);
}

int32_t CvnGetHostSoftwareListPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out,
                                   int64_t* total) {
    return HandOutPart<_HostSoftware>(generation, first, count, out, total, CollectSoftware);
}

int32_t CvnGetHostListGeneration(int32_t (*getter)(ResourceList**), uint64_t* generation) {
    if (getter == nullptr || generation == nullptr) return kNotCollected;
#define HOSTRES_LIST_TYPE(Slot, index, Record, getterName, ...) \
    if (getter == &getterName) return ListGeneration<Record>(generation, CollectList<Record>);
#include "contract/ResourceTypes.def"
    if (getter == &CvnGetHostSoftwareListFull)
        return ListGeneration<_HostSoftwareFull>(generation, CollectFullSoftware);
    return kNotCollected;
}

int32_t CvnGetHostSysLogList(ResourceList** out, uint32_t startRecord) {
    return HandOutList<EventLogRecord>(out, [&](auto& v) { return CollectSystemLog(startRecord, v); });
}
int32_t CvnGetHostAppLogList(ResourceList** out, uint32_t startRecord) {
    return HandOutList<EventLogRecord>(out, [&](auto& v) { return CollectApplicationLog(startRecord, v); });
}

void CvnDestroyResourceList(ResourceList* list) {
    if (list == nullptr) return;
    const int64_t count = list->items != nullptr ? list->count : 0;
    cvncollector::cache::FreeRecordBlock(list->items, count);
    delete list;
    // A large list's records are small blocks that malloc keeps for reuse; give
    // their pages back, or the process holds the largest list it ever made.
    if (count >= kTrimAfterRecords) malloc_trim(0);
}

int32_t CvnGetHostHardwareInfo(void** out) { return HandOutRecord<_HostHardware>(out, CollectHardware); }
int32_t CvnGetHostBaseInfo(void** out) { return HandOutRecord<_HostBaseInfo>(out, CollectBaseInfo); }
int32_t CvnGetHostSysResource(void** out) { return HandOutRecord<_SysResource>(out, CollectSysResource); }
int32_t CvnGetHostSafeConfigInfo(void** out) { return HandOutRecord<_SafeConfigInfo>(out, CollectSafeConfig); }
int32_t CvnGetHostSafeStrategyInfo(void** out) { return HandOutRecord<_SafeStrategyInfo>(out, CollectSafeStrategy); }

void CvnDestroyHardwareInfo(void* record) { std::free(record); }
void CvnDestroyHostBaseInfo(void* record) { std::free(record); }
void CvnDestoryHostSysResource(void* record) { std::free(record); }
void CvnDestroySafeConfigInfo(void* record) { std::free(record); }
void CvnDestroySafeStrategyInfo(void* record) { std::free(record); }

// The device list with each device's slot, ids, vendor and driver (a Linux addition).
int32_t CvnGetHostDeviceInfoFull(ResourceList** out) { return HandOutList<_DeviceInfoFull>(out, CollectFullDevices); }

}  // extern "C"
