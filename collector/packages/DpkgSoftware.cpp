#include "collector/packages/DpkgSoftware.h"

#include <sys/stat.h>

#include <algorithm>

#include "collector/Collector.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/packages/PackageOwners.h"
#include "collector/cache/SourceCache.h"

namespace cvncollector::inventory {

std::vector<_HostSoftware> BuildSoftwareRecords(const std::vector<DpkgPackage>& packages,
                                                const std::function<PackageFiles(const DpkgPackage&)>& filesOf) {
    std::vector<_HostSoftware> out;
    out.reserve(packages.size());
    for (const DpkgPackage& p : packages) {
        _HostSoftware r{};
        const std::string name = DisplayName(p);
        const PackageFiles files = filesOf(p);
        const Person maintainer = SplitMaintainer(p.maintainer);
        SetText(r.SoftwareName, name);
        if (files.listTime) SetText(r.InstallDate, LocalDigits(*files.listTime));
        SetText(r.InstallPath, files.commonDirectory);
        SetText(r.SoftwareState, p.state);
        if (p.installedSizeKiB) SetText(r.SoftwareSize, std::to_string(*p.installedSizeKiB) + " KB");
        SetText(r.companyName, maintainer.name);
        SetText(r.version, p.version);
        SetText(r.dispatcher, p.source.empty() ? p.name : p.source);
        SetText(r.remark, p.summary);
        SetText(r.softID, p.arch.empty() ? p.name : p.name + ":" + p.arch);
        SetText(r.contact, maintainer.mail);
        SetText(r.helpLink, p.homepage);
        out.push_back(r);
    }
    // dpkg keeps its own order; the monitor keys by name, so the first of two
    // records cut to one name would win: sort for a stable list.
    std::stable_sort(out.begin(), out.end(), [](const _HostSoftware& a, const _HostSoftware& b) {
        return hostres::FieldText(a.SoftwareName) < hostres::FieldText(b.SoftwareName);
    });
    return out;
}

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
        while (!(parent.substr(0, c.size()) == c && (parent.size() == c.size() || c == "/" || parent[c.size()] == '/'))) {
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

namespace {

// The common directory of each file list is kept until dpkg rewrites the list,
// so that a change of the database reads only the lists that changed (and
// the package index reads none of them again).
PackageFiles FilesOf(const cfgio::Fs& fs, const DpkgPackage& package) {
    for (const std::string& name : ListFileNames(package)) {
        const std::string path = "/var/lib/dpkg/info/" + name + ".list";
        const auto st = cfgio::Stat(fs, path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        return PackageFiles{static_cast<int64_t>(st->st_mtim.tv_sec),
                            packages::FactsOfFileList(fs, path)->commonDirectory};
    }
    return PackageFiles{};
}

}  // namespace

bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out) {
    static auto* memo =  // outlives every collecting thread
        new cache::RecordsMemo(4, cache::PersistedRecords<_HostSoftware>("software"));
    return cache::CollectList(*memo, cache::SourceKey(fs), out, [&](std::vector<_HostSoftware>& records) {
        const auto packages = InstalledPackages(fs);
        if (!packages) return false;
        records = BuildSoftwareRecords(*packages, [&](const DpkgPackage& p) { return FilesOf(fs, p); });
        return true;
    });
}

}  // namespace cvncollector::inventory

namespace cvncollector {

bool CollectSoftware(std::vector<_HostSoftware>& out) {
    return inventory::CollectSoftwareFrom(cfgio::ThisMachine(), out);
}

}  // namespace cvncollector
