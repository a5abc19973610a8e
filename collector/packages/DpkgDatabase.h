// The dpkg database as the inventory sources read it: the installed packages
// of /var/lib/dpkg/status with the fields that software, patch and antivirus
// records take, and the Debian version order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/PackageDatabase.h"

namespace cvncollector::inventory {

// A package as dpkg's status file tells it (the seam's record; `state` is the
// third word of its Status).
using DpkgPackage = packages::InstalledPackage;

// The packages of a status file whose files are on the machine (every state
// but "not-installed" and "config-files"), in file order. A stanza without
// name, version or status is left out, so a file cut short loses at most its
// last package.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view status);

// The one reader of a status file, for those who filter it their own way:
// every stanza that names a package, in file order, with `state` the third
// word of its Status ("" when Status is not three words). The last stanza of
// a file that does not end its last line is left out (it may hold half a value).
void ForEachDpkgStanza(std::string_view status, const std::function<void(DpkgPackage&&)>& each);
// Whether a package in `state` has its files on the machine: every state but
// "not-installed" and "config-files" (and "", no state at all).
bool HasFiles(std::string_view state);

// The architecture dpkg was built for on this machine's kind ("amd64" on x86-64).
std::string_view NativeArch();
// The name that tells apart the variants of a multi-arch package: the name
// alone for the native architecture and "all", else "name:arch".
std::string DisplayName(const DpkgPackage& package);
// The name of the package's file list in /var/lib/dpkg/info, without ".list":
// dpkg writes "name:arch" for packages that may be co-installed ("Multi-Arch: same").
std::vector<std::string> ListFileNames(const DpkgPackage& package);

// "Debian systemd Maintainers <pkg@lists>" -> name "Debian systemd Maintainers",
// mail "pkg@lists". The whole text is the name when there is no address.
struct Person {
    std::string name;
    std::string mail;
};
Person SplitMaintainer(std::string_view maintainer);

// The order of Debian versions ([epoch:]upstream[-revision]): < 0, 0, > 0.
int CompareDebVersions(std::string_view a, std::string_view b);

// The installed packages of this machine (or of a fixture root). The parsed
// database is kept (also across processes) until the status file changes, so
// calling this on every scan costs one stat. nullptr when there is no dpkg database (or the status
// file cannot be read).
std::shared_ptr<const std::vector<DpkgPackage>> InstalledPackages(const cfgio::Fs& fs);
// The same parse, with the count of stanzas whose files are on the machine but
// that name no version (left out of `packages`; the owner index still counts
// them as owners).
struct InstalledStatus {
    std::vector<DpkgPackage> packages;
    uint64_t withoutVersion = 0;
};
std::shared_ptr<const InstalledStatus> InstalledStatusOf(const cfgio::Fs& fs);

// A status file is read up to this size; a larger one is cut (see above).
constexpr size_t kDpkgStatusLimit = size_t{64} << 20;

}  // namespace cvncollector::inventory

namespace cvncollector::packages {

// dpkg behind the seam (DpkgPackageDatabase.cpp).
const PackageDatabase& DpkgPackageDatabase();

}  // namespace cvncollector::packages
