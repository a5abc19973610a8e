/*
 * Converts text between UTF-8, UTF-16 and the encodings iconv knows. The Unicode pair goes through
 * the hostres::utf8 helpers and replaces malformed input, while Convert refuses it and returns
 * nothing. No state is kept here between calls: each Convert opens and closes its own iconv
 * descriptor.
 */
#include "common/Text.h"

#include "platform/CodePage.h"
#include "platform/CodePageName.h"
#include "platform/Utf8.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cvnclient {

size_t U16Length(const char16_t* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

std::u16string_view U16View(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, U16Length(text));
}

void AppendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    hostres::utf8::Append(out, cp);
}

std::string Utf16ToUtf8(std::u16string_view text) {
    return hostres::utf8::FromUtf16(text, hostres::utf8::Malformed::kReplaced);
}

std::u16string Utf8ToUtf16(std::string_view text) {
    return hostres::utf8::ToUtf16(text, hostres::utf8::Malformed::kReplaced);
}

bool IsValidUtf8(std::string_view text) {
    return hostres::utf8::IsValid(text.substr(hostres::AsciiPrefixLength(text)));
}

std::string AnsiCodePageName() { return hostres::ResolveAnsiCodePageName("cvnclient"); }

std::optional<std::string> Convert(const char* from, const char* to, std::string_view input) {
    // iconv_open takes the target encoding first.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    bool ok = true;
    // Each pass converts as much as fits in the buffer and appends it before looking at the
    // result, since a call that fails with E2BIG has still produced output. Once the input is used
    // up, the passes flush until one yields nothing; empty input goes straight to the flush.
    for (;;) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        // A final call with a null input flushes any shift state.
        const size_t r =
            inLeft > 0 ? iconv(cd, &in, &inLeft, &outPtr, &outLeft) : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            ok = false;  // EILSEQ or EINVAL: the input does not convert
            break;
        }
        if (inLeft == 0 && outPtr == buffer) break;
        if (inLeft == 0) {
            // The flush produced output; flush once more until nothing is left.
            continue;
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

std::string_view Utf8Prefix(std::string_view utf8, size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    // The byte at the cut exists, as the text is longer than maxBytes. For "a€" (61 E2 82 AC) and
    // a limit of 3, the cut moves from AC over 82 to E2 and leaves "a".
    size_t cut = maxBytes;
    // Step back over continuation bytes so the cut falls on a character start.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return utf8.substr(0, cut);
}

}  // namespace cvnclient
