// The AppInfo store of the stand-in host: "appinfo.txt" in the home directory, a
// UTF-8 file of key=value lines sorted by key. Keys are stored as given (case
// kept). So that any text survives, the escapes "\\" (backslash), "\n" (line
// feed) and "\r" (carriage return) are used in keys and values, and "\=" for an
// "=" inside a key; the first unescaped "=" of a line ends the key. Every write
// replaces the whole file atomically.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cvnclient {

inline constexpr const char* kAppInfoFileName = "appinfo.txt";

using AppInfoMap = std::map<std::string, std::string>;

std::string EscapeAppInfoKey(std::string_view key);
std::string EscapeAppInfoValue(std::string_view value);
AppInfoMap ParseAppInfo(std::string_view fileContent);
std::string SerializeAppInfo(const AppInfoMap& entries);

// Reads the store of the current home directory (a missing file is an empty store).
AppInfoMap ReadAppInfoStore();
std::optional<std::string> ReadAppInfo(const std::string& key);
// Sets one key (UTF-8) and replaces the file; an empty string on success, else
// the reason. Writers in one process are serialised.
std::string WriteAppInfo(const std::string& key, const std::string& value);

}  // namespace cvnclient
