// rpm behind the package-database seam: the sqlite database of rpm 4.16 and
// later (rpmdb.sqlite, one header blob per package). The Berkeley DB files of
// older releases are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/packages/PackageDatabase.h"

namespace cvncollector::packages {

// What the software list and the owners of files take from one header.
struct RpmHeader {
    std::string name, version, release, arch, summary, vendor, packager, url, sourceRpm;
    std::optional<uint32_t> epoch;
    std::optional<uint32_t> installTime;
    std::optional<uint64_t> size;
    std::vector<std::string> baseNames, dirNames;
    std::vector<uint32_t> dirIndexes;
};

// A header as rpm stores it (entry count, data length, big-endian entries,
// data); nullopt when it is damaged or names no package.
std::optional<RpmHeader> ParseRpmHeader(std::string_view blob);
// The seam's record: "[epoch:]version-release", the vendor as company (the
// packager where there is none), the architecture as dpkg writes it.
InstalledPackage RpmInstalledPackage(const RpmHeader& header);

const PackageDatabase& RpmPackageDatabase();

}  // namespace cvncollector::packages
