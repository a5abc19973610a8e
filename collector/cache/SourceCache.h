// The steady pass of the collector: a source whose input files have not
// changed answers from what it read last time, for the cost of a stat per input.
//
// While a source reads, the file access of ConfigFileIo notes every path it
// touched and what it saw there (a Recorder). The notes are the source's
// fingerprint, kept with its result in a Memo; the next call stats those paths
// again and hands out the kept result when every one still looks the same,
// else the source reads anew. The inputs are found by the reads themselves, so
// a source cannot forget one.
//
// Unchanged means: a file, or a directory that was listed, keeps device, inode,
// mode, size, mtime and ctime (nanoseconds); a path only asked for its kind
// keeps its kind; a path that was missing or unreadable fails the same way.
// Not reused by a later call, so read on every call:
//  - a result that read anything below /proc or /sys or on a kernel file
//    system (their times and sizes tell nothing of their content);
//  - a result that read a file or directory changed within kRacyWindowNs
//    before the read began: a second write within the same timestamp tick
//    would leave it looking the same;
//  - a result during whose read an input changed (two looks disagree).
//
// A memo's read may use other memos (the dpkg database, the package index);
// their inputs become inputs of the outer result, and within one recording an
// inner result is checked only once. Memos are used in one direction only
// (outer to inner), so their locks cannot deadlock.
//
// A memo given a Persistence also keeps its results in the cache directory
// of the host's home ($CVN_HOST_HOME/collector-cache/<name>.bin), so that a
// new process on an unchanged machine answers from there after checking the
// inputs, without reading them. Such a file holds the fingerprints of the
// results (every input's path, device, inode, mode, size, mtime and ctime)
// with the results; one that cannot be read, was written by another build of
// the collector or does not parse is ignored and written anew.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/files/ConfigFileIo.h"

namespace cvncollector::cache {

// A change this close before a read makes its result one-off. Two seconds
// cover file systems that keep whole seconds.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

// The wall clock that file times are compared with; tests set their own.
using Clock = struct timespec (*)();
struct timespec Now();
// Replaces the clock for the life of the object (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock previous_;
};

// What a stat told of a path.
struct FileState {
    int error = 0;  // 0, or the errno of the failed stat
    uint64_t dev = 0, ino = 0, size = 0;
    uint32_t mode = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;

    static FileState Of(const struct stat& st);
    static FileState Failed(int error);
    bool SameKind(const FileState& other) const;
    bool SameIdentity(const FileState& other) const;
};

// How much of a path a source looked at.
enum class Look : uint8_t { Kind, Identity };

struct Observation {
    std::string path;  // as stat'ed, with the root of the inspected machine
    bool follow = true;
    Look look = Look::Identity;
    FileState state;
};

// The inputs of one result, immutable once recorded.
class Fingerprint {
public:
    // False when the result may not be reused (see above).
    bool Cacheable() const { return cacheable_; }
    // Every input still looks as it did; false for a result that is not cacheable.
    bool Unchanged() const;
    const std::vector<Observation>& Inputs() const { return inputs_; }
    // The inputs with those of the inner results, each path once; nullopt when
    // two of them disagree (such a result is never unchanged).
    std::optional<std::vector<Observation>> AllInputs() const;
    // A cacheable fingerprint of these inputs (one kept in a file).
    static std::shared_ptr<const Fingerprint> Of(std::vector<Observation> inputs);

private:
    friend class Recorder;
    bool cacheable_ = true;
    std::vector<Observation> inputs_;  // sorted by path: one directory is opened once to check its files
    // Large inner results, shared rather than copied (the package index is an input of several sources).
    std::vector<std::shared_ptr<const Fingerprint>> parts_;
};

// Records the inputs of the reads of this thread from construction to
// Finish(). Recorders nest; the innermost records. A scope only shares the
// checks of inner memos within one call and keeps no fingerprint.
class Recorder {
public:
    enum class Mode { Fingerprint, Scope };
    explicit Recorder(Mode mode = Mode::Fingerprint);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static Recorder* Current();
    // Whether notes still matter: a scope keeps none, and a result already
    // known to be one-off needs no more.
    bool Wants() const { return mode_ == Mode::Fingerprint && cacheable_; }

    // `inspected` is the path on the inspected machine ("/proc/..."), `full`
    // the one stat'ed; `fd`, when open, tells its file system.
    void Note(std::string_view inspected, const std::string& full, bool follow, Look look, const FileState& state,
              int fd = -1);
    // An inner result used by this read: its inputs become ours.
    void Use(const std::shared_ptr<const Fingerprint>& inner);
    // Whether an inner result was checked or read within this recording already.
    bool Uses(const Fingerprint* inner) const;
    // Ends the recording (the recorder of the enclosing read records again).
    std::shared_ptr<const Fingerprint> Finish();

private:
    void Add(const Observation& observation);
    void Spoil() { cacheable_ = false; }
    bool OnKernelFileSystem(uint64_t dev, const std::string& full, int fd);

    Mode mode_;
    Recorder* parent_;
    bool finished_ = false;
    bool cacheable_ = true;
    struct timespec start_ {};
    std::vector<Observation> inputs_;
    std::unordered_map<std::string, size_t> byPath_;  // path + follow -> index in inputs_
    std::vector<std::shared_ptr<const Fingerprint>> used_;  // kept alive: their addresses stay theirs
    std::unordered_set<const Fingerprint*> usedSet_;
    std::vector<std::shared_ptr<const Fingerprint>> parts_;
    std::vector<std::pair<uint64_t, bool>> kernelDevices_;  // st_dev -> a kernel file system (outermost only)
};

// The notes of ConfigFileIo; they cost nothing when no read is recorded.
inline bool Recording() {
    const Recorder* r = Recorder::Current();
    return r != nullptr && r->Wants();
}
// A file that was opened (fd) and fstat'ed.
void NoteOpened(std::string_view inspected, const std::string& full, int fd, const struct stat& st);
// A file or directory that could not be opened: what a stat tells of it now.
void NoteUnopened(std::string_view inspected, const std::string& full);
// The result of a stat (rc 0) or its failure (errno in `error`).
void NoteStat(std::string_view inspected, const std::string& full, bool follow, Look look, int rc,
              const struct stat& st, int error);

// The environment that every text of a record depends on besides the files:
// the ANSI code page and the time zone (TZ) of local times.
std::string EnvironmentKey();
// The key of a source's result on a machine (root) in this environment, and
// its own parameters.
std::string SourceKey(const cfgio::Fs& fs, std::string_view extra = {});

// How often memos reused a result, read one, and took one from the cache
// directory, over the process (tests, diagnostics).
struct Activity {
    uint64_t reuses = 0, reads = 0, stored = 0;
};
Activity CountedActivity();
void CountReuse();
void CountRead();
void CountStored();

// ---- Results kept across processes -----------------------------------------

// How a memo's results are written to its file and read back.
template <class V>
struct Persistence {
    std::string name;  // the file: <cache directory>/<name>.bin
    std::function<void(const V&, std::string&)> encode;
    std::function<bool(std::string_view, V&)> decode;  // false: malformed, not used
};

struct StoredResult {
    std::string key;  // the memo's key with StoredKeySuffix()
    std::shared_ptr<const Fingerprint> inputs;
    std::string value;  // as encoded
};

// A kept file is never larger than this; a larger result is not kept.
constexpr size_t kStoredFileLimit = size_t{64} << 20;

// $CVN_HOST_HOME/collector-cache, or "" when the process has no home.
std::string CacheDirectory();
// The results kept in file `name`; none when there is no cache directory or
// the file is not usable.
std::vector<StoredResult> LoadStored(std::string_view name);
// Replaces the file with these results (atomically, mode 0600); removes it
// when there are none. Failures leave the old file or none.
void SaveStored(std::string_view name, const std::vector<StoredResult>& results);
// What a kept result depends on besides its key and inputs: the zone file of
// local times, which a new process may find changed (TZ is in the key already).
std::string StoredKeySuffix();

// Makes every memo drop what it holds in memory at its next use, as a new
// process starts (tests of what is kept in files).
void ForgetInMemory();
uint64_t MemoryGeneration();

// Results by key, each with its fingerprint. Holds at most `capacity`
// results (the least recently used goes). Thread-safe: one lock per memo,
// held while a result is checked or read, so two threads asking for one
// result read it once.
template <class V>
class Memo {
public:
    explicit Memo(size_t capacity = 4, std::optional<Persistence<V>> persistence = std::nullopt)
        : capacity_(capacity), persistence_(std::move(persistence)) {}
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // The result of `key`: the kept one when its inputs are unchanged, else
    // `read(value)` on a fresh value.
    template <class Read>
    std::shared_ptr<const V> Get(const std::string& key, Read&& read) {
        Recorder* outer = Recorder::Current();
        std::lock_guard lock(mutex_);
        if (const uint64_t generation = MemoryGeneration(); generation != generation_) {
            entries_.clear();
            stored_.reset();
            generation_ = generation;
        }
        const auto found = entries_.find(key);
        if (found != entries_.end()) {
            Entry& kept = found->second;
            if ((outer != nullptr && outer->Uses(kept.inputs.get())) || kept.inputs->Unchanged()) {
                kept.lastUse = ++uses_;
                if (outer != nullptr) outer->Use(kept.inputs);
                CountReuse();
                return kept.value;
            }
        } else if (persistence_) {
            if (auto stored = TakeStored(key)) {
                if (outer != nullptr) outer->Use(stored->inputs);
                CountStored();
                Keep(key, Entry{stored->value, stored->inputs, ++uses_});
                return stored->value;
            }
        }
        CountRead();
        auto value = std::make_shared<V>();
        std::shared_ptr<const Fingerprint> inputs;
        {
            Recorder recorder;
            read(*value);
            inputs = recorder.Finish();
        }
        if (outer != nullptr) outer->Use(inputs);
        // Kept even when not cacheable: the enclosing read may ask again.
        Keep(key, Entry{value, inputs, ++uses_});
        if (persistence_) Store();
        return value;
    }

private:
    struct Entry {
        std::shared_ptr<const V> value;
        std::shared_ptr<const Fingerprint> inputs;
        uint64_t lastUse = 0;
    };
    void Keep(const std::string& key, Entry entry) {
        entries_[key] = std::move(entry);
        if (entries_.size() > capacity_) DropLeastRecent(key);
    }
    void DropLeastRecent(const std::string& keep) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first != keep && (oldest == entries_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
    }

    // The kept result of `key` in the file, when its inputs are unchanged. The
    // file is read once; what is taken from it is the memo's own from then on.
    std::optional<Entry> TakeStored(const std::string& key) {
        if (!stored_) {
            stored_.emplace();
            for (StoredResult& r : LoadStored(persistence_->name)) {
                std::string storedKey = r.key;
                stored_->insert_or_assign(std::move(storedKey), std::move(r));
            }
        }
        const auto found = stored_->find(key + StoredKeySuffix());
        if (found == stored_->end()) return std::nullopt;
        const StoredResult result = std::move(found->second);
        stored_->erase(found);
        if (!result.inputs->Unchanged()) return std::nullopt;
        auto value = std::make_shared<V>();
        if (!persistence_->decode(result.value, *value)) return std::nullopt;
        return Entry{std::move(value), result.inputs, 0};
    }
    // Writes the file anew after a read: the cacheable results in memory, the
    // most recently used first, then those of the file not taken yet.
    void Store() {
        std::vector<const std::pair<const std::string, Entry>*> recent;
        for (const auto& entry : entries_) recent.push_back(&entry);
        std::sort(recent.begin(), recent.end(),
                  [](const auto* a, const auto* b) { return a->second.lastUse > b->second.lastUse; });
        const std::string suffix = StoredKeySuffix();
        std::vector<StoredResult> results;
        for (const auto* entry : recent) {
            if (!entry->second.inputs->Cacheable()) continue;
            StoredResult r{entry->first + suffix, entry->second.inputs, {}};
            persistence_->encode(*entry->second.value, r.value);
            results.push_back(std::move(r));
        }
        if (stored_) {
            for (const auto& entry : *stored_) {
                const std::string& storedKey = entry.first;  // a name of its own: lambdas capture it
                if (results.size() >= capacity_) break;
                const bool shadowed = std::any_of(results.begin(), results.end(),
                                                  [&](const StoredResult& mine) { return mine.key == storedKey; });
                if (!shadowed) results.push_back(entry.second);
            }
        }
        SaveStored(persistence_->name, results);
    }

    const size_t capacity_;
    const std::optional<Persistence<V>> persistence_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t uses_ = 0;
    uint64_t generation_ = MemoryGeneration();
    std::optional<std::map<std::string, StoredResult>> stored_;  // of the file, not taken yet
};

// Records kept compactly: their bytes with the runs of zeros (the unused ends
// of text fields) left out. Unpacking gives the same bytes.
struct PackedRecords {
    bool ok = false;  // what the source returned
    size_t count = 0;
    std::string bytes;
};
void PackBytes(const void* data, size_t size, std::string& into);
// Unpacks one record of `size` bytes at `at`, which moves past it; false when malformed.
bool UnpackBytes(std::string_view packed, size_t& at, void* data, size_t size);
// Whether `packed` holds exactly `count` records of `size` bytes.
bool PackedWhole(std::string_view packed, size_t count, size_t size);

template <class Record>
void Pack(const std::vector<Record>& records, PackedRecords& into) {
    static_assert(std::is_trivially_copyable_v<Record>);
    into.count = records.size();
    into.bytes.clear();
    for (const Record& r : records) PackBytes(&r, sizeof r, into.bytes);
}

template <class Record>
void Unpack(const PackedRecords& packed, std::vector<Record>& out) {
    out.resize(packed.count);
    size_t at = 0;
    for (Record& r : out) UnpackBytes(packed.bytes, at, &r, sizeof r);
}

using RecordsMemo = Memo<PackedRecords>;

void EncodePacked(const PackedRecords& records, size_t recordSize, std::string& out);
bool DecodePacked(std::string_view in, size_t recordSize, PackedRecords& out);

// Keeps the list of `Record`s of a source in file `name` (see above).
template <class Record>
Persistence<PackedRecords> PersistedRecords(std::string name) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return Persistence<PackedRecords>{
        std::move(name), [](const PackedRecords& r, std::string& out) { EncodePacked(r, sizeof(Record), out); },
        [](std::string_view in, PackedRecords& r) { return DecodePacked(in, sizeof(Record), r); }};
}

// The list a source gives, through a memo: `read(records)` is the source
// (false: the source is absent here). `out` receives the list.
template <class Record, class Read>
bool CollectList(RecordsMemo& memo, const std::string& key, std::vector<Record>& out, Read&& read) {
    const auto packed = memo.Get(key, [&](PackedRecords& into) {
        std::vector<Record> records;
        into.ok = read(records);
        if (into.ok) Pack(records, into);
    });
    if (!packed->ok) return false;
    Unpack(*packed, out);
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

}  // namespace cvncollector::cache
