// The message-queue client of the stand-in host: every pushed message becomes
// one file in <home>/mq/ holding its exact bytes (UTF-16LE), named by a sequence
// number and the message type, e.g. "000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml".
// The spool is private: the directory 0700, its files 0600.
// Files appear whole (temporary file, data sync, rename); numbers are consecutive,
// never go back (the ledger "mq/.ledger" and the mark "mq/.sequence" keep them) and
// never overwrite an existing file. The spool's instance "mq/.instance" names its
// numbering (mqtt/Protocol.h). A keyed push (MQPushMessagesKeyed) whose key the ledger
// already holds is accepted again without a second file.
// With a broker configured (SetBrokerSettings before Init), the spool is an outbox:
// a forwarder thread sends the files and removes each one the broker acknowledged
// (mqtt/Forwarder.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/ObserverSlot.h"
#include "common/Text.h"
#include "contract/abi.h"
#include "mqtt/BrokerConfig.h"
#include "mqtt/Forwarder.h"
#include "mqtt/Protocol.h"

namespace {

// Never destroyed: a push may still come while the process exits.
cvnclient::ObserverSlot<cvnclient::MessageObserver>& TheObserver() {
    static auto* observer = new cvnclient::ObserverSlot<cvnclient::MessageObserver>;
    return *observer;
}

// One number handed out: by whom (the caller's key, empty for a plain push) and the file it named.
struct LedgerRecord {
    unsigned long long seq = 0;
    std::string key;
    std::string name;
};

struct Spool {
    std::mutex mutex;
    std::string directory;  // the directory the state below was found for
    std::string problem;    // why the spool's state cannot be read: every push is refused while it lasts
    std::string instance;
    unsigned long long next = 0;
    unsigned tempCounter = 0;
    std::deque<LedgerRecord> ledger;  // the last numbers handed out, in order
    std::unordered_map<std::string, unsigned long long> keys;
    int ledgerFd = -1;
};

Spool& TheSpool() {
    static Spool* spool = new Spool;
    return *spool;
}

unsigned long long HighestSequence(const std::string& directory) {
    unsigned long long highest = 0;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9') continue;
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(name, &end, 10);
            if (errno == 0 && end != nullptr && *end == '_' && n > highest) highest = n;
        }
        closedir(dir);
    }
    return highest;
}

// The spool's own instance "mq/.instance" (32 lowercase hex digits and a newline),
// made once and kept: it names this spool's numbering towards the receiver, so a new
// home or a cloned machine never repeats another's (terminal, instance, seq).
constexpr char kInstanceName[] = ".instance";
// The mark "mq/.sequence": the lowest number a process may still hand out (written at
// Init and at a clean end). Numbers used in between are in the ledger.
constexpr char kMarkName[] = ".sequence";
// The ledger "mq/.ledger": one line "<seq> <key or -> <file name>" per number handed
// out, appended before the file gets its name. It keeps numbers from going back after
// the files were forwarded and removed, and it answers "is this key taken?".
constexpr char kLedgerName[] = ".ledger";
// It keeps at least this many of the last numbers (a relay re-pushes at most its last
// batch), and is rewritten when it holds twice as many.
constexpr size_t kLedgerKeep = 4096;
// Keys: what fits in a ledger line, 1 to 128 of these characters.
constexpr size_t kMaxKeyLength = 128;
constexpr uint32_t kMaxBatch = 1024;

bool IsKey(const char* key) {
    if (key == nullptr || *key == 0) return false;
    size_t n = 0;
    for (const char* c = key; *c; ++c, ++n) {
        const bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' ||
                        *c == '_' || *c == '.' || *c == ':';
        if (!ok || n >= kMaxKeyLength) return false;
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size);

std::string TempName(Spool& spool, const std::string& directory) {
    return cvnclient::JoinPath(directory,
                               ".tmp." + std::to_string(getpid()) + "." + std::to_string(++spool.tempCounter));
}

// Replaces a small file of the spool (temporary of the spool's own pattern, which Init
// removes when its writer is gone; sync; rename). An empty string, else why not.
std::string WriteSpoolFile(Spool& spool, const std::string& directory, const char* name, const std::string& text) {
    const std::string temp = TempName(spool, directory);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("cannot create ") + temp + ": " + std::strerror(errno);
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && fdatasync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && written) error = errno;
    if (!written || rename(temp.c_str(), cvnclient::JoinPath(directory, name).c_str()) != 0) {
        if (written) error = errno;
        unlink(temp.c_str());
        return std::string("cannot write ") + cvnclient::JoinPath(directory, name) + ": " + std::strerror(error);
    }
    cvnclient::SyncDirectory(directory);
    return {};
}

// 32 random lowercase hex digits; empty when the system gives no randomness.
std::string RandomInstance() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        got = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? sizeof bytes : 0;
        if (fd >= 0) close(fd);
        if (got == 0) return {};
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

std::string Unreadable(const std::string& path, const char* what, const char* remedy) {
    return path + ": " + what + "; no message is numbered until it is mended: " + remedy;
}

// A number in a file: nullopt with `problem` set when the file cannot be read or
// holds no number; 0 when there is no file.
std::optional<unsigned long long> ReadNumberFile(const std::string& path, std::string& problem) {
    const auto text = cvnclient::ReadWholeFile(path);
    if (!text) {
        if (errno == ENOENT) return 0;
        problem = Unreadable(path, (std::string("cannot be read (") + std::strerror(errno) + ")").c_str(),
                             "give it back its permissions, or remove it to number on after the spool's files "
                             "and its ledger");
        return std::nullopt;
    }
    const std::string_view digits = std::string_view(*text).substr(0, text->find('\n'));
    const auto value = cvnclient::mqtt::ParseSequence(digits);
    if (!value || digits.size() + 1 < text->size()) {
        problem = Unreadable(path, "holds no sequence number",
                             "restore it, or remove it to number on after the spool's files and its ledger");
        return std::nullopt;
    }
    return *value;
}

bool ParseLedgerLine(std::string_view line, LedgerRecord& record) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const auto seq = cvnclient::mqtt::ParseSequence(line.substr(0, first));
    const std::string_view key = line.substr(first + 1, second - first - 1);
    const std::string_view name = line.substr(second + 1);
    uint64_t nameSeq = 0;
    std::string type;
    if (!seq || key.empty() || !cvnclient::mqtt::ParseSpoolName(std::string(name), nameSeq, type) || nameSeq != *seq)
        return false;
    record.seq = *seq;
    record.key = key == "-" ? std::string() : std::string(key);
    record.name = std::string(name);
    return !(key != "-" && !IsKey(record.key.c_str()));
}

// Reads the ledger; a last line without its newline (a writer killed in the middle)
// is cut off. False with `problem` set when it cannot be read.
bool ReadLedger(Spool& spool, const std::string& path, std::string& problem) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const auto text = fd < 0 ? std::nullopt : cvnclient::ReadOpenFile(fd);
    if (!text) {
        problem = Unreadable(path, (std::string("cannot be read (") + std::strerror(errno) + ")").c_str(),
                             "give it back its permissions, or remove it (keys of the last pushes are then "
                             "forgotten)");
        if (fd >= 0) close(fd);
        return false;
    }
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
        LedgerRecord record;
        if (!ParseLedgerLine(std::string_view(*text).substr(start, end - start), record) ||
            (!spool.ledger.empty() && record.seq <= spool.ledger.back().seq)) {
            problem = Unreadable(path,
                                 ("line " + std::to_string(spool.ledger.size() + 1) +
                                  " is not a ledger "
                                  "record")
                                     .c_str(),
                                 "remove it (keys of the last pushes are then forgotten)");
            close(fd);
            return false;
        }
        if (!record.key.empty()) spool.keys[record.key] = record.seq;
        spool.ledger.push_back(std::move(record));
    }
    if (start < text->size() && ftruncate(fd, static_cast<off_t>(start)) != 0) {
        problem = path + ": cannot cut off its unfinished last line: " + std::strerror(errno);
        close(fd);
        return false;
    }
    spool.ledgerFd = fd;
    return true;
}

// A writer killed after the ledger named its files and before it renamed them left
// them as ".tmp.<pid>.n<seq>", whole (their data was synced first): they get their names.
void FinishNamedFiles(const Spool& spool, const std::string& directory) {
    if (spool.ledger.empty()) return;
    std::unordered_map<unsigned long long, std::string> pending;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, ".tmp.", 5) != 0) continue;
            char* end = nullptr;
            const long pid = std::strtol(name + 5, &end, 10);
            if (end == name + 5 || std::strncmp(end, ".n", 2) != 0) continue;
            const bool gone = pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
            const auto seq = cvnclient::mqtt::ParseSequence(end + 2);
            if (gone && seq) pending[*seq] = name;
        }
        closedir(dir);
    }
    for (const LedgerRecord& record : spool.ledger) {
        const auto found = pending.find(record.seq);
        if (found == pending.end()) continue;
        const std::string to = cvnclient::JoinPath(directory, record.name);
        if (renameat2(AT_FDCWD, cvnclient::JoinPath(directory, found->second).c_str(), AT_FDCWD, to.c_str(),
                      RENAME_NOREPLACE) != 0 &&
            errno != EEXIST)
            std::fprintf(stderr, "cvnhost: %s: cannot finish %s: %s\n", directory.c_str(), record.name.c_str(),
                         std::strerror(errno));
    }
}

void CloseLedger(Spool& spool) {
    if (spool.ledgerFd >= 0) close(spool.ledgerFd);
    spool.ledgerFd = -1;
    spool.ledger.clear();
    spool.keys.clear();
}

// The spool's state in `directory`: its instance (made when it has none), the mark,
// the ledger, and the next number (after the highest file, the ledger and the mark).
// A state that exists and cannot be read sets `problem`, said once on standard error.
// A spool directory removed under a running process goes on with its instance and
// numbers (`keepInstance`, `keepNext`): the forwarder already speaks for that instance.
void FindNumbers(Spool& spool, const std::string& directory, const std::string& keepInstance = {},
                 unsigned long long keepNext = 0) {
    const std::string before = spool.problem;
    CloseLedger(spool);
    spool.directory = directory;
    spool.problem.clear();
    spool.instance.clear();
    const auto fail = [&](const std::string& problem) {
        spool.problem = problem;
        CloseLedger(spool);
        if (problem != before) std::fprintf(stderr, "cvnhost: %s\n", problem.c_str());
    };
    const std::string instancePath = cvnclient::JoinPath(directory, kInstanceName);
    if (const auto text = cvnclient::ReadWholeFile(instancePath)) {
        const std::string_view id = std::string_view(*text).substr(0, text->find('\n'));
        if (!cvnclient::mqtt::IsInstance(id) || id.size() + 1 < text->size())
            return fail(Unreadable(instancePath, "is not 32 lowercase hexadecimal digits",
                                   "restore it, or remove it to begin a new instance (the receiver then numbers "
                                   "this spool's messages afresh)"));
        spool.instance = std::string(id);
    } else if (errno != ENOENT) {
        return fail(Unreadable(instancePath, (std::string("cannot be read (") + std::strerror(errno) + ")").c_str(),
                               "give it back its permissions (0600, the host's user)"));
    }
    std::string problem;
    const auto mark = ReadNumberFile(cvnclient::JoinPath(directory, kMarkName), problem);
    if (!mark) return fail(problem);
    if (!ReadLedger(spool, cvnclient::JoinPath(directory, kLedgerName), problem)) return fail(problem);
    if (spool.instance.empty()) {
        spool.instance = keepInstance.empty() ? RandomInstance() : keepInstance;
        if (spool.instance.empty()) return fail(instancePath + ": no randomness to make it from");
        if (std::string error = WriteSpoolFile(spool, directory, kInstanceName, spool.instance + "\n"); !error.empty())
            return fail(error);
    }
    FinishNamedFiles(spool, directory);
    spool.next = std::max(HighestSequence(directory) + 1, *mark);
    if (!spool.ledger.empty()) spool.next = std::max(spool.next, spool.ledger.back().seq + 1);
    spool.next = std::max(spool.next, keepNext);
}

// The mark at the next number: at Init, before the forwarder removes any file (a spool
// left without one would otherwise number from its highest file, below those sent),
// and at a clean end.
std::string WriteMark(Spool& spool, const std::string& directory) {
    return WriteSpoolFile(spool, directory, kMarkName, std::to_string(spool.next) + "\n");
}

// Rewrites the ledger with its last kLedgerKeep records and without the numbers in
// `dropped` (files that did not get their name): an empty string, else why not.
std::string RewriteLedger(Spool& spool, const std::string& directory, const std::vector<unsigned long long>& dropped) {
    while (spool.ledger.size() > kLedgerKeep) {
        const auto found = spool.keys.find(spool.ledger.front().key);
        if (found != spool.keys.end() && found->second == spool.ledger.front().seq) spool.keys.erase(found);
        spool.ledger.pop_front();
    }
    std::string text;
    std::deque<LedgerRecord> kept;
    for (LedgerRecord& record : spool.ledger) {
        if (std::find(dropped.begin(), dropped.end(), record.seq) != dropped.end()) {
            spool.keys.erase(record.key);
            continue;
        }
        text += std::to_string(record.seq) + " " + (record.key.empty() ? "-" : record.key) + " " + record.name + "\n";
        kept.push_back(std::move(record));
    }
    spool.ledger = std::move(kept);
    if (std::string error = WriteSpoolFile(spool, directory, kLedgerName, text); !error.empty()) return error;
    if (spool.ledgerFd >= 0) close(spool.ledgerFd);
    spool.ledgerFd = open(cvnclient::JoinPath(directory, kLedgerName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return spool.ledgerFd < 0 ? std::string("cannot open the ledger again: ") + std::strerror(errno) : std::string();
}

struct Forwarding {
    std::mutex mutex;  // taken after the spool's when both are held
    cvnclient::mqtt::BrokerSettings settings;
    std::unique_ptr<cvnclient::mqtt::Forwarder> forwarder;
};

Forwarding& TheForwarding() {
    static Forwarding* forwarding = new Forwarding;
    return *forwarding;
}

bool ForwardingConfigured() {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.settings.Configured();
}

// Init: the forwarder starts when a broker is configured (and is not running yet).
void StartForwarding(const std::string& directory, const std::string& instance) {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.settings.Configured() || f.forwarder) return;
    cvnclient::mqtt::ForwarderOptions options;
    options.broker = f.settings;
    options.spoolDirectory = directory;
    options.terminal = cvnclient::Utf16ToUtf8(cvnclient::U16View(KM3316_GetTerminalId()));
    options.instance = instance;
    auto forwarder = std::make_unique<cvnclient::mqtt::Forwarder>(std::move(options));
    if (const std::string error = forwarder->Start(); !error.empty()) {
        std::fprintf(stderr, "cvnhost: broker %s: cannot forward: %s\n", f.settings.url.c_str(), error.c_str());
        return;
    }
    f.forwarder = std::move(forwarder);
}

void StopForwarding() {
    std::unique_ptr<cvnclient::mqtt::Forwarder> forwarder;
    {
        Forwarding& f = TheForwarding();
        std::lock_guard<std::mutex> lock(f.mutex);
        forwarder = std::move(f.forwarder);
    }
    if (forwarder) forwarder->Stop(std::chrono::milliseconds(1000));
}

void NotifyForwarder(unsigned long long sequence, const std::string& fileName) {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.forwarder) f.forwarder->Notify(sequence, fileName);
}

// Removes the temporary files ".tmp.<pid>.<n>" of writers that are gone (killed
// mid-push, or before a power cut). Another live host on the same home may be
// writing its own, so those stay; this process has none in progress while the
// caller holds the spool's lock. Messages that an older build left readable by
// others are made 0600.
void TidySpool(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const pid_t self = getpid();
    const uid_t user = geteuid();
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] >= '0' && name[0] <= '9') {
            struct stat st {};
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 077) != 0 && st.st_uid == user) {
                fchmodat(dirfd(dir), name, st.st_mode & 0700, 0);
            }
            continue;
        }
        if (std::strncmp(name, ".tmp.", 5) != 0 || name[5] < '0' || name[5] > '9') continue;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(name + 5, &end, 10);
        if (errno != 0 || *end != '.' || pid <= 0 || pid > INT32_MAX) continue;
        const bool gone = pid == self || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        if (gone) unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// Only characters that are safe in a file name are kept; others become "_".
std::string FileNamePart(const char16_t* type) {
    std::string out;
    for (char c : cvnclient::Utf16ToUtf8(cvnclient::U16View(type))) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out.push_back(safe ? c : '_');
        if (out.size() >= 200) break;
    }
    return out.empty() ? std::string("message") : out;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// rename() that fails with EEXIST instead of replacing; link() where the file
// system has no RENAME_NOREPLACE.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

// One message of a push.
struct Pushed {
    const char16_t* type = nullptr;
    const char16_t* data = nullptr;
    uint32_t byteLength = 0;
    std::string key;      // empty: a plain push
    bool taken = false;   // its key was taken before: accepted, no second file
    bool stored = false;  // it has its file, named below
    unsigned long long seq = 0;
    std::string fileName;
};

// Writes the messages of one push into the spool (the caller holds its lock). Their
// data goes into temporaries ".tmp.<pid>.n<seq>" and is made durable with one sync
// for the whole push; then the ledger names them, then they get their names, so a
// kill at any point leaves every number either unused or with its key and its whole
// file (FindNumbers finishes the renames a killed writer left). Names are not synced
// per push: a power cut may cost the names of the last seconds (UnInit syncs them).
// True when every message is stored or was taken; else why not in `error`.
bool Store(Spool& spool, std::vector<Pushed>& batch, std::string& error) {
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    const auto fail = [&](const std::string& what) {
        error = directory + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    struct stat st {};
    // A spool directory removed since the last push is made again.
    const bool vanished = spool.directory == directory && stat(directory.c_str(), &st) != 0;
    if (spool.directory != directory || !spool.problem.empty() || spool.ledgerFd < 0 || vanished) {
        if (!cvnclient::EnsurePrivateDirectory(directory)) {
            if (errno == EEXIST) errno = ENOTDIR;  // something else is in its place
            return fail("cannot be made a private directory");
        }
        const bool same = spool.directory == directory && spool.problem.empty();
        FindNumbers(spool, directory, same ? spool.instance : std::string(), same ? spool.next : 0);
    }
    if (!spool.problem.empty()) {
        error = spool.problem;
        return false;
    }
    std::set<std::string> inBatch;
    for (Pushed& m : batch)
        if (!m.key.empty()) m.taken = spool.keys.count(m.key) != 0 || !inBatch.insert(m.key).second;

    struct Fresh {
        Pushed* message;
        std::string temp;
    };
    std::vector<Fresh> fresh;
    const auto discard = [&] {
        for (const Fresh& f : fresh) unlink(f.temp.c_str());
    };
    unsigned long long seq = spool.next;
    for (Pushed& m : batch) {
        if (m.taken) continue;
        char number[32];
        std::snprintf(number, sizeof number, "%06llu_", seq);
        m.seq = seq++;
        m.fileName = number + FileNamePart(m.type) + ".xml";
        const std::string temp =
            cvnclient::JoinPath(directory, ".tmp." + std::to_string(getpid()) + ".n" + std::to_string(m.seq));
        // A leftover of an earlier process with the same pid may hold the name.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0)
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const bool failed = fail("cannot create a file");
            discard();
            return failed;
        }
        fresh.push_back({&m, temp});
        // 0600 whatever the umask: reports carry accounts and the machine's secrets.
        const bool written = fchmod(fd, 0600) == 0 &&
                             WriteAll(fd, reinterpret_cast<const char*>(m.data), m.byteLength) &&
                             (batch.size() > 1 || fdatasync(fd) == 0);
        const int writeError = errno;
        if (close(fd) != 0 || !written) {
            if (!written) errno = writeError;
            const bool failed = fail("cannot write a file");
            discard();
            return failed;
        }
    }
    if (fresh.empty()) return true;
    // One sync for the data of all of them (a single message had its own above).
    if (batch.size() > 1 && syncfs(spool.ledgerFd) != 0) {
        const bool failed = fail("cannot make the messages durable");
        discard();
        return failed;
    }
    std::string lines;
    for (const Fresh& f : fresh)
        lines += std::to_string(f.message->seq) + " " + (f.message->key.empty() ? "-" : f.message->key) + " " +
                 f.message->fileName + "\n";
    const off_t ledgerSize = lseek(spool.ledgerFd, 0, SEEK_END);
    if (ledgerSize < 0 || !WriteAll(spool.ledgerFd, lines.data(), lines.size())) {
        const bool failed = fail("cannot write the ledger");
        // No half line for the next record to follow: the ledger is read again at the next push.
        if (ledgerSize < 0 || ftruncate(spool.ledgerFd, ledgerSize) != 0) CloseLedger(spool);
        discard();
        return failed;
    }
    spool.next = seq;
    std::vector<unsigned long long> unnamed;
    for (const Fresh& f : fresh) {
        spool.ledger.push_back({f.message->seq, f.message->key, f.message->fileName});
        if (!f.message->key.empty()) spool.keys[f.message->key] = f.message->seq;
        if (MoveWithoutReplacing(f.temp, cvnclient::JoinPath(directory, f.message->fileName))) {
            f.message->stored = true;
            continue;
        }
        if (error.empty()) fail("cannot name " + f.message->fileName);
        unlink(f.temp.c_str());
        unnamed.push_back(f.message->seq);
    }
    if (!unnamed.empty() || spool.ledger.size() > 2 * kLedgerKeep) {
        // Keys of files that did not get their name are given back: the same push again stores them.
        if (std::string problem = RewriteLedger(spool, directory, unnamed); !problem.empty()) {
            CloseLedger(spool);  // read again at the next push
            if (error.empty()) error = problem;
            return false;
        }
    }
    return unnamed.empty();
}

// Tells the forwarder and the observer what a push stored (while the spool is held,
// so that an observer sees the pushes in the order of their numbers).
void Announce(const std::vector<Pushed>& batch, const std::string& error) {
    for (const Pushed& m : batch) {
        if (m.taken) continue;
        if (m.stored) NotifyForwarder(m.seq, m.fileName);
        if (!TheObserver().Active()) continue;
        std::u16string_view text(m.data, m.byteLength / sizeof(char16_t));
        while (!text.empty() && text.back() == 0) text.remove_suffix(1);
        cvnclient::PushedMessage message;
        message.stored = m.stored;
        message.sequence = m.stored ? m.seq : 0;
        message.fileName = m.stored ? std::string_view(m.fileName) : std::string_view();
        message.type = cvnclient::U16View(m.type);
        message.text = text;
        message.error = m.stored ? std::string_view() : std::string_view(error);
        TheObserver().Notify(message);
    }
}

int32_t Push(std::vector<Pushed>& batch) {
    Spool& spool = TheSpool();
    std::lock_guard<std::mutex> lock(spool.mutex);
    std::string error;
    const bool stored = Store(spool, batch, error);
    Announce(batch, error);
    return stored ? 0 : 1;
}

}  // namespace

extern "C" {

int32_t Init(void) {
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    Spool& spool = TheSpool();
    std::lock_guard<std::mutex> lock(spool.mutex);
    if (!cvnclient::EnsurePrivateDirectory(directory)) return 1;
    // Found before the tidying: it finishes the files a killed writer had named in the ledger.
    if (spool.directory != directory || !spool.problem.empty()) FindNumbers(spool, directory);
    TidySpool(directory);
    if (!spool.problem.empty()) return 1;  // said on standard error; pushes are refused
    if (ForwardingConfigured()) {
        if (const std::string error = WriteMark(spool, directory); !error.empty()) {
            std::fprintf(stderr, "cvnhost: %s; the spool is not forwarded\n", error.c_str());
            return 1;
        }
        StartForwarding(directory, spool.instance);
    }
    return 0;
}

// The names given since the last journal commit are made durable at the end
// (pushes do not sync the directory, see Store).
// The forwarder is stopped first, without the spool's lock: pushes are not held up
// by its stop, which takes about a second at most.
int32_t UnInit(void) {
    StopForwarding();
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    Spool& spool = TheSpool();
    std::lock_guard<std::mutex> lock(spool.mutex);
    cvnclient::SyncDirectory(directory);
    if (spool.directory == directory && spool.problem.empty() && ForwardingConfigured()) WriteMark(spool, directory);
    return 0;
}

int32_t MQPushMessage(const char16_t* messageType, const char16_t* data, uint32_t byteLength) {
    if (messageType == nullptr || data == nullptr) return 1;
    std::vector<Pushed> batch(1);
    batch[0].type = messageType;
    batch[0].data = data;
    batch[0].byteLength = byteLength;
    return Push(batch);
}

int32_t MQPushMessagesKeyed(const MQKeyedMessage* messages, uint32_t count) {
    if (count == 0) return 0;
    if (messages == nullptr || count > kMaxBatch) return 1;
    std::vector<Pushed> batch(count);
    for (uint32_t i = 0; i < count; ++i) {
        const MQKeyedMessage& m = messages[i];
        if (m.messageType == nullptr || m.data == nullptr || !IsKey(m.key)) return 1;
        batch[i].type = m.messageType;
        batch[i].data = m.data;
        batch[i].byteLength = m.byteLength;
        batch[i].key = m.key;
    }
    return Push(batch);
}

}  // extern "C"

namespace cvnclient {

void SetBrokerSettings(const mqtt::BrokerSettings& settings) {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.settings = settings;
}

void SetMessageObserver(MessageObserver observer, void* context) { TheObserver().Set(observer, context); }

}  // namespace cvnclient
