/*
 * Finds the package that owns a path by asking the registered databases in turn, and reduces the
 * answer to a maintainer where only the company is wanted. Nothing is kept here: each call goes to
 * the databases.
 */
#include "collector/packages/PackageOwners.h"

namespace cvncollector::packages {

std::string MaintainerName(std::string_view maintainer) {
    maintainer = cfgio::Trim(maintainer);
    const size_t lt = maintainer.find('<');
    // A text that begins with '<' has no name before the address and is returned whole.
    if (lt != std::string_view::npos && lt > 0) {
        const auto name = cfgio::Trim(maintainer.substr(0, lt));
        if (!name.empty()) return std::string(name);
    }
    return std::string(maintainer);
}

std::string MergedUsrAlias(std::string_view path) {
    for (const std::string_view top : {"/lib/", "/lib64/", "/bin/", "/sbin/"}) {
        if (path.substr(0, top.size()) == top) return "/usr" + std::string(path);
        const std::string usr = "/usr" + std::string(top);
        if (path.substr(0, usr.size()) == usr) return std::string(path.substr(4));
    }
    return {};
}

std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) {
    const std::string alias = MergedUsrAlias(path);
    for (const PackageDatabase* database : PackageDatabases()) {
        if (auto owner = database->OwnerOf(fs, path)) return owner;
        // Both names are tried in one database before the next is asked, so the order of the
        // databases outranks the spelling of the path.
        if (alias.empty()) continue;
        if (auto owner = database->OwnerOf(fs, alias)) return owner;
    }
    return std::nullopt;
}

std::string CompanyOf(const cfgio::Fs& fs, std::string_view path) {
    const auto owner = OwnerOf(fs, path);
    return owner ? owner->maintainer : std::string();
}

}  // namespace cvncollector::packages
