/*
 * Lets a cached list be unpacked straight into malloc'd blocks for a caller on the same thread.
 * Constructing a HandOut makes it the thread's current one and remembers the previous; For offers
 * only the current one, and Fill unpacks into it. The destructor restores the previous, so
 * hand-outs must end in reverse order of construction, on their own thread.
 */
#include "collector/cache/HandOut.h"

#include <algorithm>
#include <cstdlib>

namespace cvncollector::cache {

namespace {

thread_local HandOut* current = nullptr;

// Where the last part handed out on this thread ended, so that a list read
// part after part is walked once rather than from its start for every part.
struct PartEnd {
    uint64_t stamp = 0;
    size_t index = 0;
    size_t at = 0;
};
thread_local PartEnd lastPartEnd;

}  // namespace

void** NewRecordBlock(size_t count, size_t recordSize) {
    auto* items = new void*[count + 1];
    items[count] = nullptr;
    // For 40 records the blocks start at items 0, 16 and 32, the last holding 8. If the third
    // malloc fails, first is 32 and exactly the two earlier blocks are freed.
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

HandOut::HandOut(const void* target, size_t recordSize, RecordRange range)
    : target_(target), recordSize_(recordSize), mode_(Mode::Records), range_(range), outer_(current) {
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
    total_ = static_cast<int64_t>(packed.count);
    if (mode_ == Mode::GenerationOnly) return;
    // Clamping first keeps the subtraction below from wrapping: of 10 records, range {8, 5} gives
    // 2 and range {20, 5} gives none.
    const size_t first = std::min(range_.first, packed.count);
    const size_t count = std::min(range_.count, packed.count - first);
    items_ = NewRecordBlock(count, recordSize_);
    if (items_ == nullptr) return;  // Complete() tells: a part of a list would read as removals
    size_t index = 0;
    size_t at = 0;
    // The packed records vary in length, so a position is reached only by walking. The remembered
    // one helps only when it lies at or before first in the same list.
    if (lastPartEnd.stamp == packed.stamp && lastPartEnd.index <= first) {
        index = lastPartEnd.index;
        at = lastPartEnd.at;
    }
    // Keeping 0 bytes writes nothing, so the null target is fine; only at moves.
    for (; index < first; ++index) UnpackLeading(packed.bytes, at, nullptr, 0, packedSize);
    for (size_t i = 0; i < count; ++i) UnpackLeading(packed.bytes, at, items_[i], recordSize_, packedSize);
    count_ = static_cast<int64_t>(count);
    if (count != packed.count) lastPartEnd = PartEnd{packed.stamp, first + count, at};
}

}  // namespace cvncollector::cache
