#include "client/collector/DpkgSoftware.h"

#include <sys/stat.h>

#include <algorithm>

#include "client/collector/Collector.h"
#include "client/collector/Fields.h"
#include "client/collector/InventoryText.h"
#include "client/collector/SourceCache.h"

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

std::string CommonDirectory(std::string_view fileList) {
    std::vector<std::string_view> paths;
    for (const std::string_view raw : cfgio::Lines(fileList)) {
        const std::string_view path = cfgio::Trim(raw);
        if (path.empty() || path.front() != '/' || path == "/.") continue;
        paths.push_back(path);
    }
    if (paths.empty()) return "";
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

namespace {

constexpr size_t kListLimit = size_t{8} << 20;

// The common directory of each file list is kept until dpkg rewrites the list,
// so that a change of the database reads only the lists that changed.
PackageFiles FilesOf(const cfgio::Fs& fs, const DpkgPackage& package) {
    static auto* lists = new cache::Memo<std::string>(size_t{1} << 16);  // outlives every collecting thread
    for (const std::string& name : ListFileNames(package)) {
        const std::string path = "/var/lib/dpkg/info/" + name + ".list";
        const auto st = cfgio::Stat(fs, path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        const auto directory = lists->Get(fs.At(path), [&](std::string& common) {
            const auto list = cfgio::ReadFile(fs, path, kListLimit);
            common = list ? CommonDirectory(*list) : std::string();
        });
        return PackageFiles{static_cast<int64_t>(st->st_mtim.tv_sec), *directory};
    }
    return PackageFiles{};
}

}  // namespace

bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out) {
    static auto* memo = new cache::RecordsMemo;  // outlives every collecting thread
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
