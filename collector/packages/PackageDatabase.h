// The seam between the inventory sources and the package databases of a
// machine. The software list, the owners of configuration files, the install
// dates, the missing patches and the antivirus check ask the databases
// registered in PackageDatabaseRegistry.cpp; each database is one implementation of
// PackageDatabase (dpkg: DpkgPackageDatabase.cpp). docs/adding-a-collector-source.md
// tells how to add one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"

namespace cvncollector::packages {

// An installed package as the inventory records take it.
struct InstalledPackage {
    std::string name;
    std::string arch;  // "amd64", "all", ...; "" when the database gives none
    std::string version;
    std::string state;       // "installed", "half-configured", ...
    std::string maintainer;  // as written, with the mail address
    std::string summary;     // first line of the description
    std::string homepage;
    std::string source;     // source package, "" when it equals the name
    std::string multiArch;  // "same", "foreign", "allowed" or ""
    std::optional<uint64_t> installedSizeKiB;
};

// What a database tells of the files of a package: when they were installed
// and the directory that holds all of them.
struct PackageFiles {
    std::optional<int64_t> listTime;  // seconds
    std::string commonDirectory;      // "" when unknown
};

// The package a file belongs to, as the startup items, modules and libraries
// name it.
struct Package {
    std::string name;
    std::string maintainer;  // the name only, without the mail address
    std::string summary;     // the first line of the description
};

class PackageDatabase {
public:
    virtual ~PackageDatabase() = default;
    // "dpkg": the sources that read a database's own side files (apt's
    // history and lists for dpkg) find it by this name.
    virtual std::string_view Name() const = 0;
    // Whether the software list names its packages "name (Name())" always: an
    // app store, whose names may equal those of the system's packages.
    virtual bool QualifiesNames() const { return false; }
    // The packages whose files are on the machine (or fixture root), in the
    // database's order; nullptr when the machine has no such database. Kept
    // while the database is unchanged: sources call this on every scan.
    virtual std::shared_ptr<const std::vector<InstalledPackage>> Installed(const cfgio::Fs& fs) const = 0;
    // What the database tells of the files of one of those packages.
    virtual PackageFiles FilesOf(const cfgio::Fs& fs, const InstalledPackage& package) const = 0;
    // The package that installed `path` (as written, without other names of
    // merged directories), or nullopt.
    virtual std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path) const = 0;
};

// The databases the collector reads, in the order their packages are asked.
const std::vector<const PackageDatabase*>& PackageDatabases();
// The registered database of that name, or nullptr.
const PackageDatabase* FindPackageDatabase(std::string_view name);

}  // namespace cvncollector::packages
