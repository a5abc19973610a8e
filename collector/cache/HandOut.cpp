#include "collector/cache/HandOut.h"

#include <algorithm>
#include <cstdlib>

namespace cvncollector::cache {

namespace {

thread_local HandOut* current = nullptr;

}  // namespace

void** NewRecordBlock(size_t count, size_t recordSize) {
    auto* items = new void*[count + 1];
    items[count] = nullptr;
    for (size_t first = 0; first < count; first += kRecordsPerBlock) {
        const size_t n = std::min(kRecordsPerBlock, count - first);
        void* block = std::malloc(n * recordSize);
        if (block == nullptr) {
            FreeRecordBlock(items, static_cast<int64_t>(first));
            return nullptr;
        }
        for (size_t i = 0; i < n; ++i) items[first + i] = static_cast<char*>(block) + i * recordSize;
    }
    return items;
}

void FreeRecordBlock(void** items, int64_t count) {
    if (items == nullptr) return;
    for (int64_t i = 0; i < count; i += static_cast<int64_t>(kRecordsPerBlock)) std::free(items[i]);
    delete[] items;
}

HandOut::HandOut(const void* target, size_t recordSize, Mode mode)
    : target_(target), recordSize_(recordSize), mode_(mode), outer_(current) {
    current = this;
}

HandOut::~HandOut() {
    current = outer_;
    FreeRecordBlock(items_, count_);
}

HandOut* HandOut::For(const void* target, size_t recordSize) {
    HandOut* armed = current;
    return armed != nullptr && !armed->filled_ && armed->target_ == target && armed->recordSize_ == recordSize
               ? armed
               : nullptr;
}

void HandOut::Fill(const PackedRecords& packed, size_t packedSize) {
    filled_ = true;
    stamp_ = packed.stamp;
    if (mode_ == Mode::GenerationOnly) return;
    items_ = NewRecordBlock(packed.count, recordSize_);
    if (items_ == nullptr) return;  // Complete() tells: a part of a list would read as removals
    size_t at = 0;
    for (size_t i = 0; i < packed.count; ++i) UnpackLeading(packed.bytes, at, items_[i], recordSize_, packedSize);
    count_ = static_cast<int64_t>(packed.count);
}

}  // namespace cvncollector::cache
