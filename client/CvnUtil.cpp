// The utility library of the stand-in host: machine identifiers, code-page
// conversion and the release of host-allocated texts.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/Files.h"
#include "client/common/Text.h"
#include "platform/abi.h"

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::u16string ReadTerminalId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto content = cvnclient::ReadWholeFile(path)) {
            std::string id = Trimmed(*content);
            if (!id.empty()) return cvnclient::Utf8ToUtf16(id);
        }
    }
    return u"";
}

bool AllZero(const std::string& mac) {
    return std::all_of(mac.begin(), mac.end(), [](char c) { return c == '0' || c == ':'; });
}

// The first interface by name that is not the loopback and has a non-zero
// address, written the Windows way: "00-1A-2B-3C-4D-5E".
std::u16string ReadMacAddress() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/class/net")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "lo") continue;
        const auto content = cvnclient::ReadWholeFile("/sys/class/net/" + name + "/address");
        if (!content) continue;
        std::string mac = Trimmed(*content);
        if (mac.empty() || AllZero(mac)) continue;
        for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return cvnclient::Utf8ToUtf16(mac);
    }
    return u"";
}

}  // namespace

extern "C" {

// Both identifiers are read once: the pointers handed out stay valid and
// unchanged for the life of the process.
const char16_t* KM3316_GetTerminalId(void) {
    static const std::u16string* id = new std::u16string(ReadTerminalId());
    return id->c_str();
}

const char16_t* KM3316_GetMACAddress(int32_t) {
    static const std::u16string* mac = new std::u16string(ReadMacAddress());
    return mac->c_str();
}

// The result is the length of the UTF-8 text, or -1 when the source does not
// convert or its UTF-8 form does not fit; the destination then holds the longest
// whole-character prefix that fits. The destination is always NUL-terminated.
int32_t StrToUTF8(const char* source, char* destination, int32_t destinationSize) {
    if (destination == nullptr || destinationSize <= 0) return -1;
    destination[0] = 0;
    if (source == nullptr) return -1;
    const auto utf8 = cvnclient::Convert(cvnclient::AnsiCodePageName().c_str(), "UTF-8", source);
    if (!utf8) return -1;
    const std::string_view fit = cvnclient::Utf8Prefix(*utf8, static_cast<size_t>(destinationSize) - 1);
    std::memcpy(destination, fit.data(), fit.size());
    destination[fit.size()] = 0;
    return fit.size() == utf8->size() ? static_cast<int32_t>(fit.size()) : -1;
}

void _KM3316_Free(void* hostAllocated) { std::free(hostAllocated); }

}  // extern "C"
