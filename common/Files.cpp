/*
 * Finds the home directory and gives the stores their file primitives: whole reads, atomic
 * replacement, private directories, lock files and a debug channel. Replacement and the debug
 * channel share one write loop, and a failure is turned into text from errno before any clean-up
 * call can change it. Descriptors are closed on every path except a lock that was taken and a
 * replaced file that the caller asked to keep open.
 */
#include "common/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cvnclient {

std::string HostHome() {
    const char* home = std::getenv("CVN_HOST_HOME");
    std::string_view dir;
    char exe[4096];
    if (home != nullptr && *home != 0) {
        dir = home;
    } else {
        // readlink adds no terminating NUL, so the view is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return ".";
        dir = std::string_view(exe, static_cast<size_t>(n));
        const size_t slash = dir.rfind('/');
        if (slash == std::string_view::npos) return ".";
        dir = dir.substr(0, slash);
    }
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // A program directly under the root leaves an empty directory here, which means "/".
    return dir.empty() ? std::string("/") : std::string(dir);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> ReadOpenFile(int fd) {
    std::string out;
    struct stat st {};
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grows or reports size 0 is still read whole.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = ReadOpenFile(fd);
    // close may overwrite errno, which the caller needs to learn why the read failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return out;
}

namespace {

// A single write may take only part of the data, so the rest is offered again until none is left.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads errno, so it must run before close or unlink.
std::string Failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode, int* keptOpen) {
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep concurrent writers, in other processes or threads, from
    // sharing a temporary file. It lies beside the target because rename cannot cross file
    // systems.
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Failure("cannot create", temp);
    // The umask may have reduced the mode given to open, hence fchmod. The data must reach the
    // disk before the rename, or a crash could leave the new name on incomplete content.
    if (fchmod(fd, mode) != 0 || !WriteAll(fd, content) || fsync(fd) != 0) {
        std::string error = Failure("cannot write", temp);
        close(fd);
        unlink(temp.c_str());
        return error;
    }
    if (keptOpen == nullptr && close(fd) != 0) {
        std::string error = Failure("cannot close", temp);
        unlink(temp.c_str());
        return error;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = Failure("cannot rename onto", path);
        if (keptOpen != nullptr) close(fd);
        unlink(temp.c_str());
        return error;
    }
    SyncDirectory(DirectoryOf(path));
    // Set only on success; on every failure the caller's variable is untouched and there is
    // nothing to close.
    if (keptOpen != nullptr) *keptOpen = fd;
    return {};
}

bool EnsurePrivateDirectory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == 0) {
        chmod(dir.c_str(), 0700);  // the umask may have taken more
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A directory of an older run, made when the mode came from the umask.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) chmod(dir.c_str(), st.st_mode & 07700);
    return true;
}

namespace {

// Reads at offset 0 without moving the file position. The number must end at a newline or the end
// of the text; an empty file, other text or a value out of range gives 0.
long PidIn(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    return errno == 0 && end != text && (*end == '\n' || *end == 0) && pid > 0 ? pid : 0;
}

}  // namespace

// The outcome starts as kFailed, so the error paths only fill in the text. Closing the descriptor
// drops the lock, so only the kTaken path leaves it open, for the caller to own.
FileLock LockExclusively(const std::string& path) {
    FileLock lock;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        lock.error = Failure("cannot open", path);
        return lock;
    }
    int taken;
    while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken != 0) {
        if (errno != EWOULDBLOCK) {
            lock.error = Failure("cannot lock", path);
            close(fd);
            return lock;
        }
        // The holder writes its id right after it took the lock: give it a moment.
        lock.outcome = FileLock::kBusy;
        // Waits at most 100 steps of 10 ms, about a second, and then reports holder 0.
        for (int attempt = 0; attempt < 100 && (lock.holder = PidIn(fd)) == 0; ++attempt) {
            const timespec step{0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
        close(fd);
        return lock;
    }
    // The id first, then the length: a reader may meet the new id followed by
    // the rest of an older, longer one, which it ignores, never a cut id.
    const std::string pid = std::to_string(getpid()) + "\n";
    // With "42\n" written over "1234567\n" the file briefly reads "42\n4567\n", and PidIn stops at
    // the first newline with 42.
    if (pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
        lock.error = Failure("cannot write", path);
        close(fd);
        return lock;
    }
    struct stat st {};
    // The mode given to open applies only to a file it creates, so an existing one is corrected
    // here.
    if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
    lock.outcome = FileLock::kTaken;
    lock.fd = fd;
    return lock;
}

void SyncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void WriteDebugLine(std::string_view line) {
    const char* target = std::getenv("CVN_DEBUG_OUTPUT");
    if (target == nullptr || *target == 0) return;
    std::string text(line);
    text.push_back('\n');
    // Keeps lines from several threads apart, even when one needs more than one write.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::strcmp(target, "-") == 0) {
        WriteAll(STDERR_FILENO, text);
        return;
    }
    // Opened anew for each line; O_APPEND puts it at the current end even when other processes
    // write to the same file.
    const int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, text);
    close(fd);
}

}  // namespace cvnclient
