#include "cvnhost/InstallLayout.h"

#include <sys/stat.h>

#include <filesystem>

// The build defines these from its install directories (see the top-level CMakeLists.txt).
#if !defined(CVNHOST_LIBDIR_FROM_BINDIR) || !defined(CVNHOST_CONFIG_DIR) || !defined(CVNHOST_STATE_DIR)
#error "CVNHOST_LIBDIR_FROM_BINDIR, CVNHOST_CONFIG_DIR and CVNHOST_STATE_DIR must be defined"
#endif

namespace cvnclient {
namespace {

constexpr const char* kPluginFileName = "libCvnHostResPlugin.so";

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BuildTreePluginPath(const std::string& executableDirectory) {
    return executableDirectory + "/../lib/" + kPluginFileName;
}

// The executable's directory comes from /proc/self/exe and holds no symbolic
// link, so ".." can be folded away for a readable path in messages.
std::string InstalledPluginPath(const std::string& executableDirectory, const InstallPaths& paths) {
    const std::filesystem::path path =
        std::filesystem::path(executableDirectory) / paths.libraryDirectoryFromExecutable / kPluginFileName;
    return path.lexically_normal().string();
}

}  // namespace

const InstallPaths& CompiledInstallPaths() {
    static const InstallPaths paths{CVNHOST_LIBDIR_FROM_BINDIR, CVNHOST_CONFIG_DIR, CVNHOST_STATE_DIR};
    return paths;
}

bool IsInstalled(const std::string& executableDirectory, const InstallPaths& paths) {
    return !IsFile(BuildTreePluginPath(executableDirectory)) && IsFile(InstalledPluginPath(executableDirectory, paths));
}

std::string DefaultPluginPath(const std::string& executableDirectory, const InstallPaths& paths) {
    return IsInstalled(executableDirectory, paths) ? InstalledPluginPath(executableDirectory, paths)
                                                   : BuildTreePluginPath(executableDirectory);
}

std::string DefaultHomeDirectory(const std::string& executableDirectory, const std::string& currentDirectory,
                                 const InstallPaths& paths) {
    return IsInstalled(executableDirectory, paths) ? paths.stateDirectory : currentDirectory + "/var";
}

std::string SystemConfigDirectory(const std::string& executableDirectory, const InstallPaths& paths) {
    return IsInstalled(executableDirectory, paths) ? paths.configDirectory : std::string();
}

std::string DefaultPluginPath(const std::string& executableDirectory) {
    return DefaultPluginPath(executableDirectory, CompiledInstallPaths());
}

std::string DefaultHomeDirectory(const std::string& executableDirectory, const std::string& currentDirectory) {
    return DefaultHomeDirectory(executableDirectory, currentDirectory, CompiledInstallPaths());
}

std::string SystemConfigDirectory(const std::string& executableDirectory) {
    return SystemConfigDirectory(executableDirectory, CompiledInstallPaths());
}

}  // namespace cvnclient
