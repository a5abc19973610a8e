/*
 * Reads files, directories and links below a root, and takes apart the text found in them. A
 * lookup joins the root to the inspected path, makes the system call and notes both paths with the
 * outcome, failures included, before it answers. Content goes through OpenRegular and then
 * ReadOpened or ReadAt; ReadOpened notes nothing itself, so its descriptor should come from
 * OpenRegularFile. The text helpers touch no file, and those returning string_view point into the
 * caller's text, which must outlive the result. The passwd and program lookups at the end join
 * both halves. The only state shared between calls is constant tables built on first use.
 */
#include "collector/files/ConfigFileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "collector/cache/Fingerprint.h"

namespace cvncollector::cfgio {

// With an empty root, At() gives each path back unchanged. The object is allocated once and not
// destroyed, so the reference stays valid even while other statics are torn down at exit.
const Fs& ThisMachine() {
    static const Fs* machine = new Fs{""};
    return *machine;
}

namespace {

// Opens a regular file without blocking on a FIFO or device that stands in its place.
int OpenRegular(std::string_view inspected, const std::string& path, struct stat& st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        cache::NoteUnopened(inspected, path);
        return -1;
    }
    // Asking the descriptor rather than the path ties the type, the size and the noted state to
    // the very file that was opened, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        cache::NoteUnopened(inspected, path);
        close(fd);
        return -1;
    }
    // Noted before the type check, so that a path refused for being a directory or a FIFO is on
    // record as well.
    cache::NoteOpened(inspected, path, fd, st);
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Collects the range in steps of at most 16384 bytes, each placed by what `out` already holds:
// 20000 bytes take a read of 16384 and one of 3616 when neither comes back short. pread leaves the
// descriptor's own position alone. Reaching the end of the file early is a success with fewer
// bytes.
bool ReadAt(int fd, uint64_t offset, size_t length, std::string& out) {
    out.clear();
    char buffer[16384];
    while (out.size() < length) {
        const size_t want = std::min(sizeof buffer, length - out.size());
        const ssize_t n = pread(fd, buffer, want, static_cast<off_t>(offset + out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int OpenRegularFile(const Fs& fs, std::string_view path) {
    struct stat st {};
    return OpenRegular(path, fs.At(path), st);
}

// The spare byte saves a system call: for a told size of 100 the room is 101, a read returning 100
// leaves one byte unfilled, and the loop ends there. Had the file grown to 150, the first read
// would fill all 101, the room would double to 202 and reading would go on until a read returns 0.
// On false, `out` still has its padded size and must be discarded.
bool ReadOpened(int fd, size_t told, size_t limit, std::string& out) {
    constexpr size_t kFirstRoom = 16384;
    out.assign(std::min(limit, told > 0 ? told + 1 : kFirstRoom), '\0');
    size_t got = 0;
    while (got < limit) {
        // Here got equals the room and is below the limit, so the new room is larger than got and
        // the next read never asks for 0 bytes, which would look like the end of the file.
        if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
        const ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // A read short of the byte more ends at the size told: the end, without a read that finds it.
        if (told > 0 && got == told && got < out.size()) break;
    }
    // Cuts off the zero bytes that were only room for reading.
    out.resize(got);
    return true;
}

std::optional<std::string> ReadFile(const Fs& fs, std::string_view path, size_t limit) {
    struct stat st {};
    const int fd = OpenRegular(path, fs.At(path), st);
    if (fd < 0) return std::nullopt;
    std::string out;
    // The size comes from the fstat in OpenRegular. A negative one is raised to 0, as the cast
    // would turn it into a huge size; 0 then means "not told".
    const bool ok = ReadOpened(fd, static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit, out);
    close(fd);
    if (!ok) return std::nullopt;
    return out;
}

// An offset at or past the end gives an empty string, not nullopt; nullopt means that the file
// could not be opened or read.
std::optional<std::string> ReadRange(const Fs& fs, std::string_view path, uint64_t offset, size_t length) {
    struct stat st {};
    const int fd = OpenRegular(path, fs.At(path), st);
    if (fd < 0) return std::nullopt;
    std::string out;
    const bool ok = ReadAt(fd, offset, length, out);
    close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<struct stat> Stat(const Fs& fs, std::string_view path) {
    struct stat st {};
    const std::string full = fs.At(path);
    const int rc = stat(full.c_str(), &st);
    // Noted before the result is looked at, since the absence of a file is also something an
    // answer depends on. errno has a meaning here only when rc is not 0.
    cache::NoteStat(path, full, true, cache::Look::Identity, rc, st, errno);
    if (rc != 0) return std::nullopt;
    return st;
}

std::optional<uint64_t> FileSize(const Fs& fs, std::string_view path) {
    const auto st = Stat(fs, path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st->st_size);
}

namespace {

// Link can come out only for a mode taken with lstat, as stat reports what the link leads to.
Kind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Directory;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Other;
}

}  // namespace

// The limit cuts in the order the directory gives its entries, before the sort. A larger directory
// thus yields some `limit` entries in sorted order, not the first ones by name.
std::vector<Entry> ListDir(const Fs& fs, std::string_view dir, size_t limit) {
    std::vector<Entry> out;
    const std::string full = fs.At(dir);
    DIR* d = opendir(full.c_str());
    if (d == nullptr) {
        cache::NoteUnopened(dir, full);
        return out;
    }
    // The state is taken before the entries are read, so a change during the walk leaves the note
    // with the older state and not with one newer than the listing. The extra fstat is spared when
    // nothing is recorded.
    if (cache::Recording()) {
        // Entries come and go with the directory's own times.
        struct stat st {};
        if (fstat(dirfd(d), &st) == 0) cache::NoteOpened(dir, full, dirfd(d), st);
        else cache::NoteUnopened(dir, full);
    }
    while (out.size() < limit) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr) break;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Kind kind = Kind::Other;
        // The type in the directory entry spares an lstat for each name. Sockets, devices and
        // FIFOs keep the Other set above.
        switch (e->d_type) {
            case DT_REG:
                kind = Kind::File;
                break;
            case DT_DIR:
                kind = Kind::Directory;
                break;
            case DT_LNK:
                kind = Kind::Link;
                break;
            // Some file systems do not tell the type. lstat keeps a link a Link, as DT_LNK does;
            // an entry that vanished since readdir is still listed, as Missing.
            case DT_UNKNOWN: {
                struct stat st {};
                const std::string child = full + "/" + std::string(name);
                kind = lstat(child.c_str(), &st) == 0 ? KindOfMode(st.st_mode) : Kind::Missing;
                break;
            }
            default:
                break;
        }
        // The name is copied because the next readdir or the closedir may overwrite or free the
        // entry it points into.
        out.push_back(Entry{std::string(name), kind});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// A failure of any sort counts as Missing, a denied search permission as much as an absent path. A
// dangling link is a Link without `follow`.
Kind KindOf(const Fs& fs, std::string_view path, bool follow) {
    struct stat st {};
    const std::string full = fs.At(path);
    const int rc = follow ? stat(full.c_str(), &st) : lstat(full.c_str(), &st);
    cache::NoteStat(path, full, follow, cache::Look::Kind, rc, st, errno);
    return rc == 0 ? KindOfMode(st.st_mode) : Kind::Missing;
}

// Links are followed by default, so a link to a regular file passes as one.
bool IsFile(const Fs& fs, std::string_view path) { return KindOf(fs, path) == Kind::File; }
bool IsDirectory(const Fs& fs, std::string_view path) { return KindOf(fs, path) == Kind::Directory; }

std::optional<std::string> ReadLink(const Fs& fs, std::string_view path) {
    char buffer[4096];
    const std::string full = fs.At(path);
    if (cache::Recording()) {
        // A link is replaced, never rewritten: its own identity stands for its target text.
        struct stat st {};
        const int rc = lstat(full.c_str(), &st);
        cache::NoteStat(path, full, false, cache::Look::Identity, rc, st, errno);
    }
    const ssize_t n = readlink(full.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target silently and adds no terminating zero. A full buffer may
    // therefore hold only part of the target and is refused rather than returned.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

bool ForEachLink(const Fs& fs, std::string_view dir,
                 const std::function<bool(std::string_view name, const std::string* target, int error)>& visit) {
    const std::string full = fs.At(dir);
    DIR* d = opendir(full.c_str());
    if (d == nullptr) {
        cache::NoteUnopened(dir, full);
        return false;
    }
    // This descriptor belongs to `d` and is closed by closedir; it must not be closed on its own.
    const int dfd = dirfd(d);
    const bool recording = cache::Recording();
    if (recording) {
        struct stat st {};
        if (fstat(dfd, &st) == 0) cache::NoteOpened(dir, full, dfd, st);
        else cache::NoteUnopened(dir, full);
    }
    char buffer[4096];
    std::string target;
    while (const dirent* e = readdir(d)) {
        const std::string_view name(e->d_name);
        // Entries of unknown type are let through without a check: for one that is not a link,
        // readlinkat fails with EINVAL and `visit` gets nullptr with that error.
        if (name == "." || name == ".." || (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)) continue;
        if (recording) {
            // As ReadLink: the link's own identity stands for its target text.
            struct stat st {};
            const std::string child = full + "/" + std::string(name);
            const int rc = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
            cache::NoteStat(std::string(dir) + "/" + std::string(name), child, false, cache::Look::Identity, rc, st,
                            errno);
        }
        const ssize_t n = readlinkat(dfd, e->d_name, buffer, sizeof buffer);
        // Kept at once, before later calls can change errno.
        const int error = n < 0 ? errno : 0;
        bool more = true;
        if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
            more = visit(name, nullptr, n < 0 ? error : ENAMETOOLONG);
        } else {
            // One string is reused for all links, and `name` points into the directory entry. Both
            // are valid only during the call, so a visitor has to copy what it keeps.
            target.assign(buffer, static_cast<size_t>(n));
            more = visit(name, &target, 0);
        }
        if (!more) break;
    }
    closedir(d);
    // Also true when the visitor stopped the walk early; false is kept for a directory that did
    // not open.
    return true;
}

std::optional<int64_t> ModifiedTime(const Fs& fs, std::string_view path) {
    const auto st = Stat(fs, path);
    if (!st) return std::nullopt;
    return static_cast<int64_t>(st->st_mtim.tv_sec);
}

// The set of blanks is fixed, so the result does not depend on the locale as isspace would.
std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// A final newline adds no empty line, while empty lines in between are kept: "a\r\n\nb\n" gives
// "a", "" and "b". One '\r' before the newline is dropped.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Only spaces and tabs separate words; a newline stays part of its word, so the text should be a
// single line.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        // After trailing blanks both loops stop at the end with nothing between them, and no empty
        // word is added.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Trailing slashes are ignored, so "/usr/lib/" gives "lib". "/" itself gives an empty string.
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Cuts at the last slash as it stands, so "/usr/lib/" gives "/usr/lib", unlike BaseName, which
// drops the slash first. "/etc" gives "/" and a bare name gives ".".
std::string DirName(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Works on the text alone and looks up no links on the way. For a link "/usr/lib/a.so" with the
// target "../lib64/a.so.1", the joined path is "/usr/lib/../lib64/a.so.1"; ".." drops "lib", which
// leaves "/usr/lib64/a.so.1". The parts are views into `joined`, which has to stay unchanged until
// the result is built.
std::string ResolveLinkTarget(std::string_view linkPath, std::string_view target) {
    std::string joined = (!target.empty() && target.front() == '/') ? std::string(target)
                                                                    : DirName(linkPath) + "/" + std::string(target);
    std::vector<std::string_view> parts;
    std::string_view rest(joined);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") {
            // ".." at the top stays at the top, as it does in the file system.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out.empty() ? "/" : out;
}

std::vector<UserHome> ParsePasswdHomes(std::string_view passwd) {
    std::vector<UserHome> out;
    for (const auto line : Lines(passwd)) {
        // Besides comments this skips lines starting with '+' or '-', which in passwd files are
        // NIS compatibility entries and not accounts.
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        std::vector<std::string_view> fields;
        size_t start = 0;
        // Splits at colons and keeps empty fields, so positions hold: name 0, uid 2, home 5. A
        // line without the last field, the shell, still passes the check for six.
        while (fields.size() < 7) {
            const size_t colon = line.find(':', start);
            fields.push_back(
                line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (fields.size() < 6 || fields[0].empty()) continue;
        long uid = -1;
        const auto uidText = fields[2];
        if (std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid).ec != std::errc() ||
            uidText.empty()) {
            continue;
        }
        // The upper bound leaves out accounts such as the usual "nobody" with uid 65534.
        if (uid != 0 && (uid < 1000 || uid > 59999)) continue;
        const std::string_view home = fields[5];
        if (home.empty() || home.front() != '/' || home == "/" || home == "/nonexistent") continue;
        out.push_back(UserHome{std::string(fields[0]), std::string(home)});
    }
    return out;
}

std::optional<std::vector<UserHome>> UserHomes(const Fs& fs) {
    const auto passwd = ReadFile(fs, "/etc/passwd", 8u << 20);
    if (!passwd) return std::nullopt;
    std::vector<UserHome> out;
    for (auto& user : ParsePasswdHomes(*passwd)) {
        // Accounts sharing a home, such as a second one with uid 0 and /root, count once under the
        // first name in the file, so settings in that home are not gathered twice. The comparison
        // is by text.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const UserHome& u) { return u.home == user.home; });
        if (!seen && IsDirectory(fs, user.home)) out.push_back(std::move(user));
    }
    return out;
}

// The multiarch name is a macro because it is joined to the string literals below at compile time;
// it follows the architecture this code is built for, not the inspected system.
const std::vector<std::string>& LibraryDirs() {
#if defined(__x86_64__)
#define CVN_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define CVN_MULTIARCH "aarch64-linux-gnu"
#elif defined(__i386__)
#define CVN_MULTIARCH "i386-linux-gnu"
#elif defined(__arm__)
#define CVN_MULTIARCH "arm-linux-gnueabihf"
#elif defined(__riscv)
#define CVN_MULTIARCH "riscv64-linux-gnu"
#else
#define CVN_MULTIARCH "unknown-linux-gnu"
#endif
    static const std::vector<std::string>* dirs = new std::vector<std::string>{
        "/lib/" CVN_MULTIARCH, "/usr/lib/" CVN_MULTIARCH, "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
#undef CVN_MULTIARCH
    return *dirs;
}

// The order of `dirs` decides between several matches. Each candidate tried is noted through
// KindOf, also the ones not found, as a file appearing in an earlier directory would change the
// answer. The path returned is without the root.
std::string FindFile(const Fs& fs, const std::vector<std::string>& dirs, std::string_view name) {
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/" + std::string(name);
        if (IsFile(fs, candidate)) return candidate;
    }
    return {};
}

std::string ResolveProgram(const Fs& fs, std::string_view program) {
    // Any slash counts as a path, so a relative "bin/tool" also comes back unchanged. PATH is not
    // consulted for bare names.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::string(program);
    static const std::vector<std::string> binDirs{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                  "/usr/bin",        "/sbin",          "/bin"};
    std::string found = FindFile(fs, binDirs, program);
    return found.empty() ? std::string(program) : found;
}

namespace {

// Splits the first words of a command with the quoting of the shell and of
// unit and desktop files (double and single quotes, backslash escapes).
std::vector<std::string> CommandWords(std::string_view command, size_t maxWords) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size() && words.size() < maxWords) {
        while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
        if (i >= command.size()) break;
        std::string word;
        char quote = 0;
        // Quotes are removed but do not end a word, so a"b c"d becomes the one word ab cd. An
        // unclosed quote runs to the end of the command, and a pair of quotes with nothing inside
        // gives an empty word.
        while (i < command.size()) {
            const char c = command[i];
            if (quote == 0 && (c == ' ' || c == '\t')) break;
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < command.size()) {
                word.push_back(command[++i]);
            } else {
                word.push_back(c);
            }
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The part before the first '=' must be letters, digits or '_': LANG=C is an assignment, while
// --mode=fast and =x are not.
bool IsAssignment(std::string_view word) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

// For "env -i LANG=C /usr/bin/tool -v" this passes over env, then -i, then LANG=C, and returns
// "/usr/bin/tool". Only the first 64 words are split, which bounds the work on a long command. The
// result is empty when no word is left.
std::string CommandProgram(std::string_view command) {
    const auto words = CommandWords(command, 64);
    size_t i = 0;
    if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env" || words[i] == "/bin/env")) {
        ++i;
        while (i < words.size() && !words[i].empty() && words[i].front() == '-') ++i;
    }
    while (i < words.size() && IsAssignment(words[i])) ++i;
    return i < words.size() ? words[i] : std::string();
}

}  // namespace cvncollector::cfgio
