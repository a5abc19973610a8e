/*
 * Reads the rpm database through sqlite and answers for it as a PackageDatabase. Each row holds
 * one binary header, which is parsed, turned into a package with dpkg's naming, and added to a
 * list together with its files and paths. The result is kept per root in a memo, which can also
 * store and reload it as bytes, and the queries are answered from that kept copy. Packages and
 * files share positions and the path index refers to them, so none of the three may be reordered
 * alone.
 */
#include "collector/packages/RpmPackageDatabase.h"

#include <sqlite3.h>

#include <memory>
#include <unordered_map>

#include "collector/cache/CacheCodec.h"
#include "collector/cache/Memo.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/ListedPackages.h"

namespace cvncollector::packages {

namespace {

// These numbers are part of rpm's header format and are compared with what the blob holds, so they
// can't be renumbered.
enum Tag : uint32_t {
    kName = 1000,
    kVersion = 1001,
    kRelease = 1002,
    kEpoch = 1003,
    kSummary = 1004,
    kInstallTime = 1008,
    kSize = 1009,
    kVendor = 1011,
    kPackager = 1015,
    kUrl = 1020,
    kArch = 1022,
    kSourceRpm = 1044,
    kDirIndexes = 1116,
    kBaseNames = 1117,
    kDirNames = 1118,
    kLongSize = 5009,
};
enum Type : uint32_t { kInt32 = 4, kInt64 = 5, kString = 6, kStringArray = 8, kI18nString = 9 };

// Big-endian. The step through unsigned char matters: a plain char of 0x80 could be negative and
// would set all the higher bits. The caller must make sure that 4 bytes are there.
uint32_t Be32(std::string_view s, size_t at) {
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The strings of an entry, each NUL-terminated inside the data.
std::vector<std::string> Strings(std::string_view data, size_t offset, uint32_t count) {
    // No space is reserved by `count`, which comes from the blob. A string without its NUL ends
    // the list, so the result may be shorter than `count`.
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count && offset < data.size(); ++i) {
        const size_t end = data.find('\0', offset);
        if (end == std::string_view::npos) break;
        out.emplace_back(data.substr(offset, end - offset));
        offset = end + 1;
    }
    return out;
}

// `width` is 4 or 8. Numbers that would run past the data are left out, so callers check for an
// empty result.
std::vector<uint64_t> Numbers(std::string_view data, size_t offset, uint32_t count, size_t width) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < count && offset + width <= data.size(); ++i, offset += width)
        out.push_back(width == 4 ? Be32(data, offset)
                                 : static_cast<uint64_t>(Be32(data, offset)) << 32 | Be32(data, offset + 4));
    return out;
}

}  // namespace

// The blob is two 4-byte counts, then 16 bytes per entry, then the data that the entries point
// into. With 2 entries and 100 data bytes, the data starts at 8 + 32 = 40 and the blob needs at
// least 140 bytes.
std::optional<RpmHeader> ParseRpmHeader(std::string_view blob) {
    if (blob.size() < 8) return std::nullopt;
    const uint64_t entries = Be32(blob, 0), length = Be32(blob, 4);
    // The sum is taken in 64 bits, so large counts can't wrap around and pass the test.
    if (entries > blob.size() / 16 || 8 + entries * 16 + length > blob.size()) return std::nullopt;
    const std::string_view data = blob.substr(8 + entries * 16, length);
    RpmHeader h;
    for (uint64_t i = 0; i < entries; ++i) {
        const size_t at = 8 + i * 16;
        const uint32_t tag = Be32(blob, at), type = Be32(blob, at + 4), offset = Be32(blob, at + 8),
                       count = Be32(blob, at + 12);
        if (offset >= data.size()) continue;
        if (type == kString || type == kI18nString || type == kStringArray) {
            // Only an array uses its count; a translated string gives just its first text.
            std::vector<std::string> texts = Strings(data, offset, type == kStringArray ? count : 1);
            if (texts.empty()) continue;
            std::string* one = tag == kName        ? &h.name
                               : tag == kVersion   ? &h.version
                               : tag == kRelease   ? &h.release
                               : tag == kArch      ? &h.arch
                               : tag == kSummary   ? &h.summary
                               : tag == kVendor    ? &h.vendor
                               : tag == kPackager  ? &h.packager
                               : tag == kUrl       ? &h.url
                               : tag == kSourceRpm ? &h.sourceRpm
                                                   : nullptr;
            if (one != nullptr) *one = std::move(texts.front());
            if (tag == kBaseNames) h.baseNames = std::move(texts);
            if (tag == kDirNames) h.dirNames = std::move(texts);
        } else if (type == kInt32 || type == kInt64) {
            const std::vector<uint64_t> n = Numbers(data, offset, count, type == kInt32 ? 4 : 8);
            if (n.empty()) continue;
            if (tag == kEpoch) h.epoch = static_cast<uint32_t>(n[0]);
            if (tag == kInstallTime) h.installTime = static_cast<uint32_t>(n[0]);
            // The 64-bit size wins whichever entry comes first: this one only fills a gap, the
            // next line overwrites.
            if (tag == kSize && !h.size) h.size = n[0];
            if (tag == kLongSize) h.size = n[0];
            if (tag == kDirIndexes) h.dirIndexes.assign(n.begin(), n.end());
        }
    }
    if (h.name.empty() || h.version.empty()) return std::nullopt;
    return h;
}

InstalledPackage RpmInstalledPackage(const RpmHeader& h) {
    InstalledPackage p;
    p.name = h.name;
    // As dpkg names architectures, so that the records name foreign ones alike.
    p.arch = h.arch == "noarch" ? "all" : h.arch == "x86_64" ? "amd64" : h.arch == "aarch64" ? "arm64" : h.arch;
    // Epoch 1, version "5.1.8" and release "2.fc35" give "1:5.1.8-2.fc35". An epoch of 0 is left
    // out, as if it were absent.
    p.version = (h.epoch && *h.epoch != 0 ? std::to_string(*h.epoch) + ":" : "") + h.version +
                (h.release.empty() ? "" : "-" + h.release);
    p.state = "installed";
    p.maintainer = h.vendor.empty() ? h.packager : h.vendor;
    p.summary = h.summary;
    p.homepage = h.url;
    // "bash-5.1.8-2.fc35.src.rpm": the name before the version and release.
    std::string source = h.sourceRpm;
    // Cutting from the right keeps dashes in the name: first "bash-5.1.8", then "bash". With fewer
    // than two dashes the result is "", which reads as "same as the name".
    for (int cut = 0; cut < 2; ++cut) {
        const size_t dash = source.rfind('-');
        source = dash == std::string::npos ? std::string() : source.substr(0, dash);
    }
    if (source != h.name) p.source = source;
    // Rounded up, so 1025 bytes count as 2 KiB and only an empty package as 0.
    if (h.size) p.installedSizeKiB = (*h.size + 1023) / 1024;
    return p;
}

namespace {

constexpr std::string_view kDatabasePaths[] = {"/var/lib/rpm/rpmdb.sqlite", "/usr/lib/sysimage/rpm/rpmdb.sqlite"};

// Derived from ListedPackages so that PackagesOf() and FilesAt() work on it unchanged.
struct Database : ListedPackages {
    std::unordered_map<std::string, size_t> ownerOfPath;  // path -> package
};
using MaybeDatabase = std::optional<Database>;

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The longest common beginning of the directories that hold the package's files. "/usr/bin/" and
// "/usr/share/" share "/usr/", returned as "/usr"; the root stays "/", and a package without files
// gives "".
std::string CommonDirectory(const RpmHeader& h) {
    std::string common;
    bool first = true;
    for (uint32_t index : h.dirIndexes) {
        if (index >= h.dirNames.size()) continue;
        std::string dir = h.dirNames[index];
        if (first) {
            common = dir;
            first = false;
            continue;
        }
        size_t n = 0;
        while (n < common.size() && n < dir.size() && common[n] == dir[n]) ++n;
        common.resize(n);
    }
    // Back to a whole directory ("/usr/share/do" -> "/usr/share/").
    const size_t slash = common.rfind('/');
    // The comparison goes by characters and may stop inside a name, so the rest after the last
    // slash is dropped.
    common.resize(slash == std::string::npos ? 0 : slash + 1);
    if (common.size() > 1) common.pop_back();
    return common;
}

void ReadDatabase(const cfgio::Fs& fs, MaybeDatabase& out) {
    std::string_view found;
    for (std::string_view path : kDatabasePaths)
        if (cfgio::IsFile(fs, path)) {
            found = path;
            break;
        }
    if (found.empty()) return;
    // sqlite reads the file itself: these stats are what tells the cache that it changed.
    cfgio::Stat(fs, found);
    // In write-ahead mode sqlite puts changes into this file first, while the main file may look
    // unchanged.
    cfgio::Stat(fs, std::string(found) + "-wal");
    const std::string file = fs.At(found);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite usually hands out a handle even when opening fails, and it must be closed too;
        // closing a null one does nothing.
        sqlite3_close(raw);
        return;
    }
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    // Waits up to 2 seconds for a lock, such as one held by a running rpm, before a step fails as
    // busy.
    sqlite3_busy_timeout(db.get(), 2000);
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT blob FROM Packages ORDER BY hnum;", -1, &rawStmt, nullptr) != SQLITE_OK)
        return;
    // Declared after `db` and so destroyed before it: sqlite3_close refuses a connection that
    // still has an open statement.
    std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt(rawStmt);
    Database d;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(stmt.get(), 0);
        const int size = sqlite3_column_bytes(stmt.get(), 0);
        if (blob == nullptr || size <= 0) continue;
        // sqlite's memory holds only until the next step; the parsed header has its own copies of
        // the texts.
        const auto header = ParseRpmHeader(std::string_view(static_cast<const char*>(blob), size));
        if (!header) continue;
        // gpg-pubkey entries are keys, not software.
        if (header->name == "gpg-pubkey") continue;
        const size_t index = d.packages.size();
        d.packages.push_back(RpmInstalledPackage(*header));
        PackageFiles files;
        if (header->installTime) files.listTime = *header->installTime;
        files.commonDirectory = CommonDirectory(*header);
        d.files.push_back(std::move(files));
        // File i is baseNames[i] in the directory dirNames[dirIndexes[i]]: "bash" with index 1 and
        // "/usr/bin/" at place 1 is "/usr/bin/bash". A path listed by several packages stays with
        // the first, since emplace doesn't overwrite.
        for (size_t i = 0; i < header->baseNames.size() && i < header->dirIndexes.size(); ++i)
            if (header->dirIndexes[i] < header->dirNames.size())
                d.ownerOfPath.emplace(header->dirNames[header->dirIndexes[i]] + header->baseNames[i], index);
    }
    // A loop ended by an error has read only part of the packages. `out` is then left untouched
    // rather than given a shortened list.
    if (rc != SQLITE_DONE) return;
    out = std::move(d);
}

// The order of the fields is the format: Decode() must read the same ones in the same order.
// multiArch is not written, as RpmInstalledPackage() never sets it.
void Encode(const MaybeDatabase& d, std::string& out) {
    cache::Writer w(out);
    w.U8(d ? 1 : 0);
    if (!d) return;
    w.Count(d->packages.size());
    for (size_t i = 0; i < d->packages.size(); ++i) {
        const InstalledPackage& p = d->packages[i];
        for (const std::string* text : {&p.name, &p.arch, &p.version, &p.state, &p.maintainer, &p.summary, &p.homepage,
                                        &p.source, &d->files[i].commonDirectory})
            w.Text(*text);
        w.OptionalU64(p.installedSizeKiB);
        const auto& t = d->files[i].listTime;
        // The signed time goes through uint64_t and is cast back in Decode(), which also preserves
        // a time before 1970.
        w.OptionalU64(t ? std::optional<uint64_t>(static_cast<uint64_t>(*t)) : std::nullopt);
    }
    w.Count(d->ownerOfPath.size());
    for (const auto& [path, index] : d->ownerOfPath) {
        w.Text(path);
        w.U64(index);
    }
}

// Returns false for bytes that don't fit the format, and sets `out` only once everything has been
// read. A stored "no database" is a valid result and leaves `out` as it came.
bool Decode(std::string_view in, MaybeDatabase& out) {
    cache::Reader r(in);
    uint8_t present = 0;
    if (!r.U8(present) || present > 1) return false;
    if (present == 0) return r.AtEnd();
    Database d;
    uint64_t n = 0;
    if (!r.Items(n, 11)) return false;
    d.packages.resize(n);
    d.files.resize(n);
    for (size_t i = 0; i < n; ++i) {
        InstalledPackage& p = d.packages[i];
        for (std::string* text : {&p.name, &p.arch, &p.version, &p.state, &p.maintainer, &p.summary, &p.homepage,
                                  &p.source, &d.files[i].commonDirectory})
            if (!r.Text(*text)) return false;
        std::optional<uint64_t> time;
        if (!r.OptionalU64(p.installedSizeKiB) || !r.OptionalU64(time)) return false;
        if (time) d.files[i].listTime = static_cast<int64_t>(*time);
    }
    uint64_t paths = 0;
    if (!r.Items(paths, 9)) return false;
    d.ownerOfPath.reserve(paths);
    for (uint64_t k = 0; k < paths; ++k) {
        std::string path;
        uint64_t index = 0;
        // OwnerOf() uses the index without a check, so one beyond the packages must be refused
        // here.
        if (!r.Text(path) || !r.U64(index) || index >= n) return false;
        d.ownerOfPath.emplace(std::move(path), static_cast<size_t>(index));
    }
    if (!r.AtEnd()) return false;
    out = std::move(d);
    return true;
}

// The queries below all come through here, so they share one kept list per root; ReadDatabase()
// fills it when the memo has none to give.
std::shared_ptr<const MaybeDatabase> Read(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<MaybeDatabase>(  // outlives every collecting thread
        4, cache::Persistence<MaybeDatabase>{"rpm-database", Encode, Decode});
    return memo->Get(fs.root, [&](MaybeDatabase& d) { ReadDatabase(fs, d); });
}

class Rpm final : public PackageDatabase {
public:
    std::string_view Name() const override { return "rpm"; }
    std::shared_ptr<const std::vector<InstalledPackage>> Installed(const cfgio::Fs& fs) const override {
        return PackagesOf(Read(fs));
    }
    PackageFiles FilesOf(const cfgio::Fs& fs, const InstalledPackage& package) const override {
        // FilesAt() goes by the address of `package`, not its name: a copy, or an element of a
        // list since replaced, gives empty facts.
        return FilesAt(Read(fs), package);
    }
    std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) const override {
        const auto kept = Read(fs);
        if (!kept->has_value()) return std::nullopt;
        const Database& d = kept->value();
        // An exact match on the path as rpm lists it; the other name under a merged /usr is tried
        // by the caller in PackageOwners.cpp.
        const auto found = d.ownerOfPath.find(std::string(path));
        if (found == d.ownerOfPath.end()) return std::nullopt;
        const InstalledPackage& p = d.packages[found->second];
        return Package{p.name, inventory::SplitMaintainer(p.maintainer).name, p.summary};
    }
};

}  // namespace

const PackageDatabase& RpmPackageDatabase() {
    static const Rpm* rpm = new Rpm;  // outlives every collecting thread
    return *rpm;
}

}  // namespace cvncollector::packages
