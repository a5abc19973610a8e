// The list a getter hands out, filled by the cache without a vector between:
// the getter arms a HandOut for the vector it passes its source, and a cached
// source that fills exactly that vector unpacks its kept records straight into
// the malloc'd records of the list instead (one full-width copy, not two).
// Every source returns what its CachedSource gives unchanged; one that worked
// on the vector afterwards would see it empty, so it must not be armed for.
//
// Armed for the generation only, the hand-out unpacks nothing: it keeps the
// stamp of the kept records (PackedRecords::stamp), which stands for the list.
// Armed for a part, it unpacks only the records of that part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collector/cache/PackedRecords.h"

namespace cvncollector::cache {

// A list's records in blocks of kRecordsPerBlock: item i points at record i,
// and the first item of each block is the block, which FreeRecordBlock
// releases with the array. A malloc per block, not per record: a list of
// 100,000 records is 6,250 allocations (and as many heap growths fewer), each
// small enough to take the room that the reading before left free.
// nullptr when memory is short.
constexpr size_t kRecordsPerBlock = 16;
void** NewRecordBlock(size_t count, size_t recordSize);
void FreeRecordBlock(void** items, int64_t count);

// Records [first, first + count) of a list (those of them that it has).
struct RecordRange {
    size_t first = 0;
    size_t count = SIZE_MAX;
};

class HandOut {
public:
    enum class Mode { Records, GenerationOnly };

    // Armed on this thread for `target` (of records of `recordSize` bytes) while alive.
    HandOut(const void* target, size_t recordSize, Mode mode = Mode::Records);
    // Armed for the records of `range` only.
    HandOut(const void* target, size_t recordSize, RecordRange range);
    ~HandOut();
    HandOut(const HandOut&) = delete;
    HandOut& operator=(const HandOut&) = delete;

    // The armed hand-out of this thread when it is for `target`, else null.
    static HandOut* For(const void* target, size_t recordSize);

    // Unpacks every record into a block of them (NewRecordBlock). Records packed wider
    // (`packedSize`) give their leading `recordSize` bytes. For the generation
    // only, keeps the stamp.
    void Fill(const PackedRecords& packed) { Fill(packed, recordSize_); }
    void Fill(const PackedRecords& packed, size_t packedSize);
    bool Filled() const { return filled_; }
    // Filled with every record (false when memory for them was short).
    bool Complete() const { return filled_ && (items_ != nullptr || mode_ == Mode::GenerationOnly); }
    // The stamp of what filled it (0: not filled).
    uint64_t Stamp() const { return stamp_; }

    // The records (NewRecordBlock's) pass to the caller.
    void** ReleaseItems() {
        void** items = items_;
        items_ = nullptr;
        return items;
    }
    int64_t Count() const { return count_; }
    // The records of the whole list that filled it.
    int64_t Total() const { return total_; }

private:
    const void* target_;
    size_t recordSize_;
    Mode mode_;
    RecordRange range_;
    HandOut* outer_;
    bool filled_ = false;
    uint64_t stamp_ = 0;
    void** items_ = nullptr;
    int64_t count_ = 0;
    int64_t total_ = 0;
};

}  // namespace cvncollector::cache
