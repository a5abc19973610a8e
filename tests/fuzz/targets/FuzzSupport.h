// What the fuzz targets share: the input as text, cut into parts, and the
// checks whose failure is a finding (abort, so that libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The collector's texts are read as UTF-8 and its times in UTC, whatever the
// machine that fuzzes: a finding must reproduce anywhere.
inline void FixEnvironment() {
    setenv("CVN_ANSI_CODEPAGE", "UTF-8", 1);
    setenv("TZ", "UTC", 1);
}

inline std::string_view Text(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes into at most `count` parts (the last takes the
// rest, NULs included); missing parts are empty. Text files hold no NUL, so
// a multi-file input is its files joined by NUL bytes.
inline std::vector<std::string_view> Parts(std::string_view input, size_t count) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

// The bytes as UTF-16LE units (an odd last byte is left out), up to the first NUL unit.
inline std::u16string Utf16Units(std::string_view bytes) {
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit =
            static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == 0) break;
        units += unit;
    }
    return units;
}

// The first byte picks one of `count` parsers; the rest is their input.
inline size_t Choice(std::string_view& input, size_t count) {
    if (input.empty()) return 0;
    const size_t choice = static_cast<unsigned char>(input.front()) % count;
    input.remove_prefix(1);
    return choice;
}

// Targets that hold several parsers: the first byte picks the one that reads the rest.
template <size_t N>
int Dispatch(const uint8_t* data, size_t size, void (*const (&parsers)[N])(std::string_view)) {
    std::string_view input = Text(data, size);
    parsers[Choice(input, N)](input);
    return 0;
}

// The entry points of a target over the collector's parsers: a fixed environment,
// then the first byte of each input picks the parser of the rest.
#define FUZZ_PARSER_TARGET(parsers)                                           \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
        fuzz::FixEnvironment();                                               \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        return fuzz::Dispatch(data, size, parsers);                           \
    }

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  near:");
        for (unsigned char c : detail.substr(0, 64)) std::fprintf(stderr, " %02X", c);
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

inline void Require(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) Fail(what, detail);
}

// A fixed-width record field is terminated within its width.
template <size_t N>
std::string_view FieldOf(const char (&field)[N]) {
    const void* nul = std::memchr(field, '\0', N);
    Require(nul != nullptr, "record field without terminator", std::string_view(field, N));
    return std::string_view(field, static_cast<const char*>(nul) - field);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool IsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// A text field in the UTF-8 code page: terminated and whole characters only
// (a cut within a character would be half a character in every report).
template <size_t N>
void RequireUtf8Field(const char (&field)[N]) {
    const std::string_view text = FieldOf(field);
    Require(IsUtf8(text), "record field is not whole UTF-8 characters", text);
}

}  // namespace fuzz
