// What the databases that read their packages in one pass keep: the packages
// and, at the same place, their files, in a memo entry (absent: no database).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "collector/cache/Memo.h"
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

// An app store read in one pass (snap, flatpak): `read(fs, kept)` fills the
// kept list, left empty when the store is absent; its names are qualified, and
// no configuration file is ever one of its apps' files.
template <void (*read)(const cfgio::Fs&, std::optional<ListedPackages>&)>
class AppStoreDatabase final : public PackageDatabase {
public:
    explicit AppStoreDatabase(std::string_view name) : name_(name) {}
    std::string_view Name() const override { return name_; }
    bool QualifiesNames() const override { return true; }
    std::shared_ptr<const std::vector<InstalledPackage>> Installed(const cfgio::Fs& fs) const override {
        return PackagesOf(Read(fs));
    }
    PackageFiles FilesOf(const cfgio::Fs& fs, const InstalledPackage& package) const override {
        return FilesAt(Read(fs), package);
    }
    std::optional<Package> OwnerOf(const cfgio::Fs&, std::string_view) const override { return std::nullopt; }

private:
    static std::shared_ptr<const std::optional<ListedPackages>> Read(const cfgio::Fs& fs) {
        static auto* memo = new cache::Memo<std::optional<ListedPackages>>(4);  // outlives every collecting thread
        return memo->Get(fs.root, [&](std::optional<ListedPackages>& kept) { read(fs, kept); });
    }
    std::string_view name_;
};

}  // namespace cvncollector::packages
