// What a result read from files depends on: the paths it looked at and what a
// stat told of each, so that the next call can tell whether to read again for
// the cost of a stat per input.
//
// While a source reads, the file access of ConfigFileIo notes every path it
// touched and what it saw there (a Recorder). The notes are the source's
// fingerprint, kept with its result in a Memo (Memo.h); the next call stats
// those paths again and hands out the kept result when every one still looks
// the same, else the source reads anew. The inputs are found by the reads
// themselves, so a source cannot forget one.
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
// inner result is checked only once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // The inner results checked or read so far, and taking those of an
    // earlier recording as checked by this one.
    std::vector<std::shared_ptr<const Fingerprint>> Checked() const { return used_; }
    void Adopt(const std::vector<std::shared_ptr<const Fingerprint>>& checked) {
        for (const auto& inner : checked)
            if (inner != nullptr && usedSet_.insert(inner.get()).second) used_.push_back(inner);
    }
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
    std::unordered_map<std::string, size_t> byPath_;        // path + follow -> index in inputs_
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

}  // namespace cvncollector::cache
