#include "report/ReportText.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

hostres::SubscriberList<HostResChangedFunc> g_HostResChangedFuncs;

namespace hostres {

const char16_t* GetActionName(uint32_t action) {
    switch (action) {
        case 0:
            return u"Add";
        case 1:
            return u"Delete";
        case 2:
            return u"Update";
        default:
            return u"";
    }
}

namespace {

bool IsDroppedControlByte(unsigned char byte) {
    return (byte >= 0x01 && byte <= 0x08) || byte == 0x0B || byte == 0x0C || (byte >= 0x0E && byte <= 0x1F);
}

}  // namespace

std::string_view XmlEscapeInto(std::string_view text, std::string& buffer) {
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == 0x26 || byte == 0x27 || byte == 0x22 || byte == 0x3C || byte == 0x3E ||
            IsDroppedControlByte(byte)) {
            buffer = XmlEscape(text);
            return buffer;
        }
    }
    return text;
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case 0x26:
                out += "&amp;";
                continue;
            case 0x27:
                out += "&apos;";
                continue;
            case 0x22:
                out += "&quot;";
                continue;
            case 0x3C:
                out += "&lt;";
                continue;
            case 0x3E:
                out += "&gt;";
                continue;
            default:
                break;
        }
        if (!IsDroppedControlByte(byte)) out += ch;
    }
    return out;
}

namespace {

bool IsDroppedControl(char16_t unit) {
    return (unit >= 0x01 && unit <= 0x08) || unit == 0x0B || unit == 0x0C || (unit >= 0x0E && unit <= 0x1F);
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A unit AppendXmlChars copies as it is, whatever its neighbours.
bool IsPlainXmlUnit(char16_t unit) {
    return (unit >= 0x20 && unit < 0xD800) || (unit > 0xDFFF && unit < 0xFFFE) || unit == u'\t' || unit == u'\n' ||
           unit == u'\r';
}

}  // namespace

void AppendXmlChars(std::u16string& out, std::u16string_view text) {
    // Runs of plain units are copied at once: almost every text is one run.
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        while (i < text.size() && IsPlainXmlUnit(text[i])) ++i;
        out.append(text.data() + start, i - start);
        if (i == text.size()) return;
        const char16_t unit = text[i];
        if (unit < 0x20) {
            if (!IsDroppedControl(unit) && unit != 0) out += unit;
        } else if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += unit;
            out += text[++i];
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit) || unit == 0xFFFE || unit == 0xFFFF) {
            out += u'\uFFFD';
        } else {
            out += unit;
        }
        ++i;
    }
}

std::u16string XmlEscapeWide(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t plain = 0;  // start of the run not yet copied
    auto flush = [&](size_t end) { AppendXmlChars(out, text.substr(plain, end - plain)); };
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t* entity = nullptr;
        switch (text[i]) {
            case u'&':
                entity = u"&amp;";
                break;
            case u'\'':
                entity = u"&apos;";
                break;
            case u'"':
                entity = u"&quot;";
                break;
            case u'<':
                entity = u"&lt;";
                break;
            case u'>':
                entity = u"&gt;";
                break;
            default:
                continue;
        }
        flush(i);
        out += entity;
        plain = i + 1;
    }
    flush(text.size());
    return out;
}

namespace {

// atoi without its undefined behaviour on overflow: the value saturates.
int ParseLeadingInt(const char* p, const char* end) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    long long value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        // Capping after each digit keeps the product within long long however many digits follow.
        // The cap is one above INT_MAX so that -2147483648 stays reachable; a positive value is
        // lowered to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

}  // namespace

void FormatPatchDate(const char* in, char* out, size_t inWidth) {
    if (in == nullptr) return;
    const size_t length = strnlen(in, inWidth);
    const char* end = in + length;
    const char* first = static_cast<const char*>(std::memchr(in, '/', length));
    if (first == nullptr) {
        const size_t copied = length < kPatchDateSize - 1 ? length : kPatchDateSize - 1;
        std::memcpy(out, in, copied);
        out[copied] = '\0';
        return;
    }
    // For "3/14/2011" the first slash leads to 14 and the last to 2011, giving "2011-3-14". Each
    // number ends at its first non-digit, so a time after the year is ignored.
    const char* last = first;
    for (const char* p = first; p < end; ++p)
        if (*p == '/') last = p;
    const int a = ParseLeadingInt(in, end);
    const int b = ParseLeadingInt(first + 1, end);
    const int c = ParseLeadingInt(last + 1, end);
    std::snprintf(out, kPatchDateSize, "%d-%d-%d", c, a, b);  // snprintf cuts to 19 characters
}

int NotifyChangedFuncs(const char16_t* text) {
    // Subscribers run one after another on the calling thread, so a slow one delays the rest and
    // the caller.
    for (HostResChangedFunc fn : g_HostResChangedFuncs.Snapshot()) {
        if (fn == nullptr) continue;
        try {
            fn(text, 0);
        } catch (...) {
            // One failing subscriber must not stop the others or the push.
        }
    }
    return 1;
}

}  // namespace hostres
