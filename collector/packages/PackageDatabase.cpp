#include "collector/packages/PackageDatabase.h"

#include "collector/packages/DpkgDatabase.h"

namespace cvncollector::packages {

const std::vector<const PackageDatabase*>& PackageDatabases() {
    // One line per database; a machine without one is told by its Installed().
    static const std::vector<const PackageDatabase*> all{
        &DpkgPackageDatabase(),
    };
    return all;
}

const PackageDatabase* FindPackageDatabase(std::string_view name) {
    for (const PackageDatabase* database : PackageDatabases())
        if (database->Name() == name) return database;
    return nullptr;
}

}  // namespace cvncollector::packages
