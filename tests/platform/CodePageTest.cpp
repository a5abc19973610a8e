#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/CodePageName.h"

namespace {

using hostres::ICodePage;

std::unique_ptr<ICodePage> Gbk() {
    auto codePage = hostres::MakeIconvCodePage("GBK");
    EXPECT_NE(codePage, nullptr);
    return codePage;
}

struct GbkCase {
    const char* gbk;
    const char16_t* wide;
    const char* utf8;
};

// The fixed texts the plug-in writes into 8-bit records, with their GBK bytes.
const GbkCase kGbkCases[] = {
    {"\xCE\xB4\xD6\xAA", u"未知", "未知"},
    {"\xB4\xD3\xB2\xBB", u"从不", "从不"},
    {"abc 123", u"abc 123", "abc 123"},
    {"", u"", ""},
};

TEST(CodePageTest, GbkRoundTrips) {
    auto gbk = Gbk();
    for (const GbkCase& c : kGbkCases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(gbk->AnsiToWide(c.gbk), c.wide);
        EXPECT_EQ(gbk->WideToAnsi(c.wide), c.gbk);
        EXPECT_EQ(gbk->AnsiToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(gbk->Utf8ToAnsi(c.utf8), c.gbk);
    }
}

TEST(CodePageTest, InvalidInputIsSkippedNotThrown) {
    auto gbk = Gbk();
    // 0xFF is no GBK lead byte; a lead byte cut off at the end is dropped.
    EXPECT_EQ(gbk->AnsiToWide(std::string_view("\xCE\xB4\xFF"
                                               "A\xD6",
                                               5)),
              u"未A");
    EXPECT_EQ(gbk->AnsiToUtf8("\xFF\xFF"
                              "ok"),
              "ok");
    // A lone surrogate, and a character GBK lacks (an emoji), are left out.
    EXPECT_EQ(gbk->WideToAnsi(u"a\xD800"
                              "b"),
              "ab");
    EXPECT_EQ(gbk->WideToAnsi(u"x\U0001F600y"), "xy");
    EXPECT_EQ(gbk->Utf8ToAnsi("\xE6\x9C\xAA\x80\xE7\x9F\xA5"), "\xCE\xB4\xD6\xAA");
    // Embedded NULs are data, not terminators.
    EXPECT_EQ(gbk->AnsiToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));

    auto utf8 = hostres::MakeIconvCodePage("UTF-8");
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(utf8->AnsiToWide("a\x80z"), u"az");
    EXPECT_EQ(utf8->AnsiToUtf8("\xC3\xA9\xC3"), "\xC3\xA9");
    EXPECT_EQ(utf8->WideToAnsi(u"未知"), "未知");
}

// Plain ASCII skips iconv only in a code page where ASCII converts to itself;
// elsewhere (EBCDIC, UTF-7's shifts) every byte still goes through it.
TEST(CodePageTest, AsciiConvertsByTheCodePagesOwnRules) {
    struct Case {
        const char* codePage;
        std::string_view ansi;
        std::u16string_view wide;
    };
    const Case cases[] = {
        {"UTF-8", std::string_view("a<&\t\0z", 6), std::u16string_view(u"a<&\t\0z", 6)},
        {"GBK", "libc6 2.36-9+deb12u4", u"libc6 2.36-9+deb12u4"},
        {"ISO-8859-1", "~{x}", u"~{x}"},
        {"IBM037", "A", u"\u00A0"},
        {"UTF-7", "a+AGE-b", u"aab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        auto codePage = hostres::MakeIconvCodePage(c.codePage);
        ASSERT_NE(codePage, nullptr);
        EXPECT_EQ(codePage->AnsiToWide(c.ansi), c.wide);
        EXPECT_EQ(codePage->AnsiToWideMarked(c.ansi), c.wide);
    }
}

TEST(CodePageTest, LongTextsConvertWhole) {
    auto gbk = Gbk();
    std::u16string wide;
    std::string bytes;
    // Each round adds 5 GBK bytes, so two-byte characters start at both odd and even offsets over
    // the 25000 bytes. A conversion done in pieces would have to carry split characters across.
    for (int i = 0; i < 5000; ++i) {
        wide += u"未知x";
        bytes += "\xCE\xB4\xD6\xAAx";
    }
    EXPECT_EQ(gbk->WideToAnsi(wide), bytes);
    EXPECT_EQ(gbk->AnsiToWide(bytes), wide);
}

TEST(CodePageTest, OneCodePageServesManyThreads) {
    auto gbk = Gbk();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads start. Mismatches are
        // counted atomically and judged once, after the joins.
        threads.emplace_back([&, t] {
            const GbkCase& c = kGbkCases[t % 2];
            for (int i = 0; i < 2000; ++i) {
                if (gbk->AnsiToWide(c.gbk) != c.wide || gbk->WideToAnsi(c.wide) != c.gbk) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// What iconv itself makes of `ansi` in UTF-16LE; nullopt when it rejects a byte.
std::optional<std::u16string> IconvToWide(const char* codePage, std::string_view ansi) {
    iconv_t cd = iconv_open("UTF-16LE", codePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(ansi.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(ansi.data());
    size_t inLeft = ansi.size();
    char* to = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    std::u16string wide((out.size() - outLeft) / 2, u'\0');
    std::memcpy(wide.data(), out.data(), wide.size() * 2);
    return wide;
}

// A UTF-8 code page converts well-formed texts without iconv: the result is
// iconv's to the unit, at the edges of every sequence length, for marks and
// noncharacters, beyond the BMP, and over a sweep of code points; malformed
// texts still go through iconv, one mark for each byte it rejects.
TEST(CodePageTest, WellFormedUtf8ConvertsAsIconvDoes) {
    std::vector<std::string> texts = {
        "",
        std::string("a\0b", 3),
        "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
        "\xEF\xBB\xBFlead and \xEF\xBB\xBF inner marks",
        "\xEF\xBF\xBE\xEF\xB7\x90\xEF\xBF\xBD",
        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80",
        "\xE4\xB8\xAD\xE6\x96\x87\xE8\xBD\xAF\xE4\xBB\xB6 libc6 \xC3\xA9t\xC3\xA9 <&>",
    };
    std::string sweep;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 7 : 977)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::u16string one = cp >= 0x10000
                                       ? std::u16string{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                        static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))}
                                       : std::u16string(1, static_cast<char16_t>(cp));
        sweep += hostres::Utf16ToUtf8(one);
    }
    texts.push_back(sweep);
    for (const char* name : {"UTF-8", "utf8"}) {
        SCOPED_TRACE(name);
        auto codePage = hostres::MakeIconvCodePage(name);
        ASSERT_NE(codePage, nullptr);
        for (const std::string& text : texts) {
            ASSERT_TRUE(hostres::IsValidUtf8(text));
            const std::optional<std::u16string> expected = IconvToWide("UTF-8", text);
            ASSERT_TRUE(expected.has_value()) << text;
            EXPECT_EQ(codePage->AnsiToWide(text), *expected) << text;
            EXPECT_EQ(codePage->AnsiToWideMarked(text), *expected) << text;
        }
        EXPECT_EQ(codePage->AnsiToWideMarked("a\x80z\xC3"), u"a\uFFFDz");
        EXPECT_EQ(codePage->AnsiToWideMarked("\xE6\x9C\xAA\xFF\xE7\x9F\xA5"), u"未\uFFFD知");
        EXPECT_EQ(codePage->AnsiToWide("\xE6\x9C\xAA\xFF\xE7\x9F\xA5"), u"未知");
    }
}

TEST(CodePageTest, UnknownCodePageGivesNull) { EXPECT_EQ(hostres::MakeIconvCodePage("NO-SUCH-CHARSET"), nullptr); }

TEST(CodePageTest, Utf8Utf16Helpers) {
    EXPECT_EQ(hostres::Utf8ToUtf16("a未\U0001F600"), u"a未\U0001F600");
    EXPECT_EQ(hostres::Utf16ToUtf8(u"a未\U0001F600"), "a未\U0001F600");
    // Overlong "/", an encoded surrogate and a cut sequence are dropped byte by byte.
    EXPECT_EQ(hostres::Utf8ToUtf16("x\xC0\xAFy\xED\xA0\x80z\xE6\x9C"), u"xyz");
    // A low surrogate before a high one forms no pair, so both are dropped.
    EXPECT_EQ(hostres::Utf16ToUtf8(std::u16string(u"a\xDC00\xD800")), "a");
    EXPECT_TRUE(hostres::IsValidUtf8("未知"));
    EXPECT_FALSE(hostres::IsValidUtf8("\xB4\xD3\xB2\xBB"));  // GBK "从不"
}

}  // namespace

namespace {

TEST(CodePageName, UnknownNamesReadAsUtf8WithOneWarning) {
    const char* saved = std::getenv("CVN_ANSI_CODEPAGE");
    const std::string previous = saved ? saved : "";
    const struct {
        const char* value;  // null: unset
        const char* resolved;
        bool warned;
    } cases[] = {
        {nullptr, "UTF-8", false}, {"", "UTF-8", false},       {"GBK", "GBK", false},
        {"BOGUS", "UTF-8", true},  {"BOGUS", "UTF-8", false},  // once per name
        {"UTF-8", "UTF-8", false}, {"NO-SUCH", "UTF-8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("CVN_ANSI_CODEPAGE", c.value, 1);
        } else {
            unsetenv("CVN_ANSI_CODEPAGE");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(hostres::ResolveAnsiCodePageName("component"), c.resolved);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), !c.warned) << err;
        if (c.warned) {
            EXPECT_EQ(err, std::string("component: unknown code page \"") + c.value +
                               "\" in CVN_ANSI_CODEPAGE, using UTF-8\n");
        }
    }
    if (saved) {
        setenv("CVN_ANSI_CODEPAGE", previous.c_str(), 1);
    } else {
        unsetenv("CVN_ANSI_CODEPAGE");
    }
}

}  // namespace
