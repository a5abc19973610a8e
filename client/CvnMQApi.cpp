// The message-queue client of the stand-in host: every pushed message becomes
// one file in <home>/mq/ holding its exact bytes (UTF-16LE), named by a sequence
// number and the message type, e.g. "000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml".
// The spool is private: the directory 0700, its files 0600.
// Files appear whole (temporary file, data sync, rename); numbers continue after the
// highest one already in the directory and never overwrite an existing file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/common/Files.h"
#include "client/common/HostControl.h"
#include "client/common/Text.h"
#include "platform/abi.h"

namespace {

std::atomic<bool> g_print{false};

struct Spool {
    std::mutex mutex;
    std::string directory;  // the directory `next` was found for
    unsigned long long next = 0;
    unsigned tempCounter = 0;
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

void Print(const std::string& fileName, const char16_t* data, uint32_t byteLength) {
    std::u16string_view text(data, byteLength / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.remove_suffix(1);
    const std::string line = "[mq] " + fileName + "\n" + cvnclient::Utf16ToUtf8(text) + "\n";
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

extern "C" {

int32_t Init(void) {
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    std::lock_guard<std::mutex> lock(TheSpool().mutex);
    if (!cvnclient::EnsurePrivateDirectory(directory)) return 1;
    TidySpool(directory);
    return 0;
}

// The names given since the last journal commit are made durable at the end
// (pushes do not sync the directory, see below).
int32_t UnInit(void) {
    std::lock_guard<std::mutex> lock(TheSpool().mutex);
    cvnclient::SyncDirectory(cvnclient::JoinPath(cvnclient::HostHome(), "mq"));
    return 0;
}

int32_t MQPushMessage(const char16_t* messageType, const char16_t* data, uint32_t byteLength) {
    if (messageType == nullptr || data == nullptr) return 1;
    const std::string directory = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    const std::string typePart = FileNamePart(messageType);
    std::string fileName;
    {
        Spool& spool = TheSpool();
        std::lock_guard<std::mutex> lock(spool.mutex);
        if (spool.directory != directory) {
            if (!cvnclient::EnsurePrivateDirectory(directory)) return 1;
            spool.directory = directory;
            spool.next = HighestSequence(directory) + 1;
        }
        // A leftover of an earlier process with the same pid may hold a name: take the next.
        std::string temp;
        int fd = -1;
        for (int attempt = 0; fd < 0; ++attempt) {
            temp = cvnclient::JoinPath(
                directory, ".tmp." + std::to_string(getpid()) + "." + std::to_string(++spool.tempCounter));
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // A spool directory removed since the last push is made again.
            if (fd < 0 && errno == ENOENT && attempt == 0 && cvnclient::EnsurePrivateDirectory(directory)) continue;
            if (fd < 0 && (errno != EEXIST || attempt >= 1000)) return 1;
        }
        // One sync per message: the data is on disk before the file gets its name,
        // so no crash leaves a partial message under a name. The directory is not
        // synced per message: a power cut may cost the names of the last seconds
        // (the file system commits them shortly, UnInit at the end), and Init then
        // removes those files as stale temporaries. A killed process loses nothing.
        // 0600 whatever the umask: reports carry accounts and the machine's secrets.
        const bool written = fchmod(fd, 0600) == 0 &&
                             WriteAll(fd, reinterpret_cast<const char*>(data), byteLength) && fdatasync(fd) == 0;
        if (close(fd) != 0 || !written) {
            unlink(temp.c_str());
            return 1;
        }
        // Another writer may have used the number: take the next free one.
        for (int attempt = 0;; ++attempt) {
            char number[32];
            std::snprintf(number, sizeof number, "%06llu_", spool.next);
            fileName = number + typePart + ".xml";
            const std::string target = cvnclient::JoinPath(directory, fileName);
            if (MoveWithoutReplacing(temp, target)) {
                ++spool.next;
                break;
            }
            if (errno != EEXIST || attempt > 1000) {
                unlink(temp.c_str());
                return 1;
            }
            spool.next = std::max(spool.next + 1, HighestSequence(directory) + 1);
        }
    }
    if (g_print.load()) Print(fileName, data, byteLength);
    return 0;
}

}  // extern "C"

namespace cvnclient {

void SetMessagePrinting(bool enabled) { g_print.store(enabled); }

}  // namespace cvnclient
