// The identity library of the stand-in host: the identity identifier is the
// AppInfo value "Runtime/IdentityID".
#include <cstring>
#include <string>

#include "common/AppInfoFile.h"
#include "common/Text.h"
#include "contract/abi.h"

extern "C" {

// 0 with the identifier in the ANSI code page; 1 when the key is absent; -1 when
// it does not convert or does not fit whole (an identifier cut short would be a
// different identifier). The buffer holds an empty text in every failure.
int32_t _GetIdentityID(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return -1;
    buffer[0] = 0;
    const auto value = cvnclient::ReadAppInfo("Runtime/IdentityID");
    if (!value) return 1;
    const auto ansi = cvnclient::Convert("UTF-8", cvnclient::AnsiCodePageName().c_str(), *value);
    if (!ansi || ansi->size() >= static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, ansi->c_str(), ansi->size() + 1);
    return 0;
}

}  // extern "C"
