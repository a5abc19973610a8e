// Installed software from the package databases (PackageDatabase.h): one
// record per installed package, named as its database names it (dpkg: with
// ":arch" for a foreign architecture), with its version, installed size,
// maintainer as company, the database's name as location and the day its
// files were installed (dpkg: the day its file list was last written, when the
// installed version was unpacked) as install date.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/PackageDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

using packages::PackageFiles;

// The records with their full texts, sorted by name. `filesOf` gives the file
// facts of a package; `source` is the database's name.
std::vector<_HostSoftwareFull> BuildFullSoftwareRecords(
    std::string_view source, const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf);

// The fixed records of dpkg's packages, sorted by name.
std::vector<_HostSoftware> BuildSoftwareRecords(
    const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf);

// Collects from a machine (or fixture root); false when it has no package database.
bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out);
// The same list, each record with its full texts and its database.
bool CollectFullSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& out);
// Only the records of that list whose name or version the fixed record cuts.
bool CollectCutSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& out);
// Whether the fixed record of `r` cuts its name or version.
bool CutSoftwareTexts(const _HostSoftwareFull& r);

}  // namespace cvncollector::inventory
