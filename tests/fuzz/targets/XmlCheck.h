// Whether a produced UTF-16 text is well-formed XML 1.0, by the letter of
// its grammar and not only by what pugixml accepts: pugixml takes U+FFFE,
// C0 controls, lone surrogates and a bare "&" without a word, so the
// characters and the references are checked here, and the document is then
// parsed back with pugixml.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/targets/FuzzSupport.h"

namespace fuzz {

// XML 1.0, production [2] Char.
inline bool IsXmlChar(char32_t c) {
    // Surrogates 0xD800 to 0xDFFF fall in the gap between the second and third range, so a
    // reference such as "&#xD800;" is refused by this same test. 0x7F to 0x9F pass, since the
    // grammar allows them.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Shows the same memory as bytes, two per unit in the host's byte order, for use as the detail
// text of a failed Require. Nothing is copied, so the view is valid only as long as `text`'s
// buffer.
inline std::string_view Units(std::u16string_view text) {
    return std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The code points of `text`: every surrogate paired, every character a Char.
inline std::u32string RequireXmlChars(std::u16string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            Require(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF, "an unpaired high surrogate",
                    Units(text.substr(i)));
            // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The `++i` consumes the
            // low half here; otherwise the next round would report it as unpaired. The highest
            // pair gives 0x10FFFF, so a combined value stays within Char.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else {
            // A low surrogate that gets here had no high one before it, because the branch above
            // steps over the low half of a pair.
            Require(!(c >= 0xDC00 && c <= 0xDFFF), "an unpaired low surrogate", Units(text.substr(i)));
        }
        Require(IsXmlChar(c), "a character outside XML 1.0's Char", Units(text.substr(i)));
        out += c;
    }
    return out;
}

// Character data with references (production [43] content without markup):
// no "<", every "&" starts a reference to a Char, no "]]>".
inline void RequireCharData(std::u16string_view text) {
    // Called for its checks alone. The searches below can work on plain UTF-16 units, because the
    // ASCII characters they look for never occur inside a surrogate pair.
    RequireXmlChars(text);
    Require(text.find(u'<') == std::u16string_view::npos, "markup in a text", Units(text));
    Require(text.find(u"]]>") == std::u16string_view::npos, "\"]]>\" in a text", Units(text));
    // Going on from `amp + 1` instead of from the semicolon misses nothing: a name that passed the
    // checks holds no "&", so the next hit lies behind it. In "&a&amp;" the first name is "a&amp",
    // which is refused.
    for (size_t amp = text.find(u'&'); amp != std::u16string_view::npos; amp = text.find(u'&', amp + 1)) {
        const size_t semi = text.find(u';', amp);
        Require(semi != std::u16string_view::npos, "an \"&\" that starts no reference", Units(text.substr(amp)));
        const std::u16string_view name = text.substr(amp + 1, semi - amp - 1);
        if (name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"apos") continue;
        // The length test comes first because `name[1]` is read below. "&;" has an empty name and
        // "&#;" only the "#", and both end here.
        Require(name.size() >= 2 && name[0] == u'#', "an \"&\" that starts no reference", Units(text.substr(amp)));
        // Only a small "x" marks hexadecimal, as in the grammar. "&#X41;" is read as decimal and
        // fails on the "X".
        const bool hex = name[1] == u'x';
        const std::u16string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits keep `value` from wrapping: the largest are 0xFFFFFFFF and 99999999, and
        // both fit 32 bits. A longer number could wrap round to a permitted character. Leading
        // zeros count towards the eight.
        Require(!digits.empty() && digits.size() <= 8, "a malformed character reference", Units(text.substr(amp)));
        char32_t value = 0;
        for (const char16_t d : digits) {
            int v = -1;
            if (d >= u'0' && d <= u'9') v = d - u'0';
            else if (hex && d >= u'a' && d <= u'f') v = d - u'a' + 10;
            else if (hex && d >= u'A' && d <= u'F') v = d - u'A' + 10;
            Require(v >= 0, "a malformed character reference", Units(text.substr(amp)));
            // "&#x41;" goes 4, then 4 * 16 + 1 = 65, the letter A. "&#4A;" fails above, since
            // letters leave `v` at -1 unless `hex` is set.
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(v);
        }
        Require(IsXmlChar(value), "a character reference to no Char", Units(text.substr(amp)));
    }
}

// `text` is exactly <name>data</name> for each of `names` in order; the data of each.
inline std::vector<std::u16string_view> RequireElements(std::u16string_view text,
                                                        const std::vector<std::u16string>& names) {
    // The returned views point into the caller's buffer, not into copies, so the string behind
    // `text` must outlive them.
    std::vector<std::u16string_view> contents;
    for (const std::u16string& name : names) {
        const std::u16string open = u"<" + name + u">", close = u"</" + name + u">";
        // `substr` clamps to what is left, so a text that is too short compares unequal instead of
        // being read past its end. The `remove_prefix` that follows relies on this check having
        // passed.
        Require(text.substr(0, open.size()) == open, "an element missing or out of place", Units(text));
        text.remove_prefix(open.size());
        // The data ends at the first "<", which must then begin the closing tag. For
        // "<A>x<b/></A>" the data is "x", the rest starts with "<b/>", and the comparison with
        // "</A>" fails.
        const size_t end = text.find(u'<');
        Require(end != std::u16string_view::npos, "an element not closed", Units(text));
        contents.push_back(text.substr(0, end));
        text.remove_prefix(end);
        Require(text.substr(0, close.size()) == close, "an element holding markup", Units(text));
        text.remove_prefix(close.size());
    }
    Require(text.empty(), "markup after the elements", Units(text));
    // The data is checked only after the whole structure has matched, so a missing or misplaced
    // element is reported before a bad character inside one.
    for (const std::u16string_view data : contents) RequireCharData(data);
    return contents;
}

// Does no checking of its own: a lone surrogate would come out as three bytes that are not valid
// UTF-8. Shifts bind tighter than `&` and `|`, so the expressions need no more brackets. U+20AC
// becomes E2 82 AC.
inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // The shift by 18 leaves at most 4 for 0x10FFFF, so the lead byte runs from F0 to F4.
        // U+1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `body` wrapped in <Root>, converted to UTF-8 and parsed back: one element
// per name, in order, whose decoded text holds only Chars.
inline void RequireParsesBack(std::u16string_view body, const std::vector<std::u16string>& names) {
    // The body is a row of sibling elements, while an XML document has exactly one root, hence the
    // wrapper.
    std::string utf8 = "<Root>";
    for (const char32_t c : RequireXmlChars(body)) AppendUtf8(utf8, c);
    utf8 += "</Root>";
    pugi::xml_document doc;
    // `parse_ws_pcdata` keeps a text made only of blanks as a node, which the default flags would
    // drop. Naming the encoding stops pugixml from guessing it from the first bytes.
    const pugi::xml_parse_result result =
        doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    Require(static_cast<bool>(result), "pugixml refuses the document", result.description());
    const pugi::xml_node root = doc.document_element();
    // A body that closed the wrapper early and opened another would show up as a sibling of the
    // root.
    Require(std::string_view(root.name()) == "Root" && !root.next_sibling(), "not one root element");
    pugi::xml_node child = root.first_child();
    for (const std::u16string& name : names) {
        std::string wanted;
        // Each UTF-16 unit is converted by itself, so the expected names must not contain
        // surrogate pairs.
        for (const char16_t c : name) AppendUtf8(wanted, c);
        // When there are too few elements `child` is a null node, whose type is not
        // `node_element`, so a missing element fails here too.
        Require(child.type() == pugi::node_element && wanted == child.name(), "pugixml sees other elements");
        // An element without data has no children and passes. A CDATA section has a node type of
        // its own and fails.
        for (pugi::xml_node n = child.first_child(); n; n = n.next_sibling())
            Require(n.type() == pugi::node_pcdata, "pugixml sees markup in a text");
        const std::string_view decoded = child.text().get();
        Require(IsUtf8(decoded), "pugixml decodes a text to broken UTF-8", decoded);
        for (size_t i = 0; i < decoded.size(); ++i) {
            // Bytes are enough for this test: in valid UTF-8 the bytes of a multi-byte character
            // are all 0x80 or above, so one below 0x20 is a real control character.
            const auto b = static_cast<unsigned char>(decoded[i]);
            Require(b >= 0x20 || b == 0x9 || b == 0xA || b == 0xD, "pugixml decodes a text to a control character",
                    decoded.substr(i));
            // U+FFFE is EF BF BE and U+FFFF is EF BF BF. The size is tested before the third byte
            // is read, so an EF near the end is not read past.
            Require(!(b == 0xEF && decoded.substr(i + 1, 1) == "\xBF" && decoded.size() > i + 2 &&
                      static_cast<unsigned char>(decoded[i + 2]) >= 0xBE),
                    "pugixml decodes a text to U+FFFE or U+FFFF", decoded.substr(i));
        }
        child = child.next_sibling();
    }
    Require(!child, "pugixml sees more elements");
}

}  // namespace fuzz
