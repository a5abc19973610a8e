// The action a run counts a message under: read off the start tags of a large
// message, it is what the parsed document says, and text that is not as the
// plug-in writes it is parsed as before.
#include "cvnhost/MessageFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cvnclient::FormatMessage;

// A message past the size that is parsed whole: `head` then enough records.
std::u16string Large(const std::u16string& head, const std::u16string& tail) {
    std::u16string text = head;
    while (text.size() < (size_t{300} << 10)) text += u"<Item><Name>libfoo &amp; bar</Name></Item>";
    return text + tail;
}

TEST(MessageAction, LargeMessagesGiveWhatTheParsedDocumentGives) {
    struct Case {
        const char* what;
        std::u16string head, tail;
        const char* action;
    };
    const Case cases[] = {
        {"report", u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Asset><SoftwareInfoType action=\"Add\">",
         u"</SoftwareInfoType></Asset>", "Add"},
        {"single quotes, spaces", u"<Asset  id = '7'\n><Software action = 'Delete' >", u"</Software></Asset>",
         "Delete"},
        {"comment and CDATA first",
         u"<!-- action=\"No\" --><Asset><![CDATA[ <x action=\"No\"> ]]><T action=\"Update\">", u"</T></Asset>",
         "Update"},
        {"none", u"<Asset><Software>", u"</Software></Asset>", ""},
        {"entity in the value", u"<Asset><T action=\"A&amp;B\">", u"</T></Asset>", "A&B"},
        {"empty element first", u"<Asset><Empty/><T x=\"1\" action=\"Add\">", u"</T></Asset>", "Add"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string text = Large(c.head, c.tail);
        EXPECT_EQ(FormatMessage(text, false).action, c.action);
        EXPECT_EQ(FormatMessage(text, true).action, c.action);  // the parsed document's
    }
}

TEST(MessageAction, TextThatIsNotXmlIsStillParsedAndGivesNoAction) {
    const std::u16string broken = Large(u"<Asset><T action=\"Add", u"");
    EXPECT_EQ(FormatMessage(broken, false).action, "");
    EXPECT_FALSE(FormatMessage(broken, true).xmlError.empty());
}

}  // namespace
