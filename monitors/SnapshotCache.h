// The snapshot cache: the last known records of a monitor, in order, indexed by
// key so that "the first entry with this key" costs O(1). Records are kept
// packed: a software record is 3,044 bytes of fixed-width fields of which a
// few hundred are used, so each entry keeps only its non-zero runs and is
// expanded, byte for byte as it was, when it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "monitors/FieldAccess.h"

namespace hostres {

// Packs a record as (zero run, literal run) pairs of varint lengths, the
// literal bytes after each; zero runs shorter than four bytes stay in the
// literals. The trailing zeros are implied by the record's size.
std::string PackRecord(const void* record, size_t size);
void UnpackRecord(const std::string& packed, void* record, size_t size);

template <class Record>
class SnapshotCache {
public:
    static constexpr size_t kNone = SIZE_MAX;

    explicit SnapshotCache(const FieldList& key) : key_(key) {}

    size_t size() const { return packed_.size(); }
    bool empty() const { return packed_.empty(); }

    // The entry at `position`, expanded.
    Record Get(size_t position) const {
        Record r;
        UnpackRecord(packed_[position], &r, sizeof r);
        return r;
    }
    // Replaces the entry at `position` (its key stays that of the entry).
    void Set(size_t position, const Record& record) { packed_[position] = PackRecord(&record, sizeof record); }
    // Every entry expanded, in order (tests and small members).
    std::vector<Record> Records() const {
        std::vector<Record> all;
        all.reserve(size());
        for (size_t i = 0; i < size(); ++i) all.push_back(Get(i));
        return all;
    }

    void Clear() {
        packed_.clear();
        keys_.clear();
        next_.clear();
        slots_.clear();
    }
    void Append(const Record& record) {
        packed_.push_back(PackRecord(&record, sizeof record));
        keys_.push_back(RecordKey(&record, key_));
        next_.push_back(kEnd);
        if ((packed_.size() + 1) * 2 > slots_.size()) {
            Reindex();
            return;
        }
        Link(packed_.size() - 1);
    }
    // Position of the first entry with the probe's key, or kNone.
    size_t First(const Record& probe) const { return FirstWithKey(RecordKey(&probe, key_)); }
    size_t FirstWithKey(const std::string& key) const {
        if (slots_.empty()) return kNone;
        const size_t mask = slots_.size() - 1;
        for (size_t slot = Hash(key) & mask;; slot = (slot + 1) & mask) {
            const uint32_t entry = slots_[slot];
            if (entry == kEmpty) return kNone;
            if (keys_[entry - 1] == key) return entry - 1;
        }
    }
    // Position of the next entry with the same key, in cache order, or kNone.
    size_t Next(size_t position) const { return next_[position] == kEnd ? kNone : next_[position]; }
    bool Contains(const Record& probe) const { return First(probe) != kNone; }
    const std::string& KeyAt(size_t position) const { return keys_[position]; }

    // Removes every entry whose key `keepKey` rejects, appending it (expanded)
    // to `removed`; only removed entries are expanded.
    void RemoveIfKey(const std::function<bool(const std::string& key)>& keepKey, std::vector<Record>& removed) {
        RemoveAt([&](size_t position) { return keepKey(keys_[position]); }, removed);
    }
    // Removes every entry that `keep` (given its position) rejects.
    void RemoveAt(const std::function<bool(size_t position)>& keep, std::vector<Record>& removed) {
        // Most scans remove nothing: the entries and their index stay as they are.
        size_t firstGone = 0;
        while (firstGone < packed_.size() && keep(firstGone)) ++firstGone;
        if (firstGone == packed_.size()) return;
        std::vector<std::string> packed;
        std::vector<std::string> keys;
        packed.reserve(packed_.size());
        keys.reserve(keys_.size());
        for (size_t i = 0; i < packed_.size(); ++i) {
            if (i < firstGone || (i > firstGone && keep(i))) {
                packed.push_back(std::move(packed_[i]));
                keys.push_back(std::move(keys_[i]));
            } else {
                removed.push_back(Get(i));
            }
        }
        packed_ = std::move(packed);
        keys_ = std::move(keys);
        Reindex();
    }
    // Removes every entry that `keep` (given the expanded record) rejects.
    template <class Keep>
    void RemoveIf(Keep keep, std::vector<Record>& removed) {
        RemoveAt([&](size_t position) { return keep(Get(position)); }, removed);
    }
    void Reindex() {
        size_t capacity = 16;
        while (capacity < (packed_.size() + 1) * 4) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        next_.assign(packed_.size(), kEnd);
        for (size_t i = 0; i < packed_.size(); ++i) Link(i);
    }

private:
    static constexpr uint32_t kEmpty = 0;  // slots hold position + 1
    static constexpr uint32_t kEnd = UINT32_MAX;

    static size_t Hash(const std::string& key) { return std::hash<std::string>{}(key)*0x9e3779b97f4a7c15ull; }

    // Enters the record at `position` (the last of its key so far) into the index.
    void Link(size_t position) {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = Hash(keys_[position]) & mask;; slot = (slot + 1) & mask) {
            const uint32_t entry = slots_[slot];
            if (entry == kEmpty) {
                slots_[slot] = static_cast<uint32_t>(position + 1);
                return;
            }
            if (keys_[entry - 1] == keys_[position]) {
                size_t last = entry - 1;
                while (next_[last] != kEnd) last = next_[last];
                next_[last] = static_cast<uint32_t>(position);
                return;
            }
        }
    }

    const FieldList& key_;
    std::vector<std::string> packed_;
    std::vector<std::string> keys_;
    std::vector<uint32_t> next_;
    std::vector<uint32_t> slots_;
};

}  // namespace hostres
