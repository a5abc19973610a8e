// Where an installed cvnhost finds its plug-in, configuration and state, and
// where a cvnhost run from its build tree finds them.
#pragma once

#include <string>

namespace cvnclient {

// The plug-in next to the libraries of this cvnhost (`executableDirectory` is
// the directory of /proc/self/exe).
std::string DefaultPluginPath(const std::string& executableDirectory);
// The home when --home is not given: the state directory of an installed
// cvnhost, else "var" in `currentDirectory`.
std::string DefaultHomeDirectory(const std::string& executableDirectory, const std::string& currentDirectory);
// The system configuration directory of an installed cvnhost ("" from a build tree).
std::string SystemConfigDirectory(const std::string& executableDirectory);

}  // namespace cvnclient
