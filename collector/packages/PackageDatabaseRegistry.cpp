// The package databases the collector reads: one line each.
#include "collector/packages/AppStoreDatabases.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/PackageDatabase.h"
#include "collector/packages/RpmPackageDatabase.h"

namespace cvncollector::packages {

const std::vector<const PackageDatabase*>& PackageDatabases() {
    // A machine without one of them is told by its Installed().
    static const std::vector<const PackageDatabase*> all{
        &DpkgPackageDatabase(),
        &RpmPackageDatabase(),
        &SnapPackageDatabase(),
        &FlatpakPackageDatabase(),
    };
    return all;
}

const PackageDatabase* FindPackageDatabase(std::string_view name) {
    for (const PackageDatabase* database : PackageDatabases())
        if (database->Name() == name) return database;
    return nullptr;
}

}  // namespace cvncollector::packages
