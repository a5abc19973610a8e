#include "collector/packages/DpkgFileLists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "collector/cache/CacheCodec.h"
#include "collector/cache/Memo.h"
#include "collector/files/InventoryText.h"
#include "collector/packages/PackageOwners.h"

namespace cvncollector::inventory {

namespace {

// The definition itself: sorted, the entries that are no directory of the
// next one are the files, and the common directory is what the directories
// of all files share by whole names.
std::string CommonDirectoryBySorting(std::vector<std::string_view> paths) {
    std::sort(paths.begin(), paths.end());
    // Leaves: entries that are no directory of a later entry.
    std::optional<std::string_view> common;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string_view p = paths[i];
        const bool isDirectory = i + 1 < paths.size() && paths[i + 1].size() > p.size() &&
                                 paths[i + 1].substr(0, p.size()) == p && paths[i + 1][p.size()] == '/';
        if (isDirectory) continue;
        const size_t slash = p.rfind('/');
        const std::string_view parent = p.substr(0, slash == 0 ? 1 : slash);
        if (!common) {
            common = parent;
            continue;
        }
        // Shorten the common directory to a whole-component prefix of `parent`.
        std::string_view c = *common;
        while (
            !(parent.substr(0, c.size()) == c && (parent.size() == c.size() || c == "/" || parent[c.size()] == '/'))) {
            const size_t cut = c.rfind('/');
            c = c.substr(0, cut == 0 ? 1 : cut);
        }
        common = c;
    }
    return common ? std::string(*common) : std::string();
}

std::string_view Parent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash == 0 ? 1 : slash);
}

// A path without "/" at its end and not the root (the list holds no "//"):
// whole names and string prefixes then say the same.
bool Plain(std::string_view path) { return path.size() > 1 && path.back() != '/'; }

// The deepest directory of two plain paths by whole names; `a` itself when it
// is `b` or a directory of `b`.
std::string_view Meet(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i == a.size() && (i == b.size() || b[i] == '/')) return a;
    if (i == b.size() && a[i] == '/') return b;
    const size_t slash = a.rfind('/', i - 1);  // both start with "/": i > 0
    return a.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string CommonDirectory(std::string_view fileList) {
    std::vector<std::string_view> paths;
    bool plain = FindPair(fileList, '/') == std::string_view::npos;
    for (const std::string_view raw : cfgio::Lines(fileList)) {
        const std::string_view path = cfgio::Trim(raw);
        if (path.empty() || path.front() != '/' || path == "/.") continue;
        paths.push_back(path);
        plain = plain && Plain(path);
    }
    if (paths.empty()) return "";
    if (!plain) return CommonDirectoryBySorting(std::move(paths));
    // The same answer without sorting (the lists are thousands of lines). The
    // files are the ends of the tree of names; their common directory is
    // where the tree first branches, seen from a longest path (which is a
    // file): the shortest meet with a path that is not one of its directories.
    // With no such path, the list holds one file: its directory.
    std::string_view longest = paths.front();
    for (const std::string_view p : paths)
        if (p.size() > longest.size()) longest = p;
    std::string_view common = longest;
    bool branches = false;
    for (const std::string_view p : paths) {
        const std::string_view meet = Meet(p, longest);
        if (meet.size() == p.size()) continue;  // a directory of `longest`, or itself
        branches = true;
        if (meet.size() < common.size()) common = meet;
    }
    if (!branches) common = Parent(longest);
    // A directory listed twice counts as a file as well (sorted, the first
    // copy is no directory of the next entry): one above the common directory
    // moves it up to its own directory.
    std::vector<uint32_t> copies(common.size() + 1, 0);
    for (const std::string_view p : paths) {
        if (p.size() <= common.size() && Meet(p, common).size() == p.size()) ++copies[p.size()];
    }
    for (size_t length = 1; length <= common.size(); ++length) {
        if (copies[length] >= 2) {
            common = Parent(common.substr(0, length));
            break;
        }
    }
    return std::string(common);
}

}  // namespace cvncollector::inventory

namespace cvncollector::packages {

std::unordered_map<std::string, Package> InstalledByName(std::string_view status) {
    std::unordered_map<std::string, Package> out;
    inventory::ForEachDpkgStanza(status, [&](inventory::DpkgPackage&& p) {
        if (inventory::HasFiles(p.state)) out[p.name] = Package{p.name, MaintainerName(p.maintainer), p.summary};
    });
    return out;
}

std::string PackageOfListFile(std::string_view fileName) {
    constexpr std::string_view suffix = ".list";
    if (fileName.size() <= suffix.size() || fileName.substr(fileName.size() - suffix.size()) != suffix) return {};
    fileName.remove_suffix(suffix.size());
    return std::string(fileName.substr(0, fileName.find(':')));
}

bool IsIndexedPath(std::string_view path) {
    // Asked of every line of every file list: the second letter picks the
    // directories that can match.
    const auto starts = [&](std::string_view prefix) { return path.substr(0, prefix.size()) == prefix; };
    if (path.size() > 1) {
        switch (path[1]) {
            case 'e':
                if (starts("/etc/")) return true;
                break;
            case 'l':
                if (starts("/lib/systemd/") || starts("/lib/modules/")) return true;
                break;
            case 'u':
                if (starts("/usr/lib/systemd/") || starts("/usr/lib/modules/") || starts("/usr/share/dbus-1/"))
                    return true;
                break;
            default:
                break;
        }
    }
    // "/security/pam_" or "/libnss_" anywhere: looked for at each "_", which
    // few paths hold, rather than at each "/".
    for (size_t at = path.find('_'); at != std::string_view::npos; at = path.find('_', at + 1)) {
        const std::string_view before = path.substr(0, at);
        for (const std::string_view name : {"/security/pam", "/libnss"}) {
            if (before.size() >= name.size() && before.substr(before.size() - name.size()) == name) return true;
        }
    }
    return false;
}

namespace {

// One result per file list, sized by the readers from the count of lists (see
// KeepFactsOfFileLists); this many are kept on a machine of few packages.
constexpr size_t kFewFileLists = 4096;

cache::Memo<FileListFacts>& FileListMemo() {
    static auto* memo = new cache::Memo<FileListFacts>(kFewFileLists);  // outlives every collecting thread
    return *memo;
}

}  // namespace

void KeepFactsOfFileLists(size_t lists) { FileListMemo().HoldAtLeast(lists); }
size_t KeptFactsOfFileListsCapacity() { return FileListMemo().Capacity(); }

namespace {

constexpr size_t kFileListLimit = size_t{64} << 20;

// The whole list, read through the descriptor that told its size: a list is a
// few hundred bytes, read in one call.
bool ReadList(int fd, size_t size, std::string& list) {
    list.resize(std::min(size + 1, kFileListLimit));  // one more: a list that grew meanwhile is read on
    size_t got = 0;
    while (got < list.size()) {
        const ssize_t n = read(fd, list.data() + got, list.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == list.size() && list.size() < kFileListLimit) list.resize(std::min(list.size() * 2, kFileListLimit));
    }
    list.resize(got);
    return true;
}

}  // namespace

std::shared_ptr<const FileListFacts> FactsOfFileList(const cfgio::Fs& fs, const std::string& path) {
    return FileListMemo().Get(fs.At(path), [&](FileListFacts& facts) {
        const int fd = cfgio::OpenRegularFile(fs, path);
        if (fd < 0) {
            // A list this user may not read still tells its time.
            if (const auto st = cfgio::Stat(fs, path); st && S_ISREG(st->st_mode))
                facts.listTime = static_cast<int64_t>(st->st_mtim.tv_sec);
            return;
        }
        struct stat st {};
        std::string list;
        const bool read = fstat(fd, &st) == 0 && ReadList(fd, static_cast<size_t>(st.st_size), list);
        close(fd);
        if (st.st_mode != 0) facts.listTime = static_cast<int64_t>(st.st_mtim.tv_sec);
        if (!read) return;
        for (std::string_view rest = list; !rest.empty();) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (IsIndexedPath(line)) facts.indexed.emplace_back(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        facts.commonDirectory =
            inventory::CommonDirectory(std::string_view(list).substr(0, std::min(list.size(), kSoftwareListLimit)));
    });
}

namespace {

struct Index {
    std::unordered_map<std::string, Package> packages;
    std::unordered_map<std::string, std::string> owners;  // file -> package
};

constexpr const char* kStatus = "/var/lib/dpkg/status";
constexpr const char* kInfo = "/var/lib/dpkg/info";

void EncodeIndex(const std::optional<Index>& index, std::string& out) {
    cache::Writer w(out);
    w.U8(index ? 1 : 0);
    if (!index) return;
    w.Count(index->packages.size());
    for (const auto& [name, p] : index->packages) {
        w.Text(p.name);
        w.Text(p.maintainer);
        w.Text(p.summary);
    }
    w.Count(index->owners.size());
    for (const auto& [path, package] : index->owners) {
        w.Text(path);
        w.Text(package);
    }
}

bool DecodeIndex(std::string_view in, std::optional<Index>& index) {
    cache::Reader r(in);
    uint8_t present = 0;
    if (!r.U8(present) || present > 1) return false;
    if (present == 0) return r.AtEnd();
    Index fresh;
    uint64_t n = 0;
    if (!r.Items(n, 3)) return false;
    fresh.packages.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        Package p;
        if (!r.Text(p.name) || !r.Text(p.maintainer) || !r.Text(p.summary)) return false;
        std::string name = p.name;
        fresh.packages.emplace(std::move(name), std::move(p));
    }
    if (!r.Items(n, 2)) return false;
    fresh.owners.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        std::string path, package;
        if (!r.Text(path) || !r.Text(package)) return false;
        fresh.owners.emplace(std::move(path), std::move(package));
    }
    if (!r.AtEnd()) return false;
    index = std::move(fresh);
    return true;
}

// The index of a machine, kept until the status file or the directory of the
// file lists changes; nullopt when there is no dpkg database.
//
// dpkg writes a file list beside the old one and renames it into place (and
// removes the lists of removed packages), which changes the directory's
// times, and every install or removal rewrites the status file: those two
// stats stand for all the lists. A list edited in place by hand is not seen
// until then; dpkg itself never does that, and watching every list would cost
// a stat per installed package on every check of every source that names owners.
std::shared_ptr<const std::optional<Index>> TheIndex(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<std::optional<Index>>(  // outlives every collecting thread
        4, cache::Persistence<std::optional<Index>>{"package-owners", EncodeIndex, DecodeIndex});
    return memo->Get(fs.root, [&](std::optional<Index>& index) {
        if (cfgio::KindOf(fs, kInfo) == cfgio::Kind::Missing) return;
        Index fresh;
        {
            // The text goes before the lists are read: it is megabytes on a large machine.
            const auto text = cfgio::ReadFile(fs, kStatus, inventory::kDpkgStatusLimit);
            if (!text && cfgio::KindOf(fs, kStatus) == cfgio::Kind::Missing) return;
            if (text) fresh.packages = InstalledByName(*text);
        }
        // dpkg keeps a handful of files per package there (list, md5sums,
        // maintainer scripts...): a bound by the packages, not a constant that
        // a large machine passes, leaving its last packages without files.
        const size_t limit = std::max<size_t>(200000, 64 * fresh.packages.size());
        const std::vector<cfgio::Entry> entries = cfgio::ListDir(fs, kInfo, limit);
        KeepFactsOfFileLists(entries.size());
        // The lists themselves are not inputs (see above).
        cache::Recorder unwatched(cache::Recorder::Mode::Scope);
        for (const auto& entry : entries) {
            const std::string package = PackageOfListFile(entry.name);
            if (package.empty() || fresh.packages.count(package) == 0) continue;
            const auto facts = FactsOfFileList(fs, std::string(kInfo) + "/" + entry.name);
            for (const std::string& path : facts->indexed) fresh.owners.emplace(path, package);
        }
        index = std::move(fresh);
    });
}

}  // namespace

namespace {

// The facts of the list of one package: its first name that is a regular file.
std::shared_ptr<const FileListFacts> FactsOfPackage(const cfgio::Fs& fs, const inventory::DpkgPackage& package) {
    std::shared_ptr<const FileListFacts> facts;
    for (const std::string& name : inventory::ListFileNames(package)) {
        facts = FactsOfFileList(fs, std::string(kInfo) + "/" + name + ".list");
        if (facts->listTime) return facts;
    }
    return nullptr;
}

PackageFiles FilesFrom(const std::shared_ptr<const FileListFacts>& facts) {
    if (facts == nullptr) return PackageFiles{};
    return PackageFiles{facts->listTime, facts->commonDirectory};
}

// The lists of the installed packages, by package, kept while the status file
// and the directory of the lists are unchanged: the rule of the owner index
// (see TheIndex), so that a check of the software list costs two stats, not
// one per package. When they changed, each list's facts are checked where
// they are kept, and only the lists that changed are read.
struct ListsOfInstalled {
    std::shared_ptr<const std::vector<inventory::DpkgPackage>> packages;
    std::vector<std::shared_ptr<const FileListFacts>> facts;  // by package; nullptr: no list
};

std::shared_ptr<const ListsOfInstalled> TheLists(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<ListsOfInstalled>(4);  // outlives every collecting thread
    return memo->Get(fs.root, [&](ListsOfInstalled& kept) {
        kept.packages = inventory::InstalledPackages(fs);
        if (kept.packages == nullptr) return;
        cfgio::Stat(fs, kInfo);  // noted: it stands for every list
        KeepFactsOfFileLists(kept.packages->size());
        cache::Recorder unwatched(cache::Recorder::Mode::Scope);
        kept.facts.reserve(kept.packages->size());
        for (const inventory::DpkgPackage& package : *kept.packages) kept.facts.push_back(FactsOfPackage(fs, package));
    });
}

}  // namespace

PackageFiles DpkgFilesOf(const cfgio::Fs& fs, const inventory::DpkgPackage& package) {
    const auto kept = TheLists(fs);
    if (kept->packages != nullptr) {
        const inventory::DpkgPackage* first = kept->packages->data();
        if (&package >= first && &package < first + kept->packages->size())
            return FilesFrom(kept->facts[static_cast<size_t>(&package - first)]);
    }
    // A package of no kept database (a caller's own copy): its list as it is now.
    return FilesFrom(FactsOfPackage(fs, package));
}

std::optional<Package> DpkgOwnerOf(const cfgio::Fs& fs, std::string_view path) {
    const auto index = TheIndex(fs);
    if (!index->has_value()) return std::nullopt;
    const Index& found = **index;
    const auto owner = found.owners.find(std::string(path));
    if (owner == found.owners.end()) return std::nullopt;
    const auto package = found.packages.find(owner->second);
    if (package == found.packages.end()) return std::nullopt;
    return package->second;
}

}  // namespace cvncollector::packages
