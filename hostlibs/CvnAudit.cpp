// The audit library of the stand-in host: every record becomes one JSON line,
// appended to audit.log in the home directory: the local time of the call, then
// the function and all its arguments in order, e.g.
//   {"time":"2026-12-31T21:04:05+01:00","fn":"CorvaneWriteLogW","args":[1,"zjzt","text","text","成功","a"]}
// Texts are UTF-8; a null text is written as null.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/ObserverSlot.h"
#include "contract/abi.h"
#include "platform/Utf8.h"

namespace {

// Never destroyed: a record may still be written while the process exits.
cvnclient::ObserverSlot<cvnclient::AuditObserver>& TheObserver() {
    static auto* observer = new cvnclient::ObserverSlot<cvnclient::AuditObserver>;
    return *observer;
}

// Writes the JSON escape of the ASCII unit `c` (a quote, a backslash or a
// control character) at `to`; returns its length.
size_t PutJsonEscape(char* to, unsigned char c) {
    char named = 0;
    switch (c) {
        case '"':
            named = '"';
            break;
        case '\\':
            named = '\\';
            break;
        case '\b':
            named = 'b';
            break;
        case '\f':
            named = 'f';
            break;
        case '\n':
            named = 'n';
            break;
        case '\r':
            named = 'r';
            break;
        case '\t':
            named = 't';
            break;
        default:
            break;
    }
    to[0] = '\\';
    if (named != 0) {
        to[1] = named;
        return 2;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    to[1] = 'u';
    to[2] = '0';
    to[3] = '0';
    to[4] = kHex[c >> 4];
    to[5] = kHex[c & 0xF];
    return 6;
}

// The text as UTF-8 (an unpaired surrogate becomes U+FFFD), escaped for JSON,
// straight into the line through a small buffer: a record's texts are mostly
// Chinese, and a string append per byte costs more than the encoding.
void AppendJsonText(std::string& out, const char16_t* text) {
    if (text == nullptr) {
        out += "null";
        return;
    }
    char buffer[512];
    size_t used = 0;
    buffer[used++] = '"';
    for (const char16_t* p = text; *p != 0; ++p) {
        if (used > sizeof buffer - 8) {  // room for the longest piece, an escape of six
            out.append(buffer, used);
            used = 0;
        }
        const char16_t unit = *p;
        if (unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\') {
            buffer[used++] = static_cast<char>(unit);
        } else if (unit < 0x80) {
            used += PutJsonEscape(buffer + used, static_cast<unsigned char>(unit));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            used += hostres::utf8::Encode(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00),
                                          buffer + used);
            ++p;
        } else {
            used += hostres::utf8::Encode(unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : char32_t{unit},
                                          buffer + used);
        }
    }
    buffer[used++] = '"';
    out.append(buffer, used);
}

// Now in local time, ISO 8601 with the offset: "2026-12-31T21:04:05+01:00",
// appended to `out`. The second and its offset fix the text: a first inventory
// writes thousands of records a second, and each thread formats it once per second.
void AppendLocalTimeNow(std::string& out) {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return;
    thread_local time_t formattedAt = -1;
    thread_local long formattedOffset = 0;
    thread_local std::string formatted;
    if (now != formattedAt || local.tm_gmtoff != formattedOffset) {
        char text[40];
        if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return;
        formatted = text;
        if (formatted.size() >= 5) formatted.insert(formatted.size() - 2, 1, ':');  // "+0100" -> "+01:00"
        formattedAt = now;
        formattedOffset = local.tm_gmtoff;
    }
    out += formatted;
}

class Line {
public:
    // Each thread builds its lines in one buffer that keeps its room.
    explicit Line(const char* fn) : text_(Buffer()) {
        text_ = "{\"time\":\"";
        AppendLocalTimeNow(text_);
        text_ += "\",\"fn\":\"";
        text_ += fn;
        text_ += "\",\"args\":[";
    }
    Line& Number(int32_t value) {
        Separate();
        char digits[16];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        return *this;
    }
    Line& Text(const char16_t* value) {
        Separate();
        AppendJsonText(text_, value);
        return *this;
    }
    int32_t Append() {
        text_ += "]}\n";
        return AppendToLog(text_);
    }

private:
    static std::string& Buffer() {
        thread_local std::string buffer;
        return buffer;
    }

    void Separate() {
        if (!first_) text_.push_back(',');
        first_ = false;
    }

    // One write of the whole line to a file opened with O_APPEND, so lines from
    // several threads or processes never interleave. The log stays open between
    // records (a first inventory writes hundreds of them); a log that was
    // removed is created anew at the next record, and one renamed away (rotated)
    // within a second. The log is 0600: it holds what the operators audit. No sync.
    static int32_t AppendToLog(const std::string& line) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::string error;
        const int32_t result = Write(line, error);
        TheObserver().Notify(result == 0, std::string_view(error));
        return result;
    }

    static int32_t Write(const std::string& line, std::string& error) {
        const std::string& path = TheLog().PathIn(cvnclient::HostHome());
        const int fd = TheLog().Descriptor(path);
        if (fd < 0) {
            error = path + ": cannot be opened: " + std::strerror(errno);
            return -1;
        }
        ssize_t n;
        do {
            n = write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(line.size()))
            error = path + ": " + (n < 0 ? std::string(std::strerror(errno)) : std::string("a line cut short"));
        // A cut line (a full disk) is ended, so that the next record starts a line of its own.
        if (n > 0 && static_cast<size_t>(n) < line.size() && line[static_cast<size_t>(n) - 1] != '\n') {
            [[maybe_unused]] const ssize_t ended = write(fd, "\n", 1);
        }
        if (n != static_cast<ssize_t>(line.size())) {
            TheLog().Close();  // the next record opens it afresh
            return -1;
        }
        return 0;
    }

    // The open audit log, checked against its path: removed (no link left) at
    // every record, replaced or renamed away at most once a second.
    class OpenLog {
    public:
        // The log's path in `home`, joined again only when the home changed.
        const std::string& PathIn(const std::string& home) {
            if (home != home_ || joined_.empty()) {
                joined_ = cvnclient::JoinPath(home, "audit.log");
                home_ = home;
            }
            return joined_;
        }
        int Descriptor(const std::string& path) {
            if (fd_ >= 0 && path == path_ && Current(path)) return fd_;
            Close();
            // Never through a link: the log of a root run could be pointed at any file.
            fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
            // 0600 whatever the umask, also for a log an older build left wider.
            struct stat st {};
            if (fd_ >= 0 && fstat(fd_, &st) == 0 && (st.st_mode & 0777) != 0600) fchmod(fd_, 0600);
            // A writer killed in the middle of a record leaves its line without an
            // end (the kernel stops a write at a page boundary when the process is
            // killed): this process's first record starts a line of its own.
            char last = '\n';
            if (fd_ >= 0 && st.st_size > 0 && pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') {
                [[maybe_unused]] const ssize_t ended = write(fd_, "\n", 1);
            }
            path_ = path;
            checked_ = Now();
            return fd_;
        }
        void Close() {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }

    private:
        static int64_t Now() {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
            return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        }
        bool Current(const std::string& path) {
            struct stat open {};
            if (fstat(fd_, &open) != 0 || open.st_nlink == 0) return false;
            const int64_t now = Now();
            if (now - checked_ < 1000) return true;
            checked_ = now;
            struct stat named {};
            return lstat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
        }

        int fd_ = -1;
        std::string home_;
        std::string joined_;
        std::string path_;
        int64_t checked_ = 0;
    };
    static OpenLog& TheLog() {
        static OpenLog* log = new OpenLog;  // lives with the process, like the libraries' other state
        return *log;
    }

    std::string& text_;
    bool first_ = true;
};

}  // namespace

extern "C" {

int32_t CorvaneWriteLogW(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                         const char16_t* result, const char16_t* mark) {
    return Line("CorvaneWriteLogW")
        .Number(level)
        .Text(category)
        .Text(objectText)
        .Text(message)
        .Text(result)
        .Text(mark)
        .Append();
}

int32_t CorvaneWrite3x1LogW(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text,
                            int32_t one, const char16_t* oldTime, int32_t zero) {
    return Line("CorvaneWrite3x1LogW")
        .Number(level)
        .Text(category)
        .Text(mark)
        .Text(text)
        .Number(one)
        .Text(oldTime)
        .Number(zero)
        .Append();
}

}  // extern "C"

namespace cvnclient {

void SetAuditObserver(AuditObserver observer, void* context) { TheObserver().Set(observer, context); }

}  // namespace cvnclient
