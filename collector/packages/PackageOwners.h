// Which installed package a configuration file belongs to: its maintainer is
// the "company" of units, crontabs, modules and libraries, and its summary the
// description of a service. Read from the dpkg database; the index is kept
// (also across processes) until the status file or the directory of the file
// lists changes, so a scan costs two stats when nothing was installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/files/ConfigFileIo.h"

namespace cvncollector::packages {

struct Package {
    std::string name;
    std::string maintainer;  // the name only, without the mail address
    std::string summary;     // the first line of the description
};

// The packages of a dpkg status file whose files are on the machine, by name
// (the variants of a multi-arch package are one: their files lists are too).
std::unordered_map<std::string, Package> InstalledByName(std::string_view status);
// "Debian systemd Maintainers <pkg@lists.debian.org>" -> "Debian systemd Maintainers".
std::string MaintainerName(std::string_view maintainer);
// "libc6:amd64.list" -> "libc6"; "" for a file that is not a file list.
std::string PackageOfListFile(std::string_view fileName);
// Only the files that configuration items can be: the index stays small.
bool IsIndexedPath(std::string_view path);
// The same file under the other name of a merged /usr ("/lib/x" <-> "/usr/lib/x").
std::string MergedUsrAlias(std::string_view path);

// What the index and the software list take from one file list of dpkg, read
// once for both and kept while the list is unchanged: its lines that are
// indexed paths, in order, and the common directory of its files
// (inventory::CommonDirectory of its first kSoftwareListLimit bytes).
struct FileListFacts {
    std::vector<std::string> indexed;
    std::string commonDirectory;
};
constexpr size_t kSoftwareListLimit = size_t{8} << 20;
std::shared_ptr<const FileListFacts> FactsOfFileList(const cfgio::Fs& fs, const std::string& path);

// The package that installed `path`, or nullopt (no dpkg, or a local file).
std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path);
// Its maintainer, or "".
std::string CompanyOf(const cfgio::Fs& fs, std::string_view path);

}  // namespace cvncollector::packages
