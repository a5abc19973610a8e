// The files of the cache directory (StoredResults.h): one per memo, holding its
// results with their fingerprints.
//
//   "CVNCOLC\n"  u32 format  u32 crc32 of the rest
//   text build (the collector binary that wrote it)
//   count results, each: text key, count inputs (text path, u8 follow, u8 look,
//     u32 error, u64 dev ino size, u32 mode, i64 mtime s/ns, ctime s/ns), text value
//
// Records are kept as their bytes, so a file is only trusted by the very
// binary that wrote it: the build text names that file with its size and times.
// The directory and its files belong to the process's user and are not
// writable by others (mode 0700 and 0600); anything else is not read.
#include "collector/cache/StoredResults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "collector/cache/CacheCodec.h"

namespace cvncollector::cache {

namespace {

constexpr char kMagic[8] = {'C', 'V', 'N', 'C', 'O', 'L', 'C', '\n'};
constexpr uint32_t kFormat = 1;
constexpr size_t kHeader = sizeof kMagic + 4 + 4;
constexpr size_t kLeastInput = 2 + 1 + 1 + 4 + 3 * 8 + 4 + 4 * 8;  // the bytes of an input with a one-letter path

// The checksum of the bytes before `bytes` carried on over them.
uLong CrcOn(uLong crc, std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), size_t{1} << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
        bytes.remove_prefix(n);
    }
    return crc;
}

uint32_t Crc(std::string_view bytes) { return static_cast<uint32_t>(CrcOn(crc32(0L, Z_NULL, 0), bytes)); }

// A file's content as far as its identity tells (not its ctime, which a hard
// link or a change of owner moves too).
std::string IdentityText(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The binary holding this code, as a text; "" when it cannot be told (then
// nothing is kept: a file could not be told from one of another build).
const std::string& BuildText() {
    static const std::string* text = [] {
        std::string out;
        Dl_info info{};
        struct stat st {};
        if (dladdr(reinterpret_cast<void*>(&Crc), &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != 0 &&
            stat(info.dli_fname, &st) == 0) {
            out = std::string(info.dli_fname) + "\n" + IdentityText(st);
        }
        return new std::string(std::move(out));
    }();
    return *text;
}

// The directory is the user's own and no one else may write into it.
bool Private(const struct stat& st, bool directory) {
    return (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadAll(int fd, size_t size, std::string& out) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void PutState(Writer& w, const Observation& o) {
    w.Text(o.path);
    w.U8(o.follow ? 1 : 0);
    w.U8(static_cast<uint8_t>(o.look));
    w.U32(static_cast<uint32_t>(o.state.error));
    w.U64(o.state.dev);
    w.U64(o.state.ino);
    w.U64(o.state.size);
    w.U32(o.state.mode);
    w.I64(o.state.mtimeSec);
    w.I64(o.state.mtimeNsec);
    w.I64(o.state.ctimeSec);
    w.I64(o.state.ctimeNsec);
}

bool GetState(Reader& r, Observation& o) {
    uint8_t follow = 0, look = 0;
    uint32_t error = 0;
    if (!r.Text(o.path) || o.path.empty() || !r.U8(follow) || follow > 1 || !r.U8(look) ||
        look > static_cast<uint8_t>(Look::Identity) || !r.U32(error) || error > 0xffff || !r.U64(o.state.dev) ||
        !r.U64(o.state.ino) || !r.U64(o.state.size) || !r.U32(o.state.mode) || !r.I64(o.state.mtimeSec) ||
        !r.I64(o.state.mtimeNsec) || !r.I64(o.state.ctimeSec) || !r.I64(o.state.ctimeNsec))
        return false;
    o.follow = follow == 1;
    o.look = static_cast<Look>(look);
    o.state.error = static_cast<int>(error);
    return true;
}

bool Parse(std::string_view body, std::vector<StoredResult>& out) {
    Reader r(body);
    std::string_view build;
    uint64_t results = 0;
    if (!r.Text(build) || build != BuildText() || !r.Items(results, 3)) return false;
    for (uint64_t i = 0; i < results; ++i) {
        StoredResult result;
        uint64_t inputs = 0;
        if (!r.Text(result.key) || !r.Items(inputs, kLeastInput)) return false;
        std::vector<Observation> observations(static_cast<size_t>(inputs));
        for (Observation& o : observations)
            if (!GetState(r, o)) return false;
        if (!r.Text(result.value)) return false;
        result.inputs = Fingerprint::Of(std::move(observations));
        out.push_back(std::move(result));
    }
    return r.AtEnd();
}

std::string FilePath(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name) + ".bin"; }

}  // namespace

std::string CacheDirectory() {
    const char* home = std::getenv("CVN_HOST_HOME");
    if (home == nullptr || *home == 0) return "";
    std::string dir = home;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/collector-cache";
}

std::vector<StoredResult> LoadStored(std::string_view name) {
    const std::string dir = CacheDirectory();
    if (dir.empty() || BuildText().empty()) return {};
    const int fd = open(FilePath(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string bytes;
    struct stat st {};
    const bool read = fstat(fd, &st) == 0 && Private(st, false) && st.st_size >= static_cast<off_t>(kHeader) &&
                      static_cast<uint64_t>(st.st_size) <= kStoredFileLimit &&
                      ReadAll(fd, static_cast<size_t>(st.st_size), bytes);
    close(fd);
    if (!read) return {};
    Reader header(std::string_view(bytes).substr(sizeof kMagic, 8));
    uint32_t format = 0, crc = 0;
    if (bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0 || !header.U32(format) || format != kFormat ||
        !header.U32(crc))
        return {};
    const std::string_view body = std::string_view(bytes).substr(kHeader);
    std::vector<StoredResult> out;
    if (Crc(body) != crc || !Parse(body, out)) return {};
    return out;
}

void SaveStored(std::string_view name, const std::vector<StoredResult>& results) {
    const std::string dir = CacheDirectory();
    if (dir.empty() || BuildText().empty()) return;
    const std::string path = FilePath(dir, name);
    // The file is written from its pieces: a value is tens of megabytes on a
    // large machine, and is neither copied into an image of the file nor
    // grown into one step by step. Each entry is its head (key, inputs, the
    // value's length) and then the value itself.
    std::vector<std::string> heads;
    std::vector<std::string_view> values;
    size_t entries = 0;
    for (const StoredResult& result : results) {
        const auto inputs = result.inputs->AllInputs();
        if (!result.inputs->Cacheable() || !inputs) continue;
        std::string head;
        Writer e(head);
        e.Text(result.key);
        e.Count(inputs->size());
        for (const Observation& o : *inputs) PutState(e, o);
        e.Count(result.value.size());
        entries += head.size() + result.value.size();
        heads.push_back(std::move(head));
        values.push_back(result.value);
        if (entries > kStoredFileLimit) break;
    }
    std::string start;
    Writer w(start);
    w.Text(BuildText());
    w.Count(heads.size());
    if (heads.empty() || entries + start.size() + kHeader > kStoredFileLimit) {
        unlink(path.c_str());
        return;
    }
    uLong crc = CrcOn(crc32(0L, Z_NULL, 0), start);
    for (size_t i = 0; i < heads.size(); ++i) crc = CrcOn(CrcOn(crc, heads[i]), values[i]);
    std::string header(kMagic, sizeof kMagic);
    Writer h(header);
    h.U32(kFormat);
    h.U32(static_cast<uint32_t>(crc));

    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !Private(st, true)) return;
    static std::atomic<uint64_t> serial{0};
    const std::string temp = path + "." + std::to_string(getpid()) + "." + std::to_string(serial++) + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A file cut by a crash fails its checksum and is written anew: no sync is needed.
    bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, header + start);
    for (size_t i = 0; written && i < heads.size(); ++i) written = WriteAll(fd, heads[i]) && WriteAll(fd, values[i]);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

std::string StoredKeySuffix() {
    std::string suffix = "\nzone ";
    const char* tz = std::getenv("TZ");
    std::string file;
    if (tz == nullptr) {
        file = "/etc/localtime";
    } else {
        std::string_view name(tz);
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        if (!name.empty() && name.find("..") == std::string_view::npos) {
            if (name.front() == '/') {
                file = name;
            } else {
                const char* dir = std::getenv("TZDIR");
                file = std::string(dir != nullptr && *dir != 0 ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
            }
        }
    }
    struct stat st {};
    if (!file.empty() && stat(file.c_str(), &st) == 0) suffix += file + " " + IdentityText(st);
    else suffix += "none";
    return suffix;
}

}  // namespace cvncollector::cache
