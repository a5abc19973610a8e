#include "report/ReportWriter.h"

#include "report/ReportText.h"

namespace hostres {

void ReportWriter::Text(std::string_view ansi) {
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
