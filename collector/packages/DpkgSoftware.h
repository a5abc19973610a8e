// Installed software from the dpkg database: one record per installed package,
// named as dpkg names it (with ":arch" for a foreign architecture), with its
// version, installed size, maintainer as company and the day its file list was
// last written (the day the installed version was unpacked) as install date.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/DpkgDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

// What the file list of a package tells: when it was written and the
// directory that holds all of the package's files.
struct PackageFiles {
    std::optional<int64_t> listTime;  // seconds
    std::string commonDirectory;      // "" when unknown
};

// The records, sorted by name. `filesOf` gives the file-list facts of a package.
std::vector<_HostSoftware> BuildSoftwareRecords(const std::vector<DpkgPackage>& packages,
                                                const std::function<PackageFiles(const DpkgPackage&)>& filesOf);

// The deepest directory that contains every file of a file list (one path a
// line, directories included, "/." for the root): "/usr" for a package whose
// files are all below /usr, "/" for one spread over /etc and /usr; the
// directory of the file for a package of one file; "" for an empty list.
std::string CommonDirectory(std::string_view fileList);

// Collects from a machine (or fixture root); false when there is no dpkg database.
bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out);

}  // namespace cvncollector::inventory
