/*
 * Records what each file looked like while a result was being read, and later decides by stat
 * alone whether that result still holds. The Note functions pass each look to the thread's
 * innermost Recorder, which merges repeated looks at one path and gives up reuse once an input
 * cannot vouch for its content. Finish turns the notes into a Fingerprint, and Unchanged stats its
 * inputs again and then asks its parts. Recorders form a stack through a thread-local pointer, so
 * they must end in the reverse order of their construction.
 */
#include "collector/cache/Fingerprint.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

namespace cvncollector::cache {

namespace {

struct timespec RealNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// One clock for all threads, hence atomic; as a function-local static it is ready at its first
// use, even during static initialisation.
std::atomic<Clock>& TheClock() {
    static std::atomic<Clock> clock{&RealNow};
    return clock;
}

thread_local Recorder* current = nullptr;

// Seconds and nanoseconds, ordered.
struct Instant {
    int64_t sec = 0, nsec = 0;
    bool operator<(const Instant& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
};

// File systems whose files the kernel makes up when read.
bool IsKernelFileSystem(int64_t magic) {
    // Cut to 32 bits because a file system type may arrive sign-extended where the platform's
    // field is a signed 32-bit number; 0xf97cff8c would then match no case.
    switch (static_cast<uint32_t>(magic)) {
        case 0x9fa0:      // proc
        case 0x62656572:  // sysfs
        case 0x27e0eb:    // cgroup
        case 0x63677270:  // cgroup2
        case 0x64626720:  // debugfs
        case 0x74726163:  // tracefs
        case 0x73636673:  // securityfs
        case 0x62656570:  // configfs
        case 0xde5e81e4:  // efivarfs
        case 0xcafe4a11:  // bpf
        case 0x6165676c:  // pstore
        case 0x1cd1:      // devpts
        case 0xf97cff8c:  // selinuxfs
        case 0x65735543:  // fusectl
        case 0x42494e4d:  // binfmt_misc
        case 0x19800202:  // mqueue
        case 0x6e736673:  // nsfs
            return true;
        default:
            return false;
    }
}

bool IsKernelPath(std::string_view path) {
    for (const std::string_view top : {"/proc", "/sys"}) {
        // The character after the prefix must end the name: "/proc" and "/proc/stat" match,
        // "/process" does not.
        if (path.substr(0, top.size()) == top && (path.size() == top.size() || path[top.size()] == '/')) return true;
    }
    return false;
}

// What a stat of the path tells now, through a directory opened for its files.
FileState StatNow(const Observation& o, int dirFd, std::string_view name) {
    struct stat st {};
    int rc;
    if (dirFd >= 0) rc = fstatat(dirFd, std::string(name).c_str(), &st, o.follow ? 0 : AT_SYMLINK_NOFOLLOW);
    else rc = o.follow ? stat(o.path.c_str(), &st) : lstat(o.path.c_str(), &st);
    return rc == 0 ? FileState::Of(st) : FileState::Failed(errno);
}

bool Matches(const Observation& o, const FileState& now) {
    // Two failures match only with the same errno; a failure never matches a success, whose error
    // is 0.
    if (o.state.error != 0 || now.error != 0) return o.state.error == now.error;
    // A path asked only for its kind survives new content or times, since just the file type bits
    // are compared.
    return o.look == Look::Kind ? o.state.SameKind(now) : o.state.SameIdentity(now);
}

}  // namespace

struct timespec Now() {
    return TheClock().load()();
}

// Keeps the clock it replaced, so nested scopes restore correctly when destroyed innermost first.
ScopedClock::ScopedClock(Clock clock) : previous_(TheClock().exchange(clock)) {}
ScopedClock::~ScopedClock() { TheClock().store(previous_); }

FileState FileState::Of(const struct stat& st) {
    FileState s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mode = static_cast<uint32_t>(st.st_mode);
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    return s;
}

FileState FileState::Failed(int error) {
    FileState s;
    // An error of 0 would read as a successful stat, so it is stored as EIO.
    s.error = error != 0 ? error : EIO;
    return s;
}

// S_IFMT leaves out the permission bits: a file going from 0644 to 0600 is still the same kind.
bool FileState::SameKind(const FileState& o) const { return error == o.error && (mode & S_IFMT) == (o.mode & S_IFMT); }

bool FileState::SameIdentity(const FileState& o) const {
    return error == o.error && dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
           mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
}

namespace {

// The directory part of a path whose last part is a plain name; nullopt else.
std::optional<std::pair<std::string_view, std::string_view>> SplitName(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view name = path.substr(slash + 1);
    // "/etc/" or "/etc/.." has no plain last name to look up in a directory, so such paths are
    // stat'ed whole.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::make_pair(path.substr(0, slash), name);
}

}  // namespace

bool Fingerprint::Unchanged() const {
    if (!cacheable_) return false;
    // Several files of one directory (the inputs are sorted) are stat'ed
    // through the directory, opened once; a lone one by its whole path.
    constexpr size_t kGroup = 3;
    size_t i = 0;
    while (i < inputs_.size()) {
        const auto split = SplitName(inputs_[i].path);
        size_t end = i + 1;
        if (split) {
            while (end < inputs_.size()) {
                const auto next = SplitName(inputs_[end].path);
                // Only neighbours form a group. Sorted by whole path, "/etc/a", "/etc/b/x" and
                // "/etc/c" make three groups; splitting costs extra path lookups but does not
                // alter the answer.
                if (!next || next->first != split->first) break;
                ++end;
            }
        }
        int dirFd = -1;
        if (end - i >= kGroup) {
            // "/etc" splits into an empty directory and "etc"; the empty one stands for the root.
            const std::string dir = split->first.empty() ? std::string("/") : std::string(split->first);
            // O_PATH needs no read permission on the directory. If the open fails, dirFd stays -1
            // and each file is stat'ed by its whole path, which yields its own error to compare.
            dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        bool same = true;
        // Stops at the first difference, yet leaves through the close below, so the descriptor is
        // not leaked.
        for (; i < end && same; ++i) {
            const Observation& o = inputs_[i];
            same = Matches(o, StatNow(o, dirFd, dirFd >= 0 ? SplitName(o.path)->second : std::string_view()));
        }
        if (dirFd >= 0) close(dirFd);
        if (!same) return false;
        i = end;
    }
    for (const auto& part : parts_)
        if (!part->Unchanged()) return false;
    return true;
}

std::optional<std::vector<Observation>> Fingerprint::AllInputs() const {
    std::vector<Observation> all = inputs_;
    std::vector<const Fingerprint*> pending;
    for (const auto& part : parts_) pending.push_back(part.get());
    // Walks nested parts with an explicit stack. A part reached twice adds its inputs twice; the
    // merge below folds them together.
    while (!pending.empty()) {
        const Fingerprint* next = pending.back();
        pending.pop_back();
        all.insert(all.end(), next->inputs_.begin(), next->inputs_.end());
        for (const auto& part : next->parts_) pending.push_back(part.get());
    }
    const auto order = [](const Observation& a, const Observation& b) {
        return a.path != b.path ? a.path < b.path : a.follow < b.follow;
    };
    std::stable_sort(all.begin(), all.end(), order);
    std::vector<Observation> out;
    for (Observation& o : all) {
        if (out.empty() || out.back().path != o.path || out.back().follow != o.follow) {
            out.push_back(std::move(o));
            continue;
        }
        // One path seen by two results: they must have seen the same.
        Observation& kept = out.back();
        // Either look's own measure is enough: a Kind look and an Identity look of one file agree
        // when the type is the same, even if the times differ.
        if (!Matches(kept, o.state) && !Matches(o, kept.state)) return std::nullopt;
        // The Identity look checks more, so it replaces the Kind look.
        if (kept.look == Look::Kind && o.look == Look::Identity) kept = std::move(o);
    }
    return out;
}

std::shared_ptr<const Fingerprint> Fingerprint::Of(std::vector<Observation> inputs) {
    auto fingerprint = std::make_shared<Fingerprint>();
    fingerprint->inputs_ = std::move(inputs);
    // Unchanged groups neighbours, so the order has to be made here as well.
    std::sort(fingerprint->inputs_.begin(), fingerprint->inputs_.end(), [](const Observation& a, const Observation& b) {
        return a.path != b.path ? a.path < b.path : a.follow < b.follow;
    });
    return fingerprint;
}

// The start time is taken before the reads, since the racy window is measured back from it.
Recorder::Recorder(Mode mode) : mode_(mode), parent_(current), start_(Now()) { current = this; }

Recorder::~Recorder() {
    // Reached without Finish, for example by an exception, the enclosing recorder must still take
    // over again.
    if (!finished_) current = parent_;
}

Recorder* Recorder::Current() { return current; }

bool Recorder::OnKernelFileSystem(uint64_t dev, const std::string& full, int fd) {
    // Told once per call of a getter: the outermost recorder keeps the answers.
    Recorder* outermost = this;
    while (outermost->parent_ != nullptr) outermost = outermost->parent_;
    auto& devices = outermost->kernelDevices_;
    // Asked once per device number; both answers are kept, so ordinary disks are not queried again
    // either.
    for (const auto& [known, kernel] : devices)
        if (known == dev) return kernel;
    struct statfs fs {};
    const int rc = fd >= 0 ? fstatfs(fd, &fs) : statfs(full.c_str(), &fs);
    // A file system that cannot tell what it is is not trusted.
    const bool kernel = rc != 0 || IsKernelFileSystem(static_cast<int64_t>(fs.f_type));
    devices.emplace_back(dev, kernel);
    return kernel;
}

// Failed stats and Kind looks skip the file system and time tests and are recorded directly.
void Recorder::Note(std::string_view inspected, const std::string& full, bool follow, Look look, const FileState& state,
                    int fd) {
    if (!Wants()) return;
    if (IsKernelPath(inspected)) return Spoil();
    if (state.error == 0 && look == Look::Identity) {
        if (OnKernelFileSystem(state.dev, full, fd)) return Spoil();
        // Changed shortly before the read began: a second change within the
        // same tick of the file system's clock would leave the same times.
        // (A kind cannot change without a new file, which the directory shows.)
        const Instant changed =
            std::max(Instant{state.mtimeSec, state.mtimeNsec}, Instant{state.ctimeSec, state.ctimeNsec});
        const int64_t windowSec = kRacyWindowNs / 1'000'000'000, windowNsec = kRacyWindowNs % 1'000'000'000;
        // With a start at 100.3 s and a window of 2 s, settled is 98.3 s: a change at 98.2 passes,
        // one at 98.3 or later spoils the result.
        Instant settled{start_.tv_sec - windowSec, start_.tv_nsec - windowNsec};
        // Borrows a second when the window has a fraction: 100.2 s less 1.5 s gives 99 s and -0.3
        // s, which becomes 98.7 s.
        if (settled.nsec < 0) {
            settled.nsec += 1'000'000'000;
            --settled.sec;
        }
        if (!(changed < settled)) return Spoil();
    }
    Add(Observation{full, follow, look, state});
}

void Recorder::Add(const Observation& o) {
    std::string key = o.path;
    // A path cannot contain a NUL, so the suffix is unambiguous. Stat and lstat of one path stay
    // separate inputs, as a symlink answers them differently.
    key.push_back('\0');
    key.push_back(o.follow ? 'f' : 'l');
    const auto [at, inserted] = byPath_.emplace(std::move(key), inputs_.size());
    if (inserted) {
        inputs_.push_back(o);
        return;
    }
    // Two looks at one path within one read must agree, else it changed meanwhile.
    Observation& kept = inputs_[at->second];
    if (kept.state.error != 0 || o.state.error != 0) {
        if (kept.state.error != o.state.error) Spoil();
        return;
    }
    if (!kept.state.SameKind(o.state)) return Spoil();
    if (o.look != Look::Identity) return;
    if (kept.look == Look::Identity) {
        if (!kept.state.SameIdentity(o.state)) Spoil();
        return;
    }
    // The first look only needed the kind; from now on the whole identity has to hold, as the
    // later look saw it.
    kept.look = Look::Identity;
    kept.state = o.state;
}

void Recorder::Use(const std::shared_ptr<const Fingerprint>& inner) {
    if (inner == nullptr) return Spoil();
    // The set holds bare addresses; used_ keeps the objects alive so that no address is reused by
    // another fingerprint.
    if (!usedSet_.insert(inner.get()).second) return;
    used_.push_back(inner);
    if (mode_ == Mode::Scope || !cacheable_) return;
    if (!inner->Cacheable()) return Spoil();
    // A small inner result is merged: its paths are often ours as well (a file
    // list stat'ed here and read by the memo of its content).
    constexpr size_t kMergeLimit = 32;
    // Up to 32 inputs without parts are copied in; 33, or a result with parts of its own, is
    // shared whole.
    if (inner->inputs_.size() > kMergeLimit || !inner->parts_.empty()) {
        parts_.push_back(inner);
        return;
    }
    for (const Observation& o : inner->Inputs()) {
        // Add spoils this recording when the inner result saw a path differently, and the rest is
        // then pointless.
        Add(o);
        if (!cacheable_) return;
    }
}

bool Recorder::Uses(const Fingerprint* inner) const { return usedSet_.count(inner) != 0; }

std::shared_ptr<const Fingerprint> Recorder::Finish() {
    if (!finished_) {
        current = parent_;
        finished_ = true;
    }
    auto fingerprint = std::make_shared<Fingerprint>();
    // A scope or spoiled recording yields an empty fingerprint marked not cacheable, which
    // Unchanged refuses without a stat.
    fingerprint->cacheable_ = cacheable_ && mode_ == Mode::Fingerprint;
    if (fingerprint->cacheable_) {
        fingerprint->inputs_ = std::move(inputs_);
        fingerprint->parts_ = std::move(parts_);
        std::sort(fingerprint->inputs_.begin(), fingerprint->inputs_.end(),
                  [](const Observation& a, const Observation& b) {
                      return a.path != b.path ? a.path < b.path : a.follow < b.follow;
                  });
    }
    // Sorting moved the inputs, so the indexes in byPath_ are void. used_ is kept, so Checked and
    // Uses still answer after Finish.
    inputs_.clear();
    byPath_.clear();
    parts_.clear();
    return fingerprint;
}

// The state comes from the open descriptor and so describes the file actually read, even if the
// path has been replaced since.
void NoteOpened(std::string_view inspected, const std::string& full, int fd, const struct stat& st) {
    if (Recorder* r = Recorder::Current()) r->Note(inspected, full, true, Look::Identity, FileState::Of(st), fd);
}

void NoteUnopened(std::string_view inspected, const std::string& full) {
    Recorder* r = Recorder::Current();
    if (r == nullptr || !r->Wants()) return;
    struct stat st {};
    // This stat can succeed where the open failed, for example on missing read permission. The
    // identity is then recorded, and a later chmod, which changes mode or ctime, causes a new
    // read.
    const int rc = stat(full.c_str(), &st);
    r->Note(inspected, full, true, Look::Identity, rc == 0 ? FileState::Of(st) : FileState::Failed(errno));
}

// The caller hands over its errno, because a call made in between could have overwritten the
// global one.
void NoteStat(std::string_view inspected, const std::string& full, bool follow, Look look, int rc,
              const struct stat& st, int error) {
    if (Recorder* r = Recorder::Current())
        r->Note(inspected, full, follow, look, rc == 0 ? FileState::Of(st) : FileState::Failed(error));
}

}  // namespace cvncollector::cache
