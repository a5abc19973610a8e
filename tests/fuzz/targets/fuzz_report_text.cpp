// The report texts: bytes of a record text field through ReportWriter (XML
// escaping, then the ANSI code page's conversion to UTF-16) in the UTF-8 and
// GBK code pages, and a wide text from outside through its wide element. The
// elements are wrapped in a root: the result must be XML 1.0 to the letter
// (every character a Char, surrogates paired, no markup or stray "&" in a
// text) and parse back with pugixml into the same elements.
// Input: the field's bytes (a field ends at its first NUL; what follows the
// NUL is also taken as UTF-16LE units for the wide element).
#include "report/ReportWriter.h"
#include "tests/fuzz/targets/FuzzEnv.h"
#include "tests/fuzz/targets/XmlCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Environment utf8("UTF-8"), gbk("GBK");
    const auto part = fuzz::Parts(fuzz::Text(data, size), 2);
    const std::string_view field = part[0];
    const std::u16string wide = fuzz::Utf16Units(part[1]);

    // A record field of fixed width: the text cut at the width, perhaps within a character.
    char narrow[16] = {};
    field.copy(narrow, sizeof narrow - 1);

    const std::vector<std::u16string> names = {u"Text", u"Field", u"Wide"};
    for (fuzz::Environment* e : {&utf8, &gbk}) {
        hostres::ReportWriter writer(e->env);
        writer.TextElement(u"Text", field);
        writer.FieldElement(u"Field", narrow);
        writer.WideElement(u"Wide", wide.c_str());
        fuzz::RequireElements(writer.text(), names);
        fuzz::RequireParsesBack(writer.text(), names);
    }
    return 0;
}
