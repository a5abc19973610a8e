#include "client/collector/PackageOwners.h"

#include <sys/stat.h>

#include <mutex>

#include "client/collector/DpkgDatabase.h"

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
    std::string root;
    bool valid = false;
    struct timespec statusTime {};
    off_t statusSize = 0;
    struct timespec infoTime {};
    std::unordered_map<std::string, Package> packages;
    std::unordered_map<std::string, std::string> owners;  // file -> package
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::mutex& IndexLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

Index& TheIndex() {
    static Index* index = new Index;
    return *index;
}

constexpr const char* kStatus = "/var/lib/dpkg/status";
constexpr const char* kInfo = "/var/lib/dpkg/info";

// Rebuilds the index when the database changed since it was read. Caller holds the lock.
void Refresh(const cfgio::Fs& fs, Index& index) {
    struct stat status {
    }, info{};
    if (stat(fs.At(kStatus).c_str(), &status) != 0 || stat(fs.At(kInfo).c_str(), &info) != 0) {
        index = Index{};
        return;
    }
    if (index.valid && index.root == fs.root && SameTime(index.statusTime, status.st_mtim) &&
        index.statusSize == status.st_size && SameTime(index.infoTime, info.st_mtim)) {
        return;
    }
    Index fresh;
    fresh.root = fs.root;
    fresh.statusTime = status.st_mtim;
    fresh.statusSize = status.st_size;
    fresh.infoTime = info.st_mtim;
    if (const auto text = cfgio::ReadFile(fs, kStatus, inventory::kDpkgStatusLimit))
        fresh.packages = InstalledByName(*text);
    for (const auto& entry : cfgio::ListDir(fs, kInfo, 200000)) {
        const std::string package = PackageOfListFile(entry.name);
        if (package.empty() || fresh.packages.count(package) == 0) continue;
        const auto list = cfgio::ReadFile(fs, std::string(kInfo) + "/" + entry.name, size_t{64} << 20);
        if (!list) continue;
        for (const auto line : cfgio::Lines(*list)) {
            if (IsIndexedPath(line)) fresh.owners.emplace(std::string(line), package);
        }
    }
    fresh.valid = true;
    index = std::move(fresh);
}

}  // namespace

std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) {
    std::lock_guard<std::mutex> hold(IndexLock());
    Index& index = TheIndex();
    Refresh(fs, index);
    if (!index.valid) return std::nullopt;
    auto found = index.owners.find(std::string(path));
    if (found == index.owners.end()) {
        const std::string alias = MergedUsrAlias(path);
        if (!alias.empty()) found = index.owners.find(alias);
    }
    if (found == index.owners.end()) return std::nullopt;
    const auto package = index.packages.find(found->second);
    if (package == index.packages.end()) return std::nullopt;
    return package->second;
}

std::string CompanyOf(const cfgio::Fs& fs, std::string_view path) {
    const auto owner = OwnerOf(fs, path);
    return owner ? owner->maintainer : std::string();
}

}  // namespace cvncollector::packages
