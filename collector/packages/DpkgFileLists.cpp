#include "collector/packages/DpkgFileLists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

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

namespace {

// A package of the status file (its last stanza of that name), numbered once
// it owns an indexed path.
struct Candidate {
    const inventory::DpkgPackage* stanza = nullptr;
    uint32_t number = UINT32_MAX;
};
constexpr uint32_t kUnnumbered = UINT32_MAX;

// What the index tells of an owner.
Package OwnerRecord(const inventory::DpkgPackage& p) {
    return Package{p.name, MaintainerName(p.maintainer), p.summary};
}

// "libc6:amd64.list" -> "libc6", within the name.
std::string_view PackageNameOfList(std::string_view fileName) {
    constexpr std::string_view suffix = ".list";
    if (fileName.size() <= suffix.size() || fileName.substr(fileName.size() - suffix.size()) != suffix) return {};
    fileName.remove_suffix(suffix.size());
    return fileName.substr(0, fileName.find(':'));
}

}  // namespace

std::unordered_map<std::string, Package> InstalledByName(std::string_view status) {
    std::unordered_map<std::string, Package> out;
    inventory::ForEachDpkgStanza(status, [&](inventory::DpkgPackage&& p) {
        if (inventory::HasFiles(p.state)) out[p.name] = OwnerRecord(p);
    });
    return out;
}

std::string PackageOfListFile(std::string_view fileName) { return std::string(PackageNameOfList(fileName)); }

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

constexpr const char* kStatus = "/var/lib/dpkg/status";
constexpr const char* kInfo = "/var/lib/dpkg/info";

// The lists kept beyond those of the last two passes (see ListPass), sized by
// the readers from the count of lists; this many on a machine of few packages.
constexpr size_t kFewFileLists = 4096;
std::atomic<size_t> keptListsBound{kFewFileLists};

}  // namespace

void KeepFactsOfFileLists(size_t lists) {
    size_t bound = keptListsBound.load();
    while (lists > bound && !keptListsBound.compare_exchange_weak(bound, lists)) {
    }
}
size_t KeptFactsOfFileListsCapacity() { return keptListsBound.load(); }

namespace {

constexpr size_t kFileListLimit = size_t{64} << 20;

void TakeFacts(std::string_view list, FileListFacts& facts) {
    for (std::string_view rest = list; !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsIndexedPath(line)) facts.indexed.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    facts.commonDirectory = inventory::CommonDirectory(list.substr(0, std::min(list.size(), kSoftwareListLimit)));
}

// Whether a file's last change lies far enough before `start` that a second
// change within the same tick of its clock cannot have followed (see
// cache::kRacyWindowNs); a failed stat has no times to doubt.
bool SettledBefore(const cache::FileState& state, const struct timespec& start) {
    if (state.error != 0) return true;
    const int64_t window = cache::kRacyWindowNs;
    const auto ns = [](int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; };
    const int64_t changed = std::max(ns(state.mtimeSec, state.mtimeNsec), ns(state.ctimeSec, state.ctimeNsec));
    return changed < ns(start.tv_sec, start.tv_nsec) - window;
}

bool SameState(const cache::FileState& kept, const cache::FileState& now) {
    if (kept.error != 0 || now.error != 0) return kept.error == now.error;
    return kept.SameIdentity(now);
}

// A list as last read, and the last pass that found it unchanged.
struct KeptList {
    std::shared_ptr<const FileListFacts> facts;
    cache::FileState state;  // as read; for a list that could not be opened, what a stat told
    uint64_t pass = 0;
    bool settled = false;  // false: changed just before it was read, so read again when asked
};

// The lists of one machine by file name, kept while they look the same.
struct ListShelf {
    std::mutex mutex;
    std::unordered_map<std::string, KeptList> lists;
    // The status file and the directory of the lists when the current pass
    // began, if both had settled then.
    std::optional<std::pair<cache::FileState, cache::FileState>> database;
    uint64_t pass = 0;
    uint64_t generation = cache::MemoryGeneration();
};

std::shared_ptr<ListShelf> ShelfOf(const std::string& root) {
    // This machine, and the fixture trees of tests.
    constexpr size_t kRoots = 4;
    static auto* mutex = new std::mutex;  // outlive every collecting thread
    static auto* shelves = new std::vector<std::pair<std::string, std::shared_ptr<ListShelf>>>;  // latest first
    std::lock_guard lock(*mutex);
    std::shared_ptr<ListShelf> shelf;
    const auto found = std::find_if(shelves->begin(), shelves->end(), [&](const auto& s) { return s.first == root; });
    if (found != shelves->end()) {
        shelf = found->second;
        shelves->erase(found);
    } else {
        shelf = std::make_shared<ListShelf>();
    }
    shelves->insert(shelves->begin(), {root, shelf});
    if (shelves->size() > kRoots) shelves->pop_back();
    return shelf;
}

// One walk over file lists: the software list's (a list per installed
// package) or the owner index's (every list of an installed name), which
// hold their machine's shelf while they read.
//
// Both rest on the status file and the directory of the lists (see TheIndex).
// A walk that finds those two as the last walk began (and settled then) takes
// the lists that walk found unchanged as they are, without a stat: the index
// built right after the software list reads none of the lists again. Else
// each kept list is stat'ed, and read again when it changed.
class ListPass {
public:
    enum class Trust { LastPass, None };

    ListPass(const cfgio::Fs& fs, Trust trust)
        : fs_(fs), shelf_(ShelfOf(fs.root)), lock_(shelf_->mutex), start_(cache::Now()) {
        ListShelf& shelf = *shelf_;
        if (const uint64_t generation = cache::MemoryGeneration(); generation != shelf.generation) {
            shelf.lists.clear();
            shelf.database.reset();
            shelf.generation = generation;
        }
        // Room for every list up front: a first walk over 100,000 lists would
        // otherwise rehash the shelf a dozen times.
        shelf.lists.reserve(keptListsBound.load());
        dir_ = open(fs.At(kInfo).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (trust == Trust::None || dir_ < 0) return;
        std::optional<std::pair<cache::FileState, cache::FileState>> now;
        struct stat status {
        }, info{};
        if (stat(fs.At(kStatus).c_str(), &status) == 0 && fstat(dir_, &info) == 0) {
            now.emplace(cache::FileState::Of(status), cache::FileState::Of(info));
            if (!SettledBefore(now->first, start_) || !SettledBefore(now->second, start_)) now.reset();
        }
        if (now && shelf.database && now->first.SameIdentity(shelf.database->first) &&
            now->second.SameIdentity(shelf.database->second)) {
            trusted_ = true;
            return;
        }
        ++shelf.pass;
        shelf.database = now;
        if (shelf.lists.size() > keptListsBound.load()) {
            // Seen in neither of the last two passes: the lists of removed packages.
            std::erase_if(shelf.lists, [&](const auto& kept) { return kept.second.pass + 1 < shelf.pass; });
        }
    }
    ~ListPass() {
        if (dir_ >= 0) close(dir_);
    }
    ListPass(const ListPass&) = delete;
    ListPass& operator=(const ListPass&) = delete;

    // The facts of the list `name` ("bash.list") in the directory of the lists.
    std::shared_ptr<const FileListFacts> Facts(std::string_view name) {
        if (dir_ < 0) {
            cache::CountRead();
            if (cache::Recording()) {
                const std::string inspected = std::string(kInfo) + "/" + std::string(name);
                cache::NoteUnopened(inspected, fs_.At(inspected));
            }
            static const auto* none = new std::shared_ptr<const FileListFacts>(std::make_shared<FileListFacts>());
            return *none;
        }
        name_.assign(name);
        const auto [at, added] = shelf_->lists.try_emplace(name_);
        KeptList& kept = at->second;
        if (!added && kept.settled) {
            if (trusted_ && kept.pass == shelf_->pass) return Reused(kept);
            struct stat st {};
            const int rc = fstatat(dir_, name_.c_str(), &st, 0);
            if (SameState(kept.state, rc == 0 ? cache::FileState::Of(st) : cache::FileState::Failed(errno)))
                return Reused(kept);
        }
        Read(kept);
        kept.pass = shelf_->pass;
        cache::CountRead();
        NoteList(name_, kept.state);
        return kept.facts;
    }

private:
    std::shared_ptr<const FileListFacts> Reused(KeptList& kept) {
        kept.pass = shelf_->pass;
        cache::CountReuse();
        NoteList(name_, kept.state);
        return kept.facts;
    }

    // A reader outside the walks of the index and the software list (a
    // caller's own package) takes the list as an input of its own result.
    void NoteList(std::string_view name, const cache::FileState& state) const {
        cache::Recorder* recorder = cache::Recorder::Current();
        if (recorder == nullptr || !recorder->Wants()) return;
        const std::string inspected = std::string(kInfo) + "/" + std::string(name);
        recorder->Note(inspected, fs_.At(inspected), true, cache::Look::Identity, state);
    }

    void Read(KeptList& kept) const {
        auto facts = std::make_shared<FileListFacts>();
        struct stat st {};
        const int fd = openat(dir_, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            kept.state = cache::FileState::Of(st);
            facts->listTime = static_cast<int64_t>(st.st_mtim.tv_sec);
            std::string list;
            if (cfgio::ReadOpened(fd, static_cast<size_t>(st.st_size), kFileListLimit, list)) TakeFacts(list, *facts);
        } else {
            // Not a regular file, or one this user may not read (which still tells its time).
            const int rc = fstatat(dir_, name_.c_str(), &st, 0);
            kept.state = rc == 0 ? cache::FileState::Of(st) : cache::FileState::Failed(errno);
            if (rc == 0 && S_ISREG(st.st_mode)) facts->listTime = static_cast<int64_t>(st.st_mtim.tv_sec);
        }
        if (fd >= 0) close(fd);
        kept.settled = SettledBefore(kept.state, start_);
        kept.facts = std::move(facts);
    }

    const cfgio::Fs& fs_;
    std::shared_ptr<ListShelf> shelf_;
    std::unique_lock<std::mutex> lock_;
    struct timespec start_;
    int dir_ = -1;
    bool trusted_ = false;
    std::string name_;
};

// What the owner index keeps: the packages that own an indexed path, and
// those paths.
struct Index {
    std::vector<Package> packages;
    std::unordered_map<std::string, uint32_t> owners;  // file -> its package in `packages`
};

// The layout of a kept index (the first byte): 0 no dpkg database, 2 packages and paths.
constexpr uint8_t kNoIndex = 0, kIndexLayout = 2;

void EncodeIndex(const std::optional<Index>& index, std::string& out) {
    cache::Writer w(out);
    w.U8(index ? kIndexLayout : kNoIndex);
    if (!index) return;
    // Sized once (megabytes on a large machine), not grown by doubling.
    size_t size = out.size() + 20;
    for (const Package& p : index->packages) size += p.name.size() + p.maintainer.size() + p.summary.size() + 9;
    for (const auto& [path, package] : index->owners) size += path.size() + 8;
    out.reserve(size);
    w.Count(index->packages.size());
    for (const Package& p : index->packages) {
        w.Text(p.name);
        w.Text(p.maintainer);
        w.Text(p.summary);
    }
    w.Count(index->owners.size());
    for (const auto& [path, package] : index->owners) {
        w.Text(path);
        w.Count(package);
    }
}

bool DecodeIndex(std::string_view in, std::optional<Index>& index) {
    cache::Reader r(in);
    uint8_t layout = 0;
    if (!r.U8(layout)) return false;
    if (layout == kNoIndex) return r.AtEnd();
    if (layout != kIndexLayout) return false;
    Index fresh;
    uint64_t n = 0;
    if (!r.Items(n, 3)) return false;
    fresh.packages.resize(static_cast<size_t>(n));
    for (Package& p : fresh.packages) {
        if (!r.Text(p.name) || !r.Text(p.maintainer) || !r.Text(p.summary)) return false;
    }
    if (!r.Items(n, 2)) return false;
    fresh.owners.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        std::string path;
        uint64_t package = 0;
        if (!r.Text(path) || !r.Count(package) || package >= fresh.packages.size()) return false;
        fresh.owners.emplace(std::move(path), static_cast<uint32_t>(package));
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
        // The stanzas with files by name, the last of a name winning: those of
        // the parsed database (kept for the software list) when it left none
        // out for want of a version, else those of the status text itself.
        const std::shared_ptr<const inventory::InstalledStatus> parsed = inventory::InstalledStatusOf(fs);
        std::deque<inventory::DpkgPackage> ofText;  // the names stay where they are
        std::unordered_map<std::string_view, Candidate> installed;
        if (parsed != nullptr && parsed->withoutVersion == 0) {
            installed.reserve(parsed->packages.size());
            for (const inventory::DpkgPackage& p : parsed->packages) installed[p.name].stanza = &p;
        } else {
            // The text goes before the lists are read: it is megabytes on a large machine.
            const auto text = cfgio::ReadFile(fs, kStatus, inventory::kDpkgStatusLimit);
            if (!text && cfgio::KindOf(fs, kStatus) == cfgio::Kind::Missing) return;
            if (text) {
                inventory::ForEachDpkgStanza(*text, [&](inventory::DpkgPackage&& p) {
                    if (!inventory::HasFiles(p.state)) return;
                    ofText.push_back(std::move(p));
                    installed[ofText.back().name].stanza = &ofText.back();
                });
            }
        }
        // dpkg keeps a handful of files per package there (list, md5sums,
        // maintainer scripts...): a bound by the packages, not a constant that
        // a large machine passes, leaving its last packages without files.
        const size_t limit = std::max<size_t>(200000, 64 * installed.size());
        const std::vector<cfgio::Entry> entries = cfgio::ListDir(fs, kInfo, limit);
        KeepFactsOfFileLists(entries.size());
        Index fresh;
        fresh.owners.reserve(installed.size());
        // The lists themselves are not inputs (see above).
        cache::Recorder unwatched(cache::Recorder::Mode::Scope);
        ListPass pass(fs, ListPass::Trust::LastPass);
        for (const auto& entry : entries) {
            const std::string_view name = PackageNameOfList(entry.name);
            if (name.empty()) continue;
            const auto found = installed.find(name);
            if (found == installed.end()) continue;
            const auto facts = pass.Facts(entry.name);
            if (facts->indexed.empty()) continue;
            Candidate& owner = found->second;
            if (owner.number == kUnnumbered) {
                owner.number = static_cast<uint32_t>(fresh.packages.size());
                fresh.packages.push_back(OwnerRecord(*owner.stanza));
            }
            for (const std::string& path : facts->indexed) fresh.owners.try_emplace(path, owner.number);
        }
        index = std::move(fresh);
    });
}

// The facts of the list of one package: its first name that is a regular file.
std::shared_ptr<const FileListFacts> FactsOfPackage(ListPass& pass, const inventory::DpkgPackage& package) {
    std::string file;
    for (const std::string& name : inventory::ListFileNames(package)) {
        file.assign(name).append(".list");
        auto facts = pass.Facts(file);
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
        ListPass pass(fs, ListPass::Trust::LastPass);
        kept.facts.reserve(kept.packages->size());
        for (const inventory::DpkgPackage& package : *kept.packages)
            kept.facts.push_back(FactsOfPackage(pass, package));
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
    ListPass pass(fs, ListPass::Trust::None);
    return FilesFrom(FactsOfPackage(pass, package));
}

std::optional<Package> DpkgOwnerOf(const cfgio::Fs& fs, std::string_view path) {
    const auto index = TheIndex(fs);
    if (!index->has_value()) return std::nullopt;
    const Index& found = **index;
    const auto owner = found.owners.find(std::string(path));
    if (owner == found.owners.end()) return std::nullopt;
    return found.packages[owner->second];
}

}  // namespace cvncollector::packages
