#include "collector/packages/PackageOwners.h"

#include "collector/cache/CacheCodec.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/DpkgSoftware.h"
#include "collector/cache/SourceCache.h"

namespace cvncollector::packages {

std::string MaintainerName(std::string_view maintainer) {
    maintainer = cfgio::Trim(maintainer);
    const size_t lt = maintainer.find('<');
    if (lt != std::string_view::npos && lt > 0) {
        const auto name = cfgio::Trim(maintainer.substr(0, lt));
        if (!name.empty()) return std::string(name);
    }
    return std::string(maintainer);
}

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

std::shared_ptr<const FileListFacts> FactsOfFileList(const cfgio::Fs& fs, const std::string& path) {
    static auto* memo = new cache::Memo<FileListFacts>(size_t{1} << 16);  // outlives every collecting thread
    return memo->Get(fs.At(path), [&](FileListFacts& facts) {
        const auto list = cfgio::ReadFile(fs, path, size_t{64} << 20);
        if (!list) return;
        const std::vector<std::string_view> lines = cfgio::Lines(*list);
        for (const std::string_view line : lines) {
            if (IsIndexedPath(line)) facts.indexed.emplace_back(line);
        }
        facts.commonDirectory =
            inventory::CommonDirectory(std::string_view(*list).substr(0, std::min(list->size(), kSoftwareListLimit)));
    });
}

std::string MergedUsrAlias(std::string_view path) {
    for (const std::string_view top : {"/lib/", "/lib64/", "/bin/", "/sbin/"}) {
        if (path.substr(0, top.size()) == top) return "/usr" + std::string(path);
        const std::string usr = "/usr" + std::string(top);
        if (path.substr(0, usr.size()) == usr) return std::string(path.substr(4));
    }
    return {};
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
        const auto text = cfgio::ReadFile(fs, kStatus, inventory::kDpkgStatusLimit);
        if (!text && cfgio::KindOf(fs, kStatus) == cfgio::Kind::Missing) return;
        Index fresh;
        if (text) fresh.packages = InstalledByName(*text);
        const std::vector<cfgio::Entry> entries = cfgio::ListDir(fs, kInfo, 200000);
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

std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) {
    const auto index = TheIndex(fs);
    if (!index->has_value()) return std::nullopt;
    const Index& found = **index;
    auto owner = found.owners.find(std::string(path));
    if (owner == found.owners.end()) {
        const std::string alias = MergedUsrAlias(path);
        if (!alias.empty()) owner = found.owners.find(alias);
    }
    if (owner == found.owners.end()) return std::nullopt;
    const auto package = found.packages.find(owner->second);
    if (package == found.packages.end()) return std::nullopt;
    return package->second;
}

std::string CompanyOf(const cfgio::Fs& fs, std::string_view path) {
    const auto owner = OwnerOf(fs, path);
    return owner ? owner->maintainer : std::string();
}

}  // namespace cvncollector::packages
