#include "common/AppInfoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Files.h"
#include "common/Text.h"

namespace cvnclient {

namespace {

std::string Escape(std::string_view text, bool isKey) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                if (isKey) {
                    out += "\\=";
                } else {
                    out.push_back(c);
                }
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool Unescape(char c, char& out) {
    switch (c) {
        case 'n':
            out = '\n';
            return true;
        case 'r':
            out = '\r';
            return true;
        case '\\':
        case '=':
            out = c;
            return true;
        default:
            return false;
    }
}

std::string UnknownEscape(char next) {
    const auto byte = static_cast<unsigned char>(next);
    char text[96];
    if (byte > 0x20 && byte < 0x7F) {
        std::snprintf(text, sizeof text, "unknown escape \"\\%c\" (a backslash is written \\\\)", next);
    } else {
        std::snprintf(text, sizeof text,
                      "a backslash before byte 0x%02X starts no escape (a backslash is written \\\\)", byte);
    }
    return text;
}

// The store of one home, as read last. One per library that reads the store.
struct Store {
    std::mutex mutex;
    std::string path;
    bool known = false;   // `entries` is what `path` held at its last good read (or its absence)
    bool reread = false;  // the file is read again at the next use, whatever its stat says
    AppInfoMap entries;
    int fd = -1;              // the file `entries` came from, open while it is the one; -1: there was none
    struct stat readStat {};  // its fstat at that read
    bool reported = false;    // the present failure was told on standard error
};

Store& TheStore() {
    static Store* store = new Store;  // lives with the process: the plug-in may read during exit
    return *store;
}

void CloseRead(Store& s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void Adopt(Store& s, AppInfoMap entries, int fd, const struct stat& st) {
    s.entries = std::move(entries);
    CloseRead(s);
    s.fd = fd;
    s.readStat = st;
    s.known = true;
    s.reread = false;
    if (s.reported) std::fprintf(stderr, "cvnhost: AppInfo store %s is readable again\n", s.path.c_str());
    s.reported = false;
}

// Brings the store up to date with its file; false (and the reason) when the
// file can be neither read nor parsed, the entries then stay what they were.
bool Refresh(Store& s, std::string& error, bool report) {
    const std::string path = JoinPath(HostHome(), kAppInfoFileName);
    if (path != s.path) {  // another home
        CloseRead(s);
        s.path = path;
        s.known = false;
        s.entries.clear();
        s.reported = false;
    }
    auto failed = [&](std::string why, int fd) {
        if (fd >= 0) close(fd);
        error = "AppInfo store " + path + ": " + why;
        if (report && !s.reported) {
            std::fprintf(stderr, "cvnhost: %s; %s\n", error.c_str(),
                         s.known ? "the values read before are used" : "no value is known");
            s.reported = true;
        }
        return false;
    };
    auto absent = [&] {
        Adopt(s, {}, -1, {});
        return true;
    };

    struct stat named {};
    if (stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return s.known && !s.reread && s.fd < 0 ? true : absent();
        return failed(std::string("cannot be read: ") + std::strerror(errno), -1);
    }
    if (s.known && !s.reread && s.fd >= 0 && SameFile(named, s.readStat)) return true;

    // Not blocking: a FIFO put in its place must not hang the host.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return absent();
        return failed(std::string("cannot be read: ") + std::strerror(errno), -1);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return failed(std::string("cannot be read: ") + std::strerror(errno), fd);
    if (!S_ISREG(st.st_mode)) return failed("not a regular file", fd);
    // Left readable by others by an older build: made private before anything is read.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid() && fchmod(fd, st.st_mode & 0700) == 0) fstat(fd, &st);
    const auto content = ReadOpenFile(fd);
    if (!content) return failed(std::string("cannot be read: ") + std::strerror(errno), fd);
    std::string why;
    auto entries = ParseAppInfo(*content, &why);
    if (!entries) return failed("not a store of key=value lines: " + why, fd);
    const size_t count = entries->size();
    Adopt(s, std::move(*entries), fd, st);
    WriteDebugLine("AppInfo store " + path + " read: " + std::to_string(count) + " key(s)");
    return true;
}

}  // namespace

std::string EscapeAppInfoKey(std::string_view key) { return Escape(key, true); }
std::string EscapeAppInfoValue(std::string_view value) { return Escape(value, false); }

std::optional<AppInfoMap> ParseAppInfo(std::string_view content, std::string* error) {
    size_t number = 0;
    auto fail = [&](const std::string& why) -> std::optional<AppInfoMap> {
        if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // saved by an editor that marks UTF-8
    AppInfoMap entries;
    while (!content.empty()) {
        ++number;
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file edited with CRLF endings
        if (line.empty()) continue;
        if (!IsValidUtf8(line)) return fail("not UTF-8");
        if (line.find('\0') != std::string_view::npos) return fail("a NUL byte");
        if (line.find('\r') != std::string_view::npos) return fail("a carriage return inside the line (written \\r)");

        std::string key, value;
        bool inKey = true;
        while (!line.empty()) {
            // Plain runs are copied whole: a value may be megabytes long.
            const size_t special = line.find_first_of(inKey ? "\\=" : "\\");
            std::string& target = inKey ? key : value;
            target.append(line.substr(0, special));
            if (special == std::string_view::npos) break;
            const char c = line[special];
            line.remove_prefix(special + 1);
            if (c == '=') {
                inKey = false;
                continue;
            }
            if (line.empty()) return fail("a backslash at the end of the line (a backslash is written \\\\)");
            char unescaped = 0;
            if (!Unescape(line.front(), unescaped)) return fail(UnknownEscape(line.front()));
            target.push_back(unescaped);
            line.remove_prefix(1);
        }
        if (inKey) return fail("no unescaped \"=\" after the key");
        if (key.empty()) return fail("an empty key");
        entries[std::move(key)] = std::move(value);
    }
    return entries;
}

std::string SerializeAppInfo(const AppInfoMap& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        out += EscapeAppInfoKey(key);
        out.push_back('=');
        out += EscapeAppInfoValue(value);
        out.push_back('\n');
    }
    return out;
}

AppInfoMap ReadAppInfoStore() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string error;
    Refresh(s, error, true);
    return s.entries;
}

std::optional<std::string> ReadAppInfo(const std::string& key) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string error;
    Refresh(s, error, true);
    const auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
}

std::string WriteAppInfo(const std::string& key, const std::string& value) {
    if (key.empty()) return "empty AppInfo key";
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string error;
    // A store that cannot be read must not be replaced by what this process knew of it.
    if (!Refresh(s, error, false)) return error;
    std::optional<std::string> before;
    if (const auto it = s.entries.find(key); it != s.entries.end()) {
        if (it->second == value) return {};  // the file would be the same: not rewritten
        before = it->second;
    }
    s.entries[key] = value;
    int written = -1;
    error = ReplaceFileAtomically(s.path, SerializeAppInfo(s.entries), 0600, &written);
    if (!error.empty()) {
        if (before) {
            s.entries[key] = *before;
        } else {
            s.entries.erase(key);
        }
        return error;
    }
    struct stat st {};
    if (fstat(written, &st) != 0) {
        // Replaced, but with an identity unknown: the next use reads it.
        close(written);
        s.reread = true;
        return {};
    }
    AppInfoMap entries = std::move(s.entries);
    Adopt(s, std::move(entries), written, st);
    return {};
}

std::string CheckAppInfoStore() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reread = true;
    std::string error;
    return Refresh(s, error, false) ? std::string() : error;
}

}  // namespace cvnclient
