// What the databases that read their packages in one pass keep: the packages
// and, at the same place, their files, in a memo entry (absent: no database).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "collector/packages/PackageDatabase.h"

namespace cvncollector::packages {

struct ListedPackages {
    std::vector<InstalledPackage> packages;
    std::vector<PackageFiles> files;  // by package
};

template <class Listed>
std::shared_ptr<const std::vector<InstalledPackage>> PackagesOf(
    const std::shared_ptr<const std::optional<Listed>>& kept) {
    if (!kept->has_value()) return nullptr;
    return std::shared_ptr<const std::vector<InstalledPackage>>(kept, &kept->value().packages);
}

// The package is one of the kept list's (the software list asks with what
// Installed() gave): its place tells its files.
template <class Listed>
PackageFiles FilesAt(const std::shared_ptr<const std::optional<Listed>>& kept, const InstalledPackage& package) {
    if (!kept->has_value()) return {};
    const std::vector<InstalledPackage>& packages = kept->value().packages;
    const InstalledPackage* first = packages.data();
    if (&package >= first && &package < first + packages.size()) return kept->value().files[&package - first];
    return {};
}

}  // namespace cvncollector::packages
