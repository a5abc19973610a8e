// Text conversions behind ICodePage, built on glibc's iconv.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Env.h"

namespace hostres {

// A code page whose ANSI side is the iconv encoding `ansiName` ("GBK", "UTF-8" ...).
// Null when iconv does not know the name. Bytes that do not convert are skipped
// one at a time (one UTF-16 unit on the wide side); the result is never thrown.
// Safe to use from several threads at once.
std::unique_ptr<ICodePage> MakeIconvCodePage(const std::string& ansiName);

// UTF-8 <-> UTF-16 without iconv, with the same skipping rule: an invalid or
// truncated UTF-8 sequence loses its first byte, a lone surrogate is dropped.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// How many bytes at the start of `text` are ASCII, found eight at a time:
// most texts are ASCII throughout, and an ASCII byte is a whole character in
// every code page where ASCII converts to itself.
inline size_t AsciiPrefixLength(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

}  // namespace hostres
