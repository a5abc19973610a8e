// A collector library for whole runs of cvnhost with records chosen by the test:
// built as libCvnHostResource.so and put first on LD_LIBRARY_PATH, it takes the
// place of the Linux collector. Each getter hands out the raw records of the file
// "<getter name>.bin" in $CVN_TEST_COLLECTOR_DIR, read afresh on every call: a list
// getter the records of the file one after another (an empty file is an empty
// list), a single-record getter the one record the file holds. A missing file, or
// one whose size is not a whole number of records (exactly one for a single
// record), makes the getter fail, so a test cannot pass on a half-written file.
// Allocation as in the stand-in: the list from new, its item array from new[],
// each record from malloc; the destroy functions free exactly that.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "contract/CollectorRecords.h"
#include "contract/abi.h"

namespace {

constexpr int32_t kFailed = 1;

std::optional<std::string> ReadRecords(const char* getter) {
    const char* dir = std::getenv("CVN_TEST_COLLECTOR_DIR");
    if (dir == nullptr || *dir == 0) return std::nullopt;
    std::ifstream in(std::string(dir) + "/" + getter + ".bin", std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void* CopyRecord(const char* bytes, size_t size) {
    void* copy = std::malloc(size);
    if (copy != nullptr) std::memcpy(copy, bytes, size);
    return copy;
}

// Reads the records one at a time, so a list of 20,000 large records costs
// the records alone, as a real collector's list would, not a copy of the file too.
template <class Record>
int32_t HandOutList(const char* getter, ResourceList** out) {
    if (out == nullptr) return kFailed;
    *out = nullptr;
    const char* dir = std::getenv("CVN_TEST_COLLECTOR_DIR");
    if (dir == nullptr || *dir == 0) return kFailed;
    std::ifstream in(std::string(dir) + "/" + getter + ".bin", std::ios::binary | std::ios::ate);
    if (!in) return kFailed;
    const auto size = static_cast<size_t>(in.tellg());
    if (size % sizeof(Record) != 0) return kFailed;
    in.seekg(0);
    const size_t count = size / sizeof(Record);
    auto* list = new ResourceList{0, nullptr};
    list->items = new void*[count + 1];
    constexpr size_t kChunk = 256;  // records read at a time
    std::vector<char> chunk(kChunk * sizeof(Record));
    for (size_t first = 0; first < count; first += kChunk) {
        const size_t n = std::min(kChunk, count - first);
        if (!in.read(chunk.data(), static_cast<std::streamsize>(n * sizeof(Record)))) {
            CvnDestroyResourceList(list);
            return kFailed;
        }
        for (size_t i = 0; i < n; ++i) {
            void* copy = std::malloc(sizeof(Record));
            if (copy == nullptr) {
                CvnDestroyResourceList(list);
                return kFailed;
            }
            std::memcpy(copy, chunk.data() + i * sizeof(Record), sizeof(Record));
            list->items[list->count++] = copy;
        }
    }
    *out = list;
    return 0;
}

template <class Record>
int32_t HandOutRecord(const char* getter, void** out) {
    if (out == nullptr) return kFailed;
    *out = nullptr;
    const auto bytes = ReadRecords(getter);
    if (!bytes || bytes->size() != sizeof(Record)) return kFailed;
    *out = CopyRecord(bytes->data(), sizeof(Record));
    return *out != nullptr ? 0 : kFailed;
}

}  // namespace

#define TEST_LIST_GETTER(name, Record) \
    int32_t name(ResourceList** out) { return HandOutList<Record>(#name, out); }
#define TEST_RECORD_GETTER(name, Record) \
    int32_t name(void** out) { return HandOutRecord<Record>(#name, out); }

extern "C" {

#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) TEST_LIST_GETTER(getter, Record)
#include "contract/ResourceTypes.def"

// The event logs hand out the whole file whatever record number is asked for.
int32_t CvnGetHostSysLogList(ResourceList** out, uint32_t) {
    return HandOutList<EventLogRecord>("CvnGetHostSysLogList", out);
}
int32_t CvnGetHostAppLogList(ResourceList** out, uint32_t) {
    return HandOutList<EventLogRecord>("CvnGetHostAppLogList", out);
}

void CvnDestroyResourceList(ResourceList* list) {
    if (list == nullptr) return;
    if (list->items != nullptr) {
        for (int64_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    }
    delete[] list->items;
    delete list;
}

// The devices with details (a Linux addition); without its file a run sees the fixed list alone.
TEST_LIST_GETTER(CvnGetHostDeviceInfoFull, _DeviceInfoFull)

TEST_RECORD_GETTER(CvnGetHostHardwareInfo, _HostHardware)
TEST_RECORD_GETTER(CvnGetHostBaseInfo, _HostBaseInfo)
TEST_RECORD_GETTER(CvnGetHostSysResource, _SysResource)
TEST_RECORD_GETTER(CvnGetHostSafeConfigInfo, _SafeConfigInfo)
TEST_RECORD_GETTER(CvnGetHostSafeStrategyInfo, _SafeStrategyInfo)

void CvnDestroyHardwareInfo(void* record) { std::free(record); }
void CvnDestroyHostBaseInfo(void* record) { std::free(record); }
void CvnDestoryHostSysResource(void* record) { std::free(record); }
void CvnDestroySafeConfigInfo(void* record) { std::free(record); }
void CvnDestroySafeStrategyInfo(void* record) { std::free(record); }

}  // extern "C"
