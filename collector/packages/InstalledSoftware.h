// Installed software from the package databases (PackageDatabase.h): one
// record per installed package, named as its database names it (dpkg: with
// ":arch" for a foreign architecture), with its version, installed size,
// maintainer as company and the day its files were installed (dpkg: the day
// its file list was last written, when the installed version was unpacked)
// as install date.
#pragma once

#include <functional>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/PackageDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

using packages::PackageFiles;

// The records, sorted by name. `filesOf` gives the file facts of a package.
std::vector<_HostSoftware> BuildSoftwareRecords(
    const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf);

// Collects from a machine (or fixture root); false when it has no package database.
bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out);

}  // namespace cvncollector::inventory
