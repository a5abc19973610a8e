/*
 * Builds memo keys from the root, the environment and the caller's extra text, with a NUL between
 * them. An unset TZ is written differently from an empty one.
 */
#include "collector/cache/SourceCache.h"

#include <cstdlib>

#include "common/Text.h"

namespace cvncollector::cache {

std::string EnvironmentKey() {
    std::string key = "cp=" + cvnclient::AnsiCodePageName();
    const char* zone = std::getenv("TZ");
    key += zone != nullptr ? std::string("\ntz=") + zone : std::string("\nno tz");
    return key;
}

std::string SourceKey(const cfgio::Fs& fs, std::string_view extra) {
    std::string key = fs.root;
    key.push_back('\0');
    key += EnvironmentKey();
    key.push_back('\0');
    key.append(extra);
    return key;
}

}  // namespace cvncollector::cache
