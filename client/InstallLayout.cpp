#include "client/InstallLayout.h"

namespace cvnclient {

std::string DefaultPluginPath(const std::string& executableDirectory) {
    return executableDirectory + "/../lib/libCvnHostResPlugin.so";
}

std::string DefaultHomeDirectory(const std::string&, const std::string& currentDirectory) {
    return currentDirectory + "/var";
}

std::string SystemConfigDirectory(const std::string&) { return ""; }

}  // namespace cvnclient
