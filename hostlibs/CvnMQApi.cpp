// The message-queue client of the stand-in host: every pushed message becomes
// one file in <home>/mq/ holding its exact bytes (UTF-16LE), named by a sequence
// number and the message type, e.g. "000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml".
// The spool is private: the directory 0700, its files 0600.
// Files appear whole (temporary file, data sync, rename); numbers continue after the
// highest one already in the directory and never overwrite an existing file.
// With a broker configured (SetBrokerSettings before Init), the spool is an outbox:
// a forwarder thread sends the files and removes each one the broker acknowledged
// (mqtt/Forwarder.h), and the mark "mq/.sequence" keeps numbers from going back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/ObserverSlot.h"
#include "common/Text.h"
#include "mqtt/BrokerConfig.h"
#include "mqtt/Forwarder.h"
#include "contract/abi.h"

namespace {

// Never destroyed: a push may still come while the process exits.
cvnclient::ObserverSlot<cvnclient::MessageObserver>& TheObserver() {
    static auto* observer = new cvnclient::ObserverSlot<cvnclient::MessageObserver>;
    return *observer;
}

struct Spool {
    std::mutex mutex;
    std::string directory;  // the directory `next` was found for
    unsigned long long next = 0;
    unsigned tempCounter = 0;
    unsigned long long reserved = 0;  // the numbers below this are covered by the mark on disk
    bool keepMark = false;            // the spool is or was forwarded: the mark guards its numbers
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

// The sequence mark "mq/.sequence" holds the lowest number a process may still hand
// out. A forwarded spool loses its sent files, so "after the highest one in the
// directory" would give numbers again that the receiver has already seen (and drops
// as duplicates); the mark never goes back. It is replaced (temporary, sync, rename)
// before the first file of each block of kMarkBlock numbers is named, so a process
// killed at any point leaves a mark above every number it used; a clean UnInit
// lowers it to the exact next number, so restarts do not skip numbers.
constexpr char kMarkName[] = ".sequence";
constexpr unsigned long long kMarkBlock = 1024;

// nullopt when there is no mark; 0 when there is one that cannot be read.
std::optional<unsigned long long> ReadMark(const std::string& directory) {
    const auto text = cvnclient::ReadWholeFile(cvnclient::JoinPath(directory, kMarkName));
    if (!text) {
        if (errno == ENOENT) return std::nullopt;
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || (*end != '\n' && *end != 0)) return 0;
    return value;
}

bool WriteAll(int fd, const char* data, size_t size);

// With a temporary of the spool's own pattern, which Init removes when its writer is gone.
bool WriteMark(Spool& spool, const std::string& directory, unsigned long long value) {
    const std::string temp =
        cvnclient::JoinPath(directory, ".tmp." + std::to_string(getpid()) + "." + std::to_string(++spool.tempCounter));
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(value) + "\n";
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && fdatasync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temp.c_str(), cvnclient::JoinPath(directory, kMarkName).c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
        return false;
    }
    cvnclient::SyncDirectory(directory);
    return true;
}

// Before number `n` gets a file name: the mark on disk must be above it.
bool CoverNumber(Spool& spool, const std::string& directory, unsigned long long n) {
    if (!spool.keepMark || n < spool.reserved) return true;
    if (!WriteMark(spool, directory, n + kMarkBlock)) return false;
    spool.reserved = n + kMarkBlock;
    return true;
}

// A clean end: the numbers reserved and not used are given back, unless another
// writer has moved the mark since.
void LowerMark(Spool& spool, const std::string& directory) {
    if (!spool.keepMark || spool.directory != directory || spool.next >= spool.reserved) return;
    if (ReadMark(directory) != spool.reserved) return;
    if (WriteMark(spool, directory, spool.next)) spool.reserved = spool.next;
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

// Where numbering goes on in `directory`: after its highest file and not below its mark.
void FindNumbers(Spool& spool, const std::string& directory) {
    spool.directory = directory;
    spool.next = HighestSequence(directory) + 1;
    const std::optional<unsigned long long> mark = ReadMark(directory);
    spool.next = std::max(spool.next, mark.value_or(0));
    spool.reserved = mark.value_or(0);
    spool.keepMark = mark.has_value() || ForwardingConfigured();
}

// Init: the forwarder starts when a broker is configured (and is not running yet).
void StartForwarding(const std::string& directory) {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.settings.Configured() || f.forwarder) return;
    cvnclient::mqtt::ForwarderOptions options;
    options.broker = f.settings;
    options.spoolDirectory = directory;
    options.terminal = cvnclient::Utf16ToUtf8(cvnclient::U16View(KM3316_GetTerminalId()));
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

// Writes one message into the spool (the caller holds its lock): its number, and
// its file name in `fileName`; 0 when it was not stored, with the reason in `error`.
unsigned long long Store(Spool& spool, const char16_t* messageType, const char16_t* data, uint32_t byteLength,
                         std::string& fileName, std::string& error) {
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    const auto fail = [&](const std::string& what) {
        error = directory + ": " + what + ": " + std::strerror(errno);
        return 0ull;
    };
    if (spool.directory != directory) {
        if (!cvnclient::EnsurePrivateDirectory(directory)) {
            if (errno == EEXIST) errno = ENOTDIR;  // something else is in its place
            return fail("cannot be made a private directory");
        }
        FindNumbers(spool, directory);
    }
    // A leftover of an earlier process with the same pid may hold a name: take the next.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = cvnclient::JoinPath(directory,
                                   ".tmp." + std::to_string(getpid()) + "." + std::to_string(++spool.tempCounter));
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A spool directory removed since the last push is made again; without the
        // old mark, so the next number writes a new one.
        if (fd < 0 && errno == ENOENT && attempt == 0 && cvnclient::EnsurePrivateDirectory(directory)) {
            spool.reserved = 0;
            continue;
        }
        if (fd < 0 && (errno != EEXIST || attempt >= 1000)) return fail("cannot create a file");
    }
    // One sync per message: the data is on disk before the file gets its name,
    // so no crash leaves a partial message under a name. The directory is not
    // synced per message: a power cut may cost the names of the last seconds
    // (the file system commits them shortly, UnInit at the end), and Init then
    // removes those files as stale temporaries. A killed process loses nothing.
    // 0600 whatever the umask: reports carry accounts and the machine's secrets.
    const bool written =
        fchmod(fd, 0600) == 0 && WriteAll(fd, reinterpret_cast<const char*>(data), byteLength) && fdatasync(fd) == 0;
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        if (!written) errno = writeError;
        const unsigned long long none = fail("cannot write a file");
        unlink(temp.c_str());
        return none;
    }
    // Another writer may have used the number: take the next free one.
    const std::string typePart = FileNamePart(messageType);
    for (int attempt = 0;; ++attempt) {
        char number[32];
        std::snprintf(number, sizeof number, "%06llu_", spool.next);
        const std::string name = number + typePart + ".xml";
        if (!CoverNumber(spool, directory, spool.next)) {
            const unsigned long long none = fail("cannot write the sequence mark");
            unlink(temp.c_str());
            return none;
        }
        if (MoveWithoutReplacing(temp, cvnclient::JoinPath(directory, name))) {
            fileName = name;
            return spool.next++;
        }
        if (errno != EEXIST || attempt > 1000) {
            const unsigned long long none = fail("cannot name a file");
            unlink(temp.c_str());
            return none;
        }
        spool.next = std::max(spool.next + 1, HighestSequence(directory) + 1);
    }
}

}  // namespace

extern "C" {

int32_t Init(void) {
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    std::lock_guard<std::mutex> lock(TheSpool().mutex);
    if (!cvnclient::EnsurePrivateDirectory(directory)) return 1;
    TidySpool(directory);
    if (ForwardingConfigured()) {
        // The numbers are found, and the mark put above them, before the forwarder
        // removes any file: a spool left without a mark (an earlier run without a
        // broker) would otherwise hand out the numbers of files already sent, and the
        // receiver would drop those reports as duplicates.
        Spool& spool = TheSpool();
        if (spool.directory != directory) FindNumbers(spool, directory);
        spool.keepMark = true;
        if (!CoverNumber(spool, directory, spool.next)) {
            std::fprintf(stderr, "cvnhost: %s: cannot write the sequence mark: %s; the spool is not forwarded\n",
                         directory.c_str(), std::strerror(errno));
            return 1;
        }
        StartForwarding(directory);
    }
    return 0;
}

// The names given since the last journal commit are made durable at the end
// (pushes do not sync the directory, see below).
// The forwarder is stopped first, without the spool's lock: pushes are not held up
// by its stop, which takes about a second at most.
int32_t UnInit(void) {
    StopForwarding();
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    std::lock_guard<std::mutex> lock(TheSpool().mutex);
    cvnclient::SyncDirectory(directory);
    LowerMark(TheSpool(), directory);
    return 0;
}

int32_t MQPushMessage(const char16_t* messageType, const char16_t* data, uint32_t byteLength) {
    if (messageType == nullptr || data == nullptr) return 1;
    Spool& spool = TheSpool();
    std::lock_guard<std::mutex> lock(spool.mutex);
    std::string fileName, error;
    const unsigned long long sequence = Store(spool, messageType, data, byteLength, fileName, error);
    if (sequence != 0) NotifyForwarder(sequence, fileName);
    // Told while the spool is held, so that an observer sees the pushes in the order of their numbers.
    if (TheObserver().Active()) {
        std::u16string_view text(data, byteLength / sizeof(char16_t));
        while (!text.empty() && text.back() == 0) text.remove_suffix(1);
        cvnclient::PushedMessage message;
        message.stored = sequence != 0;
        message.sequence = sequence;
        message.fileName = fileName;
        message.type = cvnclient::U16View(messageType);
        message.text = text;
        message.error = error;
        TheObserver().Notify(message);
    }
    return sequence != 0 ? 0 : 1;
}

}  // extern "C"

namespace cvnclient {

void SetBrokerSettings(const mqtt::BrokerSettings& settings) {
    Forwarding& f = TheForwarding();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.settings = settings;
}

void SetMessageObserver(MessageObserver observer, void* context) {
    TheObserver().Set(observer, context);
}

}  // namespace cvnclient
