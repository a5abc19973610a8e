// Where an installed cvnhost finds its plug-in, configuration and state, and
// where a cvnhost run from its build tree finds them.
#pragma once

#include <string>

namespace cvnclient {

// Where an install puts cvnhost's parts.
struct InstallPaths {
    // The private directory of the libraries and the plug-in, relative to the
    // directory of the executable ("../lib/x86_64-linux-gnu/cvnhost").
    std::string libraryDirectoryFromExecutable;
    std::string configDirectory;  // "/etc/cvnhost"
    std::string stateDirectory;   // "/var/lib/cvnhost"
};

// The paths of the install this cvnhost was built for.
const InstallPaths& CompiledInstallPaths();

// True when the cvnhost in `executableDirectory` is an installed one: the
// plug-in lies in the private library directory and not at the build tree's
// "../lib/libCvnHostResPlugin.so". A build tree keeps its layout even where an
// install happens to sit beside it.
bool IsInstalled(const std::string& executableDirectory, const InstallPaths& paths);

// The plug-in next to the libraries of this cvnhost (`executableDirectory` is
// the directory of /proc/self/exe).
std::string DefaultPluginPath(const std::string& executableDirectory, const InstallPaths& paths);
// The home when --home is not given: the state directory of an installed
// cvnhost, else "var" in `currentDirectory`.
std::string DefaultHomeDirectory(const std::string& executableDirectory, const std::string& currentDirectory,
                                 const InstallPaths& paths);
// The system configuration directory of an installed cvnhost ("" from a build tree).
std::string SystemConfigDirectory(const std::string& executableDirectory, const InstallPaths& paths);

// The same with the compiled-in paths.
std::string DefaultPluginPath(const std::string& executableDirectory);
std::string DefaultHomeDirectory(const std::string& executableDirectory, const std::string& currentDirectory);
std::string SystemConfigDirectory(const std::string& executableDirectory);

}  // namespace cvnclient
