// The AppInfo store of the stand-in host: "appinfo.txt" in the home directory, a
// UTF-8 file of key=value lines sorted by key. Keys are stored as given (case
// kept). So that any text survives, the escapes "\\" (backslash), "\n" (line
// feed) and "\r" (carriage return) are used in keys and values, and "\=" for an
// "=" inside a key; the first unescaped "=" of a line ends the key. Every write
// replaces the whole file atomically (0600: it holds the identity of the
// machine's owner).
//
// A file edited by hand may also have CRLF line endings, a UTF-8 byte-order mark,
// empty lines, "\=" in a value and a key given twice (the last line wins). It is
// not a store, and is refused whole, when it is not UTF-8, holds a NUL byte or a
// carriage return inside a line, or has a line that is not empty and has no
// unescaped "=", an empty key, or a backslash that starts none of the escapes.
//
// The store is parsed once; later reads cost a stat of the file and parse it
// again only when it changed (device, inode, size, modification and change time
// to the nanosecond; the file read is kept open so that its inode number cannot
// be reused by a later file). A store that cannot be read or parsed any more
// keeps answering with what it held last, and says so once on standard error.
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
// The entries of a store's text; nullopt when it is not a store, with the reason
// ("line 3: ...") in `error`.
std::optional<AppInfoMap> ParseAppInfo(std::string_view fileContent, std::string* error = nullptr);
std::string SerializeAppInfo(const AppInfoMap& entries);

// The store of the current home directory (a missing file is an empty store).
AppInfoMap ReadAppInfoStore();
std::optional<std::string> ReadAppInfo(const std::string& key);
// Sets one key (UTF-8) and replaces the file; an empty string on success, else
// the reason. A store that cannot be read or parsed is not replaced. Writers in
// one process are serialised.
std::string WriteAppInfo(const std::string& key, const std::string& value);
// Reads the store of the current home directory afresh: an empty string when it
// is absent or a store, else why it is not usable ("AppInfo store PATH: ...").
std::string CheckAppInfoStore();

}  // namespace cvnclient
