// dpkg behind the package-database seam: the status file for the installed
// packages, the file lists for their files and the owners of files.
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/DpkgFileLists.h"

namespace cvncollector::packages {

namespace {

class Dpkg final : public PackageDatabase {
public:
    std::string_view Name() const override { return "dpkg"; }
    std::shared_ptr<const std::vector<InstalledPackage>> Installed(const cfgio::Fs& fs) const override {
        auto packages = inventory::InstalledPackages(fs);
        // The software list asks for one file list per package.
        if (packages) KeepFactsOfFileLists(packages->size());
        return packages;
    }
    PackageFiles FilesOf(const cfgio::Fs& fs, const InstalledPackage& package) const override {
        return DpkgFilesOf(fs, package);
    }
    std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) const override {
        return DpkgOwnerOf(fs, path);
    }
};

}  // namespace

const PackageDatabase& DpkgPackageDatabase() {
    static const Dpkg* dpkg = new Dpkg;  // outlives every collecting thread
    return *dpkg;
}

}  // namespace cvncollector::packages
