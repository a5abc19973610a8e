// Records kept compactly: their bytes with the runs of zeros (the unused ends
// of text fields) left out. Unpacking gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "collector/cache/StoredResults.h"

namespace cvncollector::cache {

struct PackedRecords {
    bool ok = false;  // what the source returned
    size_t count = 0;
    std::string bytes;
    // Unique in the process for every result read or taken from a file: a
    // list handed out from the same stamp is the same list (the generation
    // of the getters, HandOut.h).
    uint64_t stamp = NextStamp();

    static uint64_t NextStamp();
};
void PackBytes(const void* data, size_t size, std::string& into);
// Unpacks one record of `size` bytes at `at`, which moves past it; false when malformed.
bool UnpackBytes(std::string_view packed, size_t& at, void* data, size_t size);
// The same, keeping only the first `kept` bytes of the record (a record that
// begins with a smaller one gives that one without a full-width copy).
bool UnpackLeading(std::string_view packed, size_t& at, void* data, size_t kept, size_t size);
// Whether `packed` holds exactly `count` records of `size` bytes.
bool PackedWhole(std::string_view packed, size_t count, size_t size);

template <class Record>
void Pack(const std::vector<Record>& records, PackedRecords& into) {
    static_assert(std::is_trivially_copyable_v<Record>);
    into.count = records.size();
    into.bytes.clear();
    for (const Record& r : records) PackBytes(&r, sizeof r, into.bytes);
    // Kept as long as the source is unchanged: without the slack of its growth.
    into.bytes.shrink_to_fit();
}

template <class Record>
void Unpack(const PackedRecords& packed, std::vector<Record>& out) {
    out.resize(packed.count);
    size_t at = 0;
    for (Record& r : out) UnpackBytes(packed.bytes, at, &r, sizeof r);
}

// The leading `Record` of each packed record of `packedSize` bytes.
template <class Record>
void UnpackLeading(const PackedRecords& packed, size_t packedSize, std::vector<Record>& out) {
    static_assert(std::is_trivially_copyable_v<Record>);
    out.resize(packed.count);
    size_t at = 0;
    for (Record& r : out) UnpackLeading(packed.bytes, at, &r, sizeof r, packedSize);
}

// Packs records one at a time, so that a large list is never whole in its full width.
template <class Record>
class RecordPacker {
public:
    explicit RecordPacker(PackedRecords& into) : into_(into) {
        static_assert(std::is_trivially_copyable_v<Record>);
        into_.count = 0;
        into_.bytes.clear();
    }
    void Add(const Record& record) {
        PackBytes(&record, sizeof record, into_.bytes);
        ++into_.count;
    }
    // Kept as long as the source is unchanged: without the slack of its growth.
    void Finish() { into_.bytes.shrink_to_fit(); }

private:
    PackedRecords& into_;
};

void EncodePacked(const PackedRecords& records, size_t recordSize, std::string& out);
bool DecodePacked(std::string_view in, size_t recordSize, PackedRecords& out);

// Keeps the list of `Record`s of a source in file `name` (StoredResults.h).
template <class Record>
Persistence<PackedRecords> PersistedRecords(std::string name) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return Persistence<PackedRecords>{
        std::move(name), [](const PackedRecords& r, std::string& out) { EncodePacked(r, sizeof(Record), out); },
        [](std::string_view in, PackedRecords& r) { return DecodePacked(in, sizeof(Record), r); }};
}

}  // namespace cvncollector::cache
