// Text conversions shared by the stand-in libraries and cvnhost: UTF-8 <-> UTF-16
// by hand (no locale involved) and the ANSI code page through iconv.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvnclient {

// Length in UTF-16 units of a NUL-terminated text; 0 for null.
size_t U16Length(const char16_t* text);
std::u16string_view U16View(const char16_t* text);

// Appends one code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t codePoint);

// Unpaired surrogates become U+FFFD, so the result is always valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);
// Malformed sequences become U+FFFD, one per offending byte.
std::u16string Utf8ToUtf16(std::string_view text);
// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// The iconv name of the ANSI code page: $CVN_ANSI_CODEPAGE when set, not empty
// and known to iconv, else "UTF-8" (an unknown name is warned about once); the
// plug-in reads the name by the same rule.
std::string AnsiCodePageName();

// Converts `input` from encoding `from` to encoding `to` with iconv. nullopt when
// iconv does not know an encoding or the input does not convert completely.
std::optional<std::string> Convert(const char* from, const char* to, std::string_view input);

// The longest prefix of `utf8` that fits in `maxBytes` without cutting a character.
std::string_view Utf8Prefix(std::string_view utf8, size_t maxBytes);

}  // namespace cvnclient
