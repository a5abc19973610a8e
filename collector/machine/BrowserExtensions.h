// Browser plug-ins: the extensions installed in the users' Firefox profiles
// (extensions.json; the browser's own built-in add-ons left out) and in the
// Chromium-family browsers' profiles (Extensions/<id>/<version>/manifest.json).
// One item per browser and extension, however many profiles hold it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::browsers {

struct Extension {
    std::string id;
    std::string name;
    std::string company;
    std::string path;
    std::string sign;
};

// The user-installed extensions of a Firefox extensions.json text.
std::vector<Extension> ParseFirefoxExtensions(std::string_view text);

// A Chromium manifest.json: name (a "__MSG_key__" name looked up with
// `message(key)`), author; nullopt for a theme or a malformed manifest.
std::optional<Extension> ParseChromiumManifest(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& message);
// The message of `key` in a _locales/<locale>/messages.json text (keys compared without case).
std::optional<std::string> FindChromiumMessage(std::string_view messagesJson, std::string_view key);
// "1.10.2_0" sorts after "1.9.0_0".
bool VersionLess(std::string_view a, std::string_view b);

inline constexpr const char* kMozillaSigned = "Mozilla";
inline constexpr const char* kWebStoreSigned = "Chrome Web Store";

// False when the users cannot be read (/etc/passwd).
bool CollectBrowserPluginsFrom(const cfgio::Fs& fs, std::vector<_IEPluginInfo>& out);

}  // namespace cvncollector::browsers
