// What dpkg's directory of file lists (/var/lib/dpkg/info/<package>.list)
// tells: the directory that holds a package's files and the day it was
// unpacked (the software list), and which package installed a configuration
// file (the owner index). Each list is read once for both and kept while dpkg
// leaves it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/PackageDatabase.h"

namespace cvncollector::inventory {

// The deepest directory that contains every file of a file list (one path a
// line, directories included, "/." for the root): "/usr" for a package whose
// files are all below /usr, "/" for one spread over /etc and /usr; the
// directory of the file for a package of one file; "" for an empty list.
std::string CommonDirectory(std::string_view fileList);

}  // namespace cvncollector::inventory

namespace cvncollector::packages {

// The packages of a dpkg status file whose files are on the machine, by name
// (the variants of a multi-arch package are one: their files lists are too).
std::unordered_map<std::string, Package> InstalledByName(std::string_view status);
// "libc6:amd64.list" -> "libc6"; "" for a file that is not a file list.
std::string PackageOfListFile(std::string_view fileName);
// Only the files that configuration items can be: the index stays small.
bool IsIndexedPath(std::string_view path);

// What the index and the software list take from one file list of dpkg, read
// once for both and kept while the list is unchanged: its lines that are
// indexed paths, in order, the common directory of its files
// (inventory::CommonDirectory of its first kSoftwareListLimit bytes) and its
// mtime (nullopt: no regular file there).
struct FileListFacts {
    std::vector<std::string> indexed;
    std::string commonDirectory;
    std::optional<int64_t> listTime;
};
constexpr size_t kSoftwareListLimit = size_t{8} << 20;
// The facts of this many lists are kept from now on (at least): a pass over
// every list finds each one again in the next pass.
void KeepFactsOfFileLists(size_t lists);
// How many are kept (tests).
size_t KeptFactsOfFileListsCapacity();

// The time and common directory of the file list of an installed package.
// For a package of InstalledPackages(fs), the answer rests on the status file
// and the directory of the lists, as the owner index does (DpkgFileLists.cpp).
PackageFiles DpkgFilesOf(const cfgio::Fs& fs, const inventory::DpkgPackage& package);
// The package whose file list names `path`, or nullopt (no dpkg, or a local file).
std::optional<Package> DpkgOwnerOf(const cfgio::Fs& fs, std::string_view path);

}  // namespace cvncollector::packages
