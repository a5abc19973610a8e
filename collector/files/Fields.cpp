/*
 * Converts UTF-8 texts to the ANSI code page and cuts them to fixed-width record fields.
 * Conversion and cutting each ask CodePage for the name, which prefers the one held by this
 * thread's innermost CodePageOfCall and otherwise queries it anew. PutAnsi expects bytes already
 * in that code page, since it finds character boundaries by its rules.
 */
#include "collector/files/Fields.h"

#include <cstring>

#include "common/Text.h"

namespace cvncollector {

namespace {

thread_local const std::string* codePageOfCall = nullptr;

// The result may refer to `asked`, so the caller's string must live as long as the reference is
// used.
const std::string& CodePage(std::string& asked) {
    if (codePageOfCall != nullptr) return *codePageOfCall;
    asked = cvnclient::AnsiCodePageName();
    return asked;
}

}  // namespace

// Remembers the enclosing object's name, so nested objects must end in reverse order, on the
// thread that made them.
CodePageOfCall::CodePageOfCall() : name_(cvnclient::AnsiCodePageName()), outer_(codePageOfCall) {
    codePageOfCall = &name_;
}

CodePageOfCall::~CodePageOfCall() { codePageOfCall = outer_; }

std::string ToAnsi(std::string_view utf8) {
    std::string asked;
    const std::string& name = CodePage(asked);
    if (name == "UTF-8" || name == "utf-8" || name == "UTF8") {
        return cvnclient::IsValidUtf8(utf8) ? std::string(utf8) : cvnclient::Utf16ToUtf8(cvnclient::Utf8ToUtf16(utf8));
    }
    if (auto converted = cvnclient::Convert("UTF-8", name.c_str(), utf8)) return *converted;
    // Convert character by character so that one unknown character costs only itself.
    std::string out;
    const std::u16string wide = cvnclient::Utf8ToUtf16(utf8);
    for (size_t i = 0; i < wide.size(); ++i) {
        // A surrogate pair is converted as one character and so costs one "?", not two.
        size_t units = (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ? 2 : 1;
        const std::string one = cvnclient::Utf16ToUtf8(std::u16string_view(wide).substr(i, units));
        if (auto c = cvnclient::Convert("UTF-8", name.c_str(), one)) out += *c;
        else out += '?';
        i += units - 1;
    }
    return out;
}

namespace {

// Length of the character starting at `p` in the ANSI code page: UTF-8 lead
// bytes, or the double-byte rule of the GBK family (a lead byte 0x81-0xFE).
size_t CharLength(const std::string& codePage, const unsigned char* p, size_t left) {
    if (p[0] < 0x80) return 1;
    if (codePage.rfind("UTF", 0) == 0 || codePage.rfind("utf", 0) == 0) {
        size_t n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 1;
        return n <= left ? n : left;
    }
    return (p[0] >= 0x81 && p[0] <= 0xFE && left >= 2) ? 2 : 1;
}

}  // namespace

void PutAnsi(char* field, size_t width, std::string_view ansi) {
    std::memset(field, 0, width);
    if (width == 0) return;
    std::string asked;
    const std::string& codePage = CodePage(asked);
    const auto* bytes = reinterpret_cast<const unsigned char*>(ansi.data());
    size_t used = 0;
    while (used < ansi.size()) {
        const size_t n = CharLength(codePage, bytes + used, ansi.size() - used);
        // One byte stays for the terminator: at width 8, two three-byte characters fit (6 bytes),
        // a third would need 9.
        if (used + n > width - 1) break;
        used += n;
    }
    std::memcpy(field, ansi.data(), used);
}

}  // namespace cvncollector
