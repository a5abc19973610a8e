#include "report/ReportWriter.h"

#include "platform/CodePage.h"
#include "report/ReportText.h"

namespace hostres {

namespace {

// What the escape, the conversion and AppendXmlChars below make of an ASCII
// text where ASCII converts to itself: the five specials as entities, the
// controls XML cannot carry (and NUL) dropped, every other byte widened.
void AppendAsciiXml(std::u16string& out, std::string_view ascii) {
    static constexpr struct {
        char special;
        std::u16string_view entity;
    } kEntities[] = {{'&', u"&amp;"}, {'\'', u"&apos;"}, {'"', u"&quot;"}, {'<', u"&lt;"}, {'>', u"&gt;"}};
    for (const char ch : ascii) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte > '>') {  // past every special and control: most bytes of a text
            out.push_back(static_cast<char16_t>(byte));
            continue;
        }
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
        std::u16string_view entity;
        for (const auto& e : kEntities)
            if (e.special == ch) entity = e.entity;
        if (entity.empty()) {
            out.push_back(static_cast<char16_t>(byte));
        } else {
            out += entity;
        }
    }
}

}  // namespace

bool ReportWriter::AsciiConvertsToItself() {
    if (ascii_ == AsciiRule::kUnknown) {
        ascii_ = AsciiRule::kItself;
        for (int byte = 0; byte < 0x80; ++byte) {
            const char in = static_cast<char>(byte);
            if (env_.codePage.AnsiToWideMarked(std::string_view(&in, 1)) !=
                std::u16string(1, static_cast<char16_t>(byte))) {
                ascii_ = AsciiRule::kConverted;
                break;
            }
        }
    }
    return ascii_ == AsciiRule::kItself;
}

void ReportWriter::Text(std::string_view ansi) {
    if (AsciiPrefixLength(ansi) == ansi.size() && AsciiConvertsToItself()) {
        AppendAsciiXml(text_, ansi);
        return;
    }
    // Escaped before the conversion (the specials are ASCII in every code page the
    // platform uses); what the conversion makes of the other bytes is checked after.
    std::string escaped;
    AppendXmlChars(text_, env_.codePage.AnsiToWideMarked(XmlEscapeInto(ansi, escaped)));
}

void ReportWriter::Wide(const char16_t* text) {
    if (text != nullptr) text_ += XmlEscapeWide(text);
}

void ReportWriter::Open(std::u16string_view name) {
    text_ += u'<';
    text_ += name;
    text_ += u'>';
}

void ReportWriter::Close(std::u16string_view name) {
    text_ += u"</";
    text_ += name;
    text_ += u'>';
}

void ReportWriter::TextElement(std::u16string_view name, std::string_view ansi) {
    Open(name);
    Text(ansi);
    Close(name);
}

void ReportWriter::NumberElement(std::u16string_view name, int64_t value) {
    Open(name);
    Number(value);
    Close(name);
}

void ReportWriter::UnsignedElement(std::u16string_view name, uint64_t value) {
    Open(name);
    Unsigned(value);
    Close(name);
}

void ReportWriter::WideElement(std::u16string_view name, const char16_t* text) {
    Open(name);
    Wide(text);
    Close(name);
}

void ReportWriter::LiteralElement(std::u16string_view name, std::u16string_view literal) {
    Open(name);
    Literal(literal);
    Close(name);
}

}  // namespace hostres
