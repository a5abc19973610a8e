// The home directory of a run: where it is by default, how it is made, locked
// and kept private, and what the plug-in left in it.
#pragma once

#include <string>
#include <vector>

namespace cvnclient {

inline constexpr const char* kLockFileName = "cvnhost.lock";

// The directory of /proc/self/exe ("." when it cannot be read).
std::string ExecutableDirectory();
// The current directory; a run that cannot read it ends with status 2.
std::string CurrentDirectory();
// --home, else the default home of this cvnhost.
std::string HomeOrDefault(const std::string& requested);

// Creates the home when missing and takes its lock before anything in it is
// touched, so that a second cvnhost on a home in use changes nothing there; then
// makes sure the home can be written and, when it is cvnhost's, private (0700).
// The real path of the home; what fails ends the run with status 2.
std::string PrepareHome(const std::string& requested);

// The damaged databases that the plug-in moved aside so far ("HostResource.db.corrupt-<time>"), sorted.
std::vector<std::string> DamagedDatabases(const std::string& home);

}  // namespace cvnclient
