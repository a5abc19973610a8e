#include "client/collector/PackageOwners.h"

#include "client/collector/DpkgDatabase.h"
#include "client/collector/SourceCache.h"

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
    for (const std::string_view prefix :
         {"/etc/", "/lib/systemd/", "/usr/lib/systemd/", "/lib/modules/", "/usr/lib/modules/", "/usr/share/dbus-1/"}) {
        if (path.substr(0, prefix.size()) == prefix) return true;
    }
    return path.find("/security/pam_") != std::string_view::npos || path.find("/libnss_") != std::string_view::npos;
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

// The index of a machine, kept until the status file or a file list changes;
// nullopt when there is no dpkg database.
std::shared_ptr<const std::optional<Index>> TheIndex(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<std::optional<Index>>;  // outlives every collecting thread
    return memo->Get(fs.root, [&](std::optional<Index>& index) {
        if (cfgio::KindOf(fs, kInfo) == cfgio::Kind::Missing) return;
        const auto text = cfgio::ReadFile(fs, kStatus, inventory::kDpkgStatusLimit);
        if (!text && cfgio::KindOf(fs, kStatus) == cfgio::Kind::Missing) return;
        Index fresh;
        if (text) fresh.packages = InstalledByName(*text);
        for (const auto& entry : cfgio::ListDir(fs, kInfo, 200000)) {
            const std::string package = PackageOfListFile(entry.name);
            if (package.empty() || fresh.packages.count(package) == 0) continue;
            const auto list = cfgio::ReadFile(fs, std::string(kInfo) + "/" + entry.name, size_t{64} << 20);
            if (!list) continue;
            for (const auto line : cfgio::Lines(*list)) {
                if (IsIndexedPath(line)) fresh.owners.emplace(std::string(line), package);
            }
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
