// The utility library of the stand-in host: machine identifiers, code-page
// conversion and the release of host-allocated texts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Files.h"
#include "common/Text.h"
#include "contract/abi.h"

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// A machine identifier as machine-id(5) writes it: 32 lowercase hexadecimal
// digits. A file that holds anything else ("uninitialized", nothing, a cut
// write) gives no identifier.
bool IsMachineId(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string IdInContent(const std::optional<std::string>& content) {
    if (!content) return {};
    std::string id = Trimmed(*content);
    return IsMachineId(id) ? id : std::string();
}

std::string IdIn(const std::string& path) { return IdInContent(cvnclient::ReadWholeFile(path)); }

// The identifier kept in the home: a link there is not followed (nor is a FIFO waited on).
std::string KeptIdIn(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    struct stat st {};
    std::optional<std::string> content;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) content = cvnclient::ReadOpenFile(fd);
    close(fd);
    return IdInContent(content);
}

// The files that may hold the machine's identifier, in order. Test hook:
// $CVN_MACHINE_ID_FILES (a colon-separated list, possibly empty) takes the
// place of the two system files, so that tests choose what the machine has.
std::vector<std::string> MachineIdFiles() {
    const char* chosen = std::getenv("CVN_MACHINE_ID_FILES");
    if (chosen == nullptr) return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    std::vector<std::string> files;
    std::string_view rest = chosen;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        if (colon != 0) files.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return files;
}

// 32 random lowercase hexadecimal digits.
std::string NewId() {
    uint8_t bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No getrandom (a very old kernel): the clock and the process id still
        // make two machines differ; splitmix64 spreads them over all digits.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t state = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec) +
                         (static_cast<uint64_t>(getpid()) << 32);
        for (size_t i = 0; i < sizeof bytes; i += 8) {
            uint64_t z = (state += 0x9E3779B97F4A7C15u);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            z ^= z >> 31;
            std::memcpy(bytes + i, &z, 8);
        }
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (const uint8_t b : bytes) {
        id.push_back(kDigits[b >> 4]);
        id.push_back(kDigits[b & 15]);
    }
    return id;
}

// The identifier kept in the home for a machine without a machine-id: made once
// and then read by every process. A valid file is never changed, and it appears
// only whole (written beside it, then renamed); an absent, empty or malformed
// one is replaced under a lock on the home directory, which is then checked
// again, so processes that start together agree on one identifier.
// Empty when it can be neither read nor kept.
std::string KeptId(const std::string& home) {
    const std::string path = cvnclient::JoinPath(home, "terminal-id");
    if (std::string id = KeptIdIn(path); !id.empty()) return id;
    const int dir = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    // A file system without flock on directories (NFS) goes on unlocked.
    while (flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string id = KeptIdIn(path);
    if (id.empty()) {
        id = NewId();
        // Only a holder of the lock writes it: one left here was cut short.
        const std::string temp = path + ".tmp";
        unlink(temp.c_str());
        std::string content = id;
        content.push_back('\n');
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                             write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                             fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (written && rename(temp.c_str(), path.c_str()) == 0) {
            fsync(dir);
        } else {
            unlink(temp.c_str());
            id.clear();
        }
    }
    flock(dir, LOCK_UN);
    close(dir);
    return id;
}

// The machine's identifier (the first machine-id file that holds one), else the
// one kept in the home, else one for this process alone: never empty, since
// every report names its terminal.
std::u16string ReadTerminalId() {
    for (const std::string& path : MachineIdFiles()) {
        if (std::string id = IdIn(path); !id.empty()) return cvnclient::Utf8ToUtf16(id);
    }
    const std::string home = cvnclient::HostHome();
    std::string id = KeptId(home);
    if (id.empty()) {
        id = NewId();
        std::string line = "KM3316_GetTerminalId: no machine-id, and none can be kept in ";
        line.append(home).append(": ").append(id).append(" is this process's alone");
        cvnclient::WriteDebugLine(line);
    }
    return cvnclient::Utf8ToUtf16(id);
}

bool AllZero(const std::string& mac) {
    return std::all_of(mac.begin(), mac.end(), [](char c) { return c == '0' || c == ':'; });
}

// The first interface by name that is not the loopback and has a non-zero
// address, written the Windows way: "00-1A-2B-3C-4D-5E".
std::u16string ReadMacAddress() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/class/net")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "lo") continue;
        const auto content = cvnclient::ReadWholeFile("/sys/class/net/" + name + "/address");
        if (!content) continue;
        std::string mac = Trimmed(*content);
        if (mac.empty() || AllZero(mac)) continue;
        for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return cvnclient::Utf8ToUtf16(mac);
    }
    return u"";
}

}  // namespace

extern "C" {

// Both identifiers are read once: the pointers handed out stay valid and
// unchanged for the life of the process.
const char16_t* KM3316_GetTerminalId(void) {
    static const std::u16string* id = new std::u16string(ReadTerminalId());
    return id->c_str();
}

const char16_t* KM3316_GetMACAddress(int32_t) {
    static const std::u16string* mac = new std::u16string(ReadMacAddress());
    return mac->c_str();
}

// The result is the length of the UTF-8 text, or -1 when the source does not
// convert or its UTF-8 form does not fit; the destination then holds the longest
// whole-character prefix that fits. The destination is always NUL-terminated.
int32_t StrToUTF8(const char* source, char* destination, int32_t destinationSize) {
    if (destination == nullptr || destinationSize <= 0) return -1;
    destination[0] = 0;
    if (source == nullptr) return -1;
    const auto utf8 = cvnclient::Convert(cvnclient::AnsiCodePageName().c_str(), "UTF-8", source);
    if (!utf8) return -1;
    const std::string_view fit = cvnclient::Utf8Prefix(*utf8, static_cast<size_t>(destinationSize) - 1);
    std::memcpy(destination, fit.data(), fit.size());
    destination[fit.size()] = 0;
    return fit.size() == utf8->size() ? static_cast<int32_t>(fit.size()) : -1;
}

void _KM3316_Free(void* hostAllocated) { std::free(hostAllocated); }

}  // extern "C"
