// Installed patches: the package upgrades that apt recorded in its history
// (/var/log/apt/history.log and its rotations, plain or gzip) and that are
// still in effect, that is whose new version is the one installed now. A later
// upgrade of the same package supersedes the earlier one; a removed package
// takes its upgrades with it.
//
// A patch is keyed by 15 digits derived from package, architecture and new
// version (the record has 15 characters for the key). The title is the
// package and its new version, the information the step from the old one,
// the description the package's summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/DpkgDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct AptUpgrade {
    std::string name, arch, oldVersion, newVersion;
    std::optional<int64_t> time;  // Start-Date of the transaction
    std::string by;               // Requested-By user, else the program of the command line
};

// The upgrades of a history log, in log order. A transaction cut short keeps
// the upgrades it lists completely.
std::vector<AptUpgrade> ParseAptHistory(std::string_view log);
// "libc6:amd64 (2.36-9, 2.36-9+deb12u1), git (1:2.39.5-0, 1:2.39.5-1)".
std::vector<AptUpgrade> ParseUpgradeList(std::string_view list);

// `upgrades` oldest first (logs read from the oldest rotation to the current).
std::vector<_HostSystemPatch> BuildInstalledPatches(const std::vector<AptUpgrade>& upgrades,
                                                    const std::vector<DpkgPackage>& installed);

// The history logs of a machine, oldest first: history.log.N[.gz] ... history.log.
std::vector<AptUpgrade> ReadAptHistory(const cfgio::Fs& fs);

// false when there is no dpkg database or no apt history at all.
bool CollectInstalledPatchesFrom(const cfgio::Fs& fs, std::vector<_HostSystemPatch>& out);

}  // namespace cvncollector::inventory
