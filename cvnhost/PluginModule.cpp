#include "cvnhost/PluginModule.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvnclient {
namespace {

using InfoFn = const void* (*)();

std::string RecordText(const char* text) {
    return text == nullptr ? std::string() : std::string(text, strnlen(text, 256));
}

}  // namespace

std::optional<Plugin> OpenPlugin(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "plug-in not found: " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Plugin plugin;
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle == nullptr) {
        error = "cannot load plug-in " + path + ": " + dlerror();
        return std::nullopt;
    }
    void* symbols[4] = {};
    const char* names[4] = {"TLKTerminalPluginInfoEx", "TLKTerminalPluginInterfaces", "Load", "Unload"};
    for (int i = 0; i < 4; ++i) {
        dlerror();
        symbols[i] = dlsym(plugin.handle, names[i]);
        if (symbols[i] == nullptr) {
            dlclose(plugin.handle);
            error = "plug-in " + path + " does not export " + names[i];
            return std::nullopt;
        }
    }
    plugin.load = reinterpret_cast<Plugin::LoadFn>(symbols[2]);
    plugin.unload = reinterpret_cast<Plugin::UnloadFn>(symbols[3]);
    plugin.record = static_cast<const PluginInfoRecord*>(reinterpret_cast<InfoFn>(symbols[0])());
    if (plugin.record == nullptr) {
        error = "plug-in " + path + " returned no information record";
    } else if (plugin.record->size != sizeof(PluginInfoRecord)) {
        error = "plug-in " + path + ": information record of " + std::to_string(plugin.record->size) +
                " bytes, expected " + std::to_string(sizeof(PluginInfoRecord));
    } else {
        plugin.name = plugin.record->name == nullptr
                          ? std::string("(no name)")
                          : std::string(plugin.record->name, strnlen(plugin.record->name, 256));
        return plugin;
    }
    dlclose(plugin.handle);
    return std::nullopt;
}

void ClosePlugin(const Plugin& plugin) { dlclose(plugin.handle); }

int PrintVersion(const std::string& version, const std::string& pluginPath) {
    std::printf("cvnhost %s\n", version.c_str());
    std::string error;
    const auto plugin = OpenPlugin(pluginPath, error);
    if (!plugin) {
        std::printf("plug-in: %s\n", error.c_str());
        return 0;
    }
    const uint32_t v = plugin->record->version;
    std::printf("plug-in %s version %u.%u.%u.%u (0x%08X)", plugin->name.c_str(), v >> 24, (v >> 16) & 0xFF,
                (v >> 8) & 0xFF, v & 0xFF, static_cast<unsigned>(v));
    for (const char* text : {plugin->record->author, plugin->record->copyright}) {
        if (const std::string t = RecordText(text); !t.empty()) std::printf(", %s", t.c_str());
    }
    std::printf("\n  %s\n", pluginPath.c_str());
    dlclose(plugin->handle);
    return 0;
}

}  // namespace cvnclient
