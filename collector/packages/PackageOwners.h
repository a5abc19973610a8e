// Which installed package a configuration file belongs to: its maintainer is
// the "company" of units, crontabs, modules and libraries, and its summary the
// description of a service. Asked of every package database (PackageDatabase.h);
// dpkg's index is kept (also across processes) until the status file or the
// directory of the file lists changes, so a scan costs two stats when nothing
// was installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/PackageDatabase.h"

namespace cvncollector::packages {

// "Debian systemd Maintainers <pkg@lists.debian.org>" -> "Debian systemd Maintainers".
std::string MaintainerName(std::string_view maintainer);
// The same file under the other name of a merged /usr ("/lib/x" <-> "/usr/lib/x").
std::string MergedUsrAlias(std::string_view path);

// The package that installed `path` (or the same file under its merged-/usr
// name), or nullopt (no package database, or a local file).
std::optional<Package> OwnerOf(const cfgio::Fs& fs, std::string_view path);
// Its maintainer, or "".
std::string CompanyOf(const cfgio::Fs& fs, std::string_view path);

}  // namespace cvncollector::packages
