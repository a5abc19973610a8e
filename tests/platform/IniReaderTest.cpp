#include <gtest/gtest.h>

#include <fstream>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"
#include "tests/fakes/TempDir.h"

namespace {

class IniReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        codePage_ = hostres::MakeIconvCodePage("GBK");
        ASSERT_NE(codePage_, nullptr);
        reader_ = std::make_unique<hostres::LinuxIniReader>(*codePage_);
    }
    // The temporary stream closes at the end of its statement, so the bytes are on file before the
    // path is returned. Binary mode keeps line ends and BOMs as given; writing the same name again
    // replaces the content.
    std::string Write(const std::string& bytes, const std::string& name = "CvnHostSysPatch.ini") {
        const std::string path = dir_.File(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::u16string Get(const std::string& path, std::u16string_view section = u"AllPatchsInfo",
                       std::u16string_view key = u"Added") {
        // The default is a text no file here contains, which tells a missing key from a key with
        // an empty value.
        return reader_->GetString(path, section, key, u"<default>");
    }

    // Members are destroyed in reverse order: the reader goes before the code page it was given,
    // and the directory goes last.
    fakes::TempDir dir_;
    std::unique_ptr<hostres::ICodePage> codePage_;
    std::unique_ptr<hostres::LinuxIniReader> reader_;
};

struct IniCase {
    const char* name;
    std::string content;
    std::u16string expected;  // for section "AllPatchsInfo", key "Added"
};

TEST_F(IniReaderTest, SectionAndKeyRules) {
    const IniCase cases[] = {
        {"plain", "[AllPatchsInfo]\nAdded=1\n", u"1"},
        {"names ignore ASCII case", "[allpatchsinfo]\nADDED=1\n", u"1"},
        {"blanks around names and value", "  [ AllPatchsInfo ]  \r\n\t Added \t= \t1 2 \r\n", u"1 2"},
        {"double quotes dropped", "[AllPatchsInfo]\nAdded=\" 1 \"\n", u" 1 "},
        {"single quotes dropped", "[AllPatchsInfo]\nAdded='0'\n", u"0"},
        {"unmatched quotes kept", "[AllPatchsInfo]\nAdded=\"1'\n", u"\"1'"},
        {"lone quote kept", "[AllPatchsInfo]\nAdded=\"\n", u"\""},
        {"empty value is a value", "[AllPatchsInfo]\nAdded=\n", u""},
        {"value keeps further =", "[AllPatchsInfo]\nAdded=a=b\n", u"a=b"},
        {"no final newline", "[AllPatchsInfo]\nAdded=7", u"7"},
        {"comment line skipped", "[AllPatchsInfo]\n;Added=1\nAdded=2\n", u"2"},
        {"commented section header", ";[AllPatchsInfo]\nAdded=1\n", u"<default>"},
        {"first key wins", "[AllPatchsInfo]\nAdded=1\nadded=2\n", u"1"},
        {"first section wins", "[AllPatchsInfo]\nOther=1\n[Next]\nAdded=3\n[ALLPATCHSINFO]\nAdded=2\n", u"<default>"},
        {"key of another section", "[Other]\nAdded=1\n[AllPatchsInfo]\nX=2\n", u"<default>"},
        {"key before any section", "Added=1\n[AllPatchsInfo]\n", u"<default>"},
        {"missing section", "[Other]\nAdded=1\n", u"<default>"},
        {"line without =", "[AllPatchsInfo]\nAdded\nAdded=5\n", u"5"},
        {"prefix of the key", "[AllPatchsInfo]\nAddedX=1\nAdd=2\n", u"<default>"},
        {"UTF-8 BOM", "\xEF\xBB\xBF[AllPatchsInfo]\nAdded=未知\n", u"未知"},
        {"UTF-8 without BOM", "[AllPatchsInfo]\nAdded=未知\n", u"未知"},
        {"not UTF-8: the ANSI code page", "[AllPatchsInfo]\nAdded=\xB4\xD3\xB2\xBB\n", u"从不"},
        {"empty file", "", u"<default>"},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get(Write(c.content)), c.expected);
    }
}

TEST_F(IniReaderTest, Utf16WithBom) {
    const std::u16string text = u"[AllPatchsInfo]\r\nAdded = 未知\r\n";
    std::string le = "\xFF\xFE";
    std::string be = "\xFE\xFF";
    // Shifts give the byte order whatever the host uses: 未 is U+672A, written 2A 67 in the first
    // file and 67 2A in the second.
    for (char16_t c : text) {
        le.push_back(static_cast<char>(c & 0xFF));
        le.push_back(static_cast<char>(c >> 8));
        be.push_back(static_cast<char>(c >> 8));
        be.push_back(static_cast<char>(c & 0xFF));
    }
    EXPECT_EQ(Get(Write(le)), u"未知");
    EXPECT_EQ(Get(Write(be)), u"未知");
}

TEST_F(IniReaderTest, MissingOrUnreadableFileGivesDefault) {
    EXPECT_EQ(Get(dir_.File("absent.ini")), u"<default>");
    EXPECT_EQ(Get(dir_.path()), u"<default>");  // a directory
    EXPECT_EQ(reader_->GetString(dir_.File("absent.ini"), u"s", u"k", u""), u"");
}

TEST_F(IniReaderTest, PathIsInTheAnsiCodePage) {
    const std::string utf8Path = Write("[AllPatchsInfo]\nAdded=1\n", "未知.ini");
    const std::string ansiPath = codePage_->Utf8ToAnsi(utf8Path);
    // If the conversion left the path unchanged, the lookup below would prove nothing about path
    // decoding.
    ASSERT_NE(ansiPath, utf8Path);
    EXPECT_EQ(Get(ansiPath), u"1");
}

TEST_F(IniReaderTest, OnlyTheFirstMebibyteIsRead) {
    std::string content = "[AllPatchsInfo]\nEarly=1\n";
    // The padding, one long comment line, ends 4 bytes before the limit. The newline and "Cut"
    // fill those, so the last line read has no "=" and gives no key.
    content += std::string(hostres::LinuxIniReader::kMaxFileBytes - content.size() - 4, ';');
    content += "\nCut=12345\nAdded=1\n";  // "Cut=" straddles the bound, "Added" lies past it
    const std::string path = Write(content);
    // A file over the limit is still read up to it, not refused.
    EXPECT_EQ(Get(path, u"AllPatchsInfo", u"Early"), u"1");
    EXPECT_EQ(Get(path, u"AllPatchsInfo", u"Cut"), u"<default>");
    EXPECT_EQ(Get(path), u"<default>");
}

}  // namespace
