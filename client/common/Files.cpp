#include "client/common/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cvnclient {

std::string HostHome() {
    const char* home = std::getenv("CVN_HOST_HOME");
    std::string dir;
    if (home != nullptr && *home != 0) {
        dir = home;
    } else {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            dir.assign(exe, static_cast<size_t>(n));
            const size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
        } else {
            dir = ".";
        }
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/";
    return dir;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

namespace {

// write may take only part of the data, so the rest is offered again until nothing is left.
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

std::string Failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Failure("cannot create", temp);
    if (!WriteAll(fd, content) || fsync(fd) != 0) {
        std::string error = Failure("cannot write", temp);
        close(fd);
        unlink(temp.c_str());
        return error;
    }
    if (close(fd) != 0) {
        std::string error = Failure("cannot close", temp);
        unlink(temp.c_str());
        return error;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = Failure("cannot rename onto", path);
        unlink(temp.c_str());
        return error;
    }
    SyncDirectory(DirectoryOf(path));
    return {};
}

bool EnsureDirectory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    static std::mutex mutex;
    // One line may take several writes; the mutex keeps lines from this process's threads from
    // mixing.
    std::lock_guard<std::mutex> lock(mutex);
    if (std::strcmp(target, "-") == 0) {
        WriteAll(STDERR_FILENO, text);
        return;
    }
    const int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, text);
    close(fd);
}

}  // namespace cvnclient
