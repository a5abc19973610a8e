// The cache as a source uses it: the steady pass of the collector answers a
// getter whose input files have not changed from what it read last time.
//
// A source writes its reading as a function that fills records from a
// machine's files (ConfigFileIo) and hands it to a CachedList or CachedRecord;
// the inputs are found by the reads themselves (Fingerprint.h), kept with the
// result in a Memo (Memo.h) and, when the source names a file, kept across
// processes in the cache directory (StoredResults.h).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/cache/HandOut.h"
#include "collector/cache/Memo.h"
#include "collector/cache/PackedRecords.h"
#include "collector/files/ConfigFileIo.h"

namespace cvncollector::cache {

// The environment that every text of a record depends on besides the files:
// the ANSI code page and the time zone (TZ) of local times.
std::string EnvironmentKey();
// The key of a source's result on a machine (root) in this environment, and
// its own parameters.
std::string SourceKey(const cfgio::Fs& fs, std::string_view extra = {});

using RecordsMemo = Memo<PackedRecords>;

// The list a source gives, through a memo: `read(records)` is the source
// (false: the source is absent here). `out` receives the list, or the
// getter's hand-out armed for it (HandOut.h). The source's own records are
// gone before the list is unpacked.
template <class Record, class Read>
bool CollectList(RecordsMemo& memo, const std::string& key, std::vector<Record>& out, Read&& read) {
    const auto packed = memo.Get(key, [&](PackedRecords& into) {
        std::vector<Record> records;
        into.ok = read(records);
        if (into.ok) Pack(records, into);
    });
    if (!packed->ok) return false;
    if (HandOut* direct = HandOut::For(&out, sizeof(Record))) {
        direct->Fill(*packed);
        return true;
    }
    Unpack(*packed, out);
    return true;
}

// What a source that packs its records itself (RecordPacker) gives, through a
// memo: `read(packer)` adds each record (false: the source is absent here).
template <class Packed, class Read>
std::shared_ptr<const PackedRecords> CollectPacked(RecordsMemo& memo, const std::string& key, Read&& read) {
    return memo.Get(key, [&](PackedRecords& into) {
        RecordPacker<Packed> packer(into);
        into.ok = read(packer);
        packer.Finish();
    });
}

// The leading `Record` of each record of `packed` (of `Packed` records), into
// `out` or the getter's hand-out armed for it.
template <class Record, class Packed>
bool ListLeading(const PackedRecords& packed, std::vector<Record>& out) {
    static_assert(sizeof(Record) <= sizeof(Packed));
    if (!packed.ok) return false;
    if (HandOut* direct = HandOut::For(&out, sizeof(Record))) {
        direct->Fill(packed, sizeof(Packed));
        return true;
    }
    UnpackLeading(packed, sizeof(Packed), out);
    return true;
}

// The same for a source of one record.
template <class Record, class Read>
bool CollectRecord(RecordsMemo& memo, const std::string& key, Record& out, Read&& read) {
    std::vector<Record> one;
    const bool ok = CollectList(memo, key, one, [&](std::vector<Record>& records) {
        Record record;
        std::memset(&record, 0, sizeof record);
        if (!read(record)) return false;
        records.push_back(record);
        return true;
    });
    if (!ok || one.size() != 1) return false;
    out = one.front();
    return true;
}

// The kept results of one source: a function-local static of its collecting
// function. `file` names its file in the cache directory; without one the
// results live in memory only (those that change by the day or by a start
// record, or are cheap to read). The memo is never freed: a collecting thread
// may still use it while the statics of the process are destroyed.
template <class Record>
class CachedSource {
public:
    CachedSource() : memo_(new RecordsMemo) {}
    explicit CachedSource(std::string file) : memo_(new RecordsMemo(4, PersistedRecords<Record>(std::move(file)))) {}
    CachedSource(const CachedSource&) = delete;
    CachedSource& operator=(const CachedSource&) = delete;

    // `read(records)` reads the source from `fs` (false: absent there);
    // `extra` is what its result depends on besides the machine's files.
    template <class Read>
    bool List(const cfgio::Fs& fs, std::string_view extra, std::vector<Record>& out, Read&& read) const {
        return CollectList(*memo_, SourceKey(fs, extra), out, std::forward<Read>(read));
    }
    template <class Read>
    bool List(const cfgio::Fs& fs, std::vector<Record>& out, Read&& read) const {
        return List(fs, {}, out, std::forward<Read>(read));
    }
    // The kept records of a source that packs them as it reads them
    // (`read(RecordPacker<Record>&)`, false: absent there); ListLeading hands
    // them out whole or as the smaller record each begins with.
    template <class Read>
    std::shared_ptr<const PackedRecords> Packed(const cfgio::Fs& fs, Read&& read) const {
        return CollectPacked<Record>(*memo_, SourceKey(fs), std::forward<Read>(read));
    }
    // The same for a source of one record: `read(record)` on a zeroed record.
    template <class Read>
    bool One(const cfgio::Fs& fs, std::string_view extra, Record& out, Read&& read) const {
        return CollectRecord(*memo_, SourceKey(fs, extra), out, std::forward<Read>(read));
    }

private:
    RecordsMemo* memo_;
};

}  // namespace cvncollector::cache
