#include "client/common/AppInfoFile.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client/common/Files.h"

namespace cvnclient {

namespace {

std::string Escape(std::string_view text, bool isKey) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                if (isKey) {
                    out += "\\=";
                } else {
                    out.push_back(c);
                }
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

char Unescaped(char c, bool& known) {
    known = true;
    switch (c) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case '\\':
            return '\\';
        case '=':
            return '=';
        default:
            known = false;
            return c;
    }
}

std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string EscapeAppInfoKey(std::string_view key) { return Escape(key, true); }
std::string EscapeAppInfoValue(std::string_view value) { return Escape(value, false); }

AppInfoMap ParseAppInfo(std::string_view content) {
    AppInfoMap entries;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file edited with CRLF endings

        std::string key, value;
        bool inKey = true;
        bool sawSeparator = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            std::string& target = inKey ? key : value;
            if (c == '\\' && i + 1 < line.size()) {
                bool known = false;
                const char u = Unescaped(line[i + 1], known);
                if (known) {
                    target.push_back(u);
                    ++i;
                    continue;
                }
            } else if (c == '=' && inKey) {
                inKey = false;
                sawSeparator = true;
                continue;
            }
            target.push_back(c);
        }
        if (sawSeparator && !key.empty()) entries[key] = value;
    }
    return entries;
}

std::string SerializeAppInfo(const AppInfoMap& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        out += EscapeAppInfoKey(key);
        out.push_back('=');
        out += EscapeAppInfoValue(value);
        out.push_back('\n');
    }
    return out;
}

AppInfoMap ReadAppInfoStore() {
    const auto content = ReadWholeFile(JoinPath(HostHome(), kAppInfoFileName));
    return content ? ParseAppInfo(*content) : AppInfoMap();
}

std::optional<std::string> ReadAppInfo(const std::string& key) {
    const AppInfoMap entries = ReadAppInfoStore();
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

std::string WriteAppInfo(const std::string& key, const std::string& value) {
    if (key.empty()) return "empty AppInfo key";
    std::lock_guard<std::mutex> lock(WriteMutex());
    const std::string path = JoinPath(HostHome(), kAppInfoFileName);
    const auto content = ReadWholeFile(path);
    // A store that exists but cannot be read must not be replaced by one holding this key alone.
    if (!content && errno != ENOENT) return "cannot read " + path + ": " + std::strerror(errno);
    AppInfoMap entries = content ? ParseAppInfo(*content) : AppInfoMap();
    entries[key] = value;
    // 0600: the store holds identity and key identifiers of the machine's owner.
    return ReplaceFileAtomically(path, SerializeAppInfo(entries), 0600);
}

}  // namespace cvnclient
