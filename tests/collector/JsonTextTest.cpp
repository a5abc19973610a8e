// The JSON reader under the browser-extension lists: values, bounds, and texts
// that are not quite UTF-8.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "collector/files/JsonText.h"
#include "common/Text.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::Fixture;

TEST(Json, ValuesAndEscapes) {
    const auto doc = json::Parse(R"( {"a": [1, -2.5e3, true, false, null], "s": "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",
                                      "lone": "\ud800!", "o": {}} )");
    ASSERT_TRUE(doc.has_value());
    const json::Value* a = doc->Get("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_EQ(a->items[1].number, -2500);
    EXPECT_TRUE(a->items[2].IsTrue());
    EXPECT_EQ(a->items[4].type, json::Value::Type::Null);
    EXPECT_EQ(doc->Get("s")->Text(), "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(doc->Get("lone")->Text(), "\xEF\xBF\xBD!");
    EXPECT_EQ(doc->Get("o")->type, json::Value::Type::Object);
    EXPECT_EQ(doc->Get("missing"), nullptr);
}

TEST(Json, MembersKeepDocumentOrderAndTheFirstOfTwinsIsFound) {
    const auto doc = json::Parse(R"({"b": 1, "a": 2, "b": 3, "\u0000": "nul\u0000"})");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->members.size(), 4u);
    EXPECT_EQ(doc->members[0].first, "b");
    EXPECT_EQ(doc->members[1].first, "a");
    EXPECT_EQ(doc->Get("b")->number, 1);
    EXPECT_EQ(doc->members[3].first, std::string(1, '\0'));
    EXPECT_EQ(doc->members[3].second.Text(), std::string("nul\0", 4));
    EXPECT_EQ(json::Parse("\xEF\xBB\xBF[7]")->items.at(0).number, 7);  // a byte-order mark is skipped
    EXPECT_EQ(json::Parse("18446744073709551616")->number, 18446744073709551616.0);
    EXPECT_EQ(json::Parse("-9223372036854775808")->number, -9223372036854775808.0);
}

TEST(Json, MalformedDocumentsAreRefused) {
    for (const char* text : {"",
                             "{",
                             "{\"a\":}",
                             "[1,]",
                             "{\"a\":1,}",
                             "\"unterminated",
                             "\"bad \\x escape\"",
                             "\"raw\ncontrol\"",
                             "tru",
                             "01x",
                             "{} extra",
                             "{'a':1}",
                             "+1",
                             "[\"\\u12\"]",
                             "1e400",
                             "[1 2]",
                             "{\"a\" 1}",
                             "{1:2}",
                             "/* c */ 1",
                             "[\"\\ud800\\u12\"]",
                             "\xEF\xBB",
                             "\x80",
                             "[\x80]",
                             "\xEF\xBB\xBF"}) {
        EXPECT_FALSE(json::Parse(text).has_value()) << text;
    }
    // A NUL byte is never JSON, also after a whole value.
    for (const std::string& text : {std::string("{}\0", 3), std::string("{}\0{", 4), std::string("[\"a\0\"]", 6)}) {
        EXPECT_FALSE(json::Parse(text).has_value()) << text;
    }
    EXPECT_FALSE(json::Parse(std::string(json::kMaxDepth + 2, '[') + std::string(json::kMaxDepth + 2, ']')));
    EXPECT_TRUE(json::Parse(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')));
    // Too many values for their tree to be worth building.
    std::string many = "[0";
    for (size_t i = 0; i < json::kMaxValues; ++i) many += ",0";
    EXPECT_FALSE(json::Parse(many + "]").has_value());
    const std::string text = Fixture("browsers/extensions.json");
    for (size_t n = 0; n + 2 < text.size(); ++n) {
        EXPECT_FALSE(json::Parse(std::string_view(text).substr(0, n)).has_value()) << n;
    }
}

// What JSON calls a number, as the browsers' own readers do: no leading zero,
// digits on both sides of the point; too small is zero, too large is refused.
TEST(Json, NumbersFollowTheJsonGrammar) {
    const struct {
        const char* text;
        std::optional<double> number;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"12", 12},
        {"-2.5e3", -2500},
        {"1E+2", 100},
        {"1e-2", 0.01},
        {"1e-400", 0},
        {"1e400", {}},
        {"01", {}},
        {"-01", {}},
        {"00", {}},
        {".5", {}},
        {"-.5", {}},
        {"1.", {}},
        {"1.e5", {}},
        {"1e", {}},
        {"-", {}},
        {"+1", {}},
        {"0x1", {}},
        {"Infinity", {}},
        {"NaN", {}},
        {"1_000", {}},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        const auto doc = json::Parse(std::string("[") + c.text + "]");
        ASSERT_EQ(doc.has_value(), c.number.has_value()) << c.text;
        if (!doc) continue;
        ASSERT_EQ(doc->items.size(), 1u);
        EXPECT_EQ(doc->items[0].type, json::Value::Type::Number) << c.text;
        EXPECT_EQ(doc->items[0].number, *c.number) << c.text;
    }
}

TEST(Json, BoundsCountEveryValueAndEveryLevel) {
    // kMaxDepth levels below the root, in arrays and in objects; a scalar counts as a level.
    std::string objects;
    for (int i = 0; i < json::kMaxDepth; ++i) objects += "{\"k\":";
    const std::string close(json::kMaxDepth, '}');
    EXPECT_TRUE(json::Parse(objects + "{}" + close));
    EXPECT_TRUE(json::Parse(objects + "0" + close));
    EXPECT_FALSE(json::Parse(objects + "{\"k\":{}}" + close));
    EXPECT_FALSE(json::Parse(objects + "[0]" + close));
    EXPECT_TRUE(json::Parse(std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']')));
    EXPECT_FALSE(json::Parse(std::string(json::kMaxDepth + 1, '[') + "0" + std::string(json::kMaxDepth + 1, ']')));
    // The root and its items: exactly kMaxValues values pass, one more does not.
    std::string values = "[0";
    for (size_t i = 2; i < json::kMaxValues; ++i) values += ",0";
    EXPECT_TRUE(json::Parse(values + "]"));
    EXPECT_FALSE(json::Parse(values + ",{}]"));
    EXPECT_FALSE(json::Parse(values + ",\"s\"]"));
    // Keys are not values.
    std::string members = "{\"0\":0";
    for (size_t i = 2; i < json::kMaxValues; ++i) members += ",\"" + std::to_string(i) + "\":0";
    EXPECT_TRUE(json::Parse(members + "}"));
    // A longer document is refused unread, whatever it holds.
    std::string large = "[0]" + std::string(json::kMaxBytes - 3, ' ');
    EXPECT_TRUE(json::Parse(large));
    EXPECT_FALSE(json::Parse(large + " "));
}

// A record field received the reader's text through the UTF-8 decoder, which
// makes each byte of a malformed sequence one U+FFFD: a text with such bytes
// reads as that, and costs neither its document nor its neighbours.
TEST(Json, MalformedUtf8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* raw;
        std::string text;
    } cases[] = {
        {"caf\xE9", "caf" + r},  // Latin-1
        {"\x80"
         "a\xBF",
         r + "a" + r},        // lone continuation bytes
        {"\xE4\xB8", r + r},  // cut before the closing quote
        {"\xE4\xB8"
         "a\xE4\xB8\xAD",
         r + r + "a\xE4\xB8\xAD"},
        {"\xC0\xAF \xE0\x80\xAF", r + r + " " + r + r + r},                         // overlong
        {"\xED\xA0\x80", r + r + r},                                                // a surrogate
        {"\xF4\x90\x80\x80 \xF5\x80 \xFF", r + r + r + r + " " + r + r + " " + r},  // past U+10FFFF
        {"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // the edges of valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, cvnclient::Utf16ToUtf8(cvnclient::Utf8ToUtf16(c.raw))) << c.raw;
        const auto doc = json::Parse(std::string("{\"") + c.raw + "\": [\"" + c.raw + "\", 1]}");
        ASSERT_TRUE(doc.has_value()) << c.raw;
        ASSERT_EQ(doc->members.size(), 1u);
        EXPECT_EQ(doc->members[0].first, c.text) << c.raw;
        ASSERT_EQ(doc->members[0].second.items.size(), 2u);
        EXPECT_EQ(doc->members[0].second.items[0].Text(), c.text) << c.raw;
    }
    EXPECT_EQ(json::Parse("\"\xE9\\n\\u00e9\\\"\xE9\"")->Text(), r + "\n\xC3\xA9\"" + r);  // among escapes
}

// JSON.stringify writes a lone surrogate of a string as its escape: it becomes
// U+FFFD, and a pair split by anything is two lone halves.
TEST(Json, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* escaped;
        std::string text;
    } cases[] = {
        {R"(\ud800!)", r + "!"},
        {R"(\udc00)", r},
        {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
        {R"(\ud800\ud800\udc00)", r + "\xF0\x90\x80\x80"},
        {R"(\ud800\u0041)", r + "A"},
        {R"(\ude00\ud83d)", r + r},
        {R"(\ud83d \ude00)", r + " " + r},
        {R"(\ud83d\n\ude00)", r + "\n" + r},
        {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain text
        {R"(\\\ud800)", "\\" + r},
        {R"(\"\ud800\")", "\"" + r + "\""},
        {R"(\ud800)", r},
    };
    for (const auto& c : cases) {
        const auto doc = json::Parse(std::string("{\"") + c.escaped + "\": \"" + c.escaped + "\"}");
        ASSERT_TRUE(doc.has_value()) << c.escaped;
        ASSERT_EQ(doc->members.size(), 1u);
        EXPECT_EQ(doc->members[0].first, c.text) << c.escaped;
        EXPECT_EQ(doc->members[0].second.Text(), c.text) << c.escaped;
    }
}

}  // namespace
