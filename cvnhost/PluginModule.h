// The plug-in as a loadable module: opened with dlopen, its four exports and
// its information record checked before anything is made in the home.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contract/abi.h"

namespace cvnclient {

struct Plugin {
    using LoadFn = int32_t (*)(intptr_t);
    using UnloadFn = int32_t (*)();

    void* handle = nullptr;
    LoadFn load = nullptr;
    UnloadFn unload = nullptr;
    const PluginInfoRecord* record = nullptr;
    std::string name;
};

// nullopt, with the reason in `error`, when `path` is not a usable plug-in.
std::optional<Plugin> OpenPlugin(const std::string& path, std::string& error);
void ClosePlugin(const Plugin& plugin);

// "cvnhost 1.0.0", then what the plug-in's information record says (or why it
// cannot be read); the exit status (0).
int PrintVersion(const std::string& version, const std::string& pluginPath);

}  // namespace cvnclient
