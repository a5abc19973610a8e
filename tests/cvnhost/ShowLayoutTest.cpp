// The pieces of "cvnhost show" that need no database: widths, cuts, headers,
// glosses, the fitting of columns, the filters and the sort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvnhost/ShowTable.h"
#include "cvnhost/ShowText.h"

namespace cvnclient {
namespace {

// Calls the text and table functions of show directly, with small literal inputs, so no process or
// database is needed. The text tests compare cuts, headers, field keys and glosses with fixed
// results. The layout test narrows one table step by step and watches the count of columns left
// out. The sort and filter test builds a table in memory and passes the same one through several
// calls, so each step there starts from the rows and order the step before it left.
struct Cut {
    const char* text;
    size_t width;
    const char* expected;
};

TEST(ShowText, CutsToTheWidthWithAnEllipsis) {
    const Cut cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde\u2026"},
        {"办公套件", 8, "办公套件"},
        {"办公套件", 5, "办公\u2026"},
        {"办公套件", 4, "办\u2026"},
        {"e\u0301tude", 3, "e\u0301t\u2026"},
        {"abc", 1, "\u2026"},
        {"abc", 0, ""},
        {"", 0, ""},
    };
    for (const Cut& c : cases) {
        const std::string cut = CutToWidth(c.text, c.width);
        EXPECT_EQ(cut, c.expected) << c.text << " in " << c.width;
        // Not equality: a wide character that does not fit can leave a column unused.
        EXPECT_LE(DisplayWidth(cut), c.width) << c.text;
    }
}

TEST(ShowText, HeadersAreEnglishAndFieldsMatchEitherName) {
    const std::pair<const char*, const char*> headers[] = {
        {"SoftwareName", "Software"},
        {"HDSN", "Disk serial"},
        {"MAC", "MAC address"},
        {"PatchKBID", "KB"},
        {"cpuUsage", "CPU usage"},
        {"Name", "Name"},
        {"PatchKnowledgeId", "Patch knowledge id"},
        {"OSName", "OS name"},
        {"pid_vid", "Pid vid"},
        {"ID", "ID"},
    };
    for (const auto& [column, header] : headers) EXPECT_EQ(ColumnHeader(column), header) << column;
    // The key drops case, blanks, hyphens and underscores, so a header and a stored name can meet
    // in one spelling.
    EXPECT_EQ(FieldKey("Install date"), "installdate");
    EXPECT_EQ(FieldKey("InstallDate"), FieldKey("install-date"));
    EXPECT_EQ(FieldKey("PID_VID"), "pidvid");
}

TEST(ShowText, GlossesTheFixedWordsOnly) {
    // The column decides as well as the word: the same text is "working" for a device and "normal"
    // for an account.
    EXPECT_EQ(Gloss("HardwareState", "正常"), "working");
    EXPECT_EQ(Gloss("AccountStatus", "正常"), "normal");
    EXPECT_EQ(Gloss("Type", "自动"), "automatic");
    EXPECT_EQ(Gloss("Type", "U盘"), "USB flash drive");
    EXPECT_EQ(Gloss("frequency", "很少"), "rarely");
    EXPECT_EQ(Gloss("Name", "自动启动"), "");  // a word inside a text is not one of them
    EXPECT_EQ(Gloss("Name", "normal"), "");
}

// Counts a line once its newline is found; text after the last newline is dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(ShowLayout, FitsTheWidthByCuttingTheWidestThenLeavingOutTheLast) {
    const std::vector<std::string> header{"Name", "Size", "Path"};
    const std::vector<std::vector<std::string>> rows{
        {"alpha", "12", "/usr/share/alpha/a/very/long/path"},
        {"办公套件", "3456", "/opt"},
    };
    const std::vector<bool> right{false, true, false};
    // Starts at a value no layout here gives, so the 0 below shows that the call sets it. A width
    // of 0 means no limit.
    size_t left = 9;
    // Whole: aligned, numbers to the right, no trailing blanks.
    EXPECT_EQ(Lines(LayOutColumns(header, rows, right, 0, left)),
              (std::vector<std::string>{"Name      Size  Path", "alpha       12  /usr/share/alpha/a/very/long/path",
                                        "办公套件  3456  /opt"}));
    EXPECT_EQ(left, 0u);
    // Narrower: the long path is cut; the others keep their width.
    EXPECT_EQ(Lines(LayOutColumns(header, rows, right, 30, left)),
              (std::vector<std::string>{"Name      Size  Path", "alpha       12  /usr/share/al\u2026",
                                        "办公套件  3456  /opt"}));
    // Name takes 8, Size 4 and the two gaps 2 each, 16 in all; of 30 that leaves 14 for the path,
    // ellipsis included.
    EXPECT_EQ(left, 0u);
    // Too narrow for three: the last column is left out.
    const std::vector<std::string> two = Lines(LayOutColumns(header, rows, right, 16, left));
    // Name and Size need 8 + 2 + 4 = 14 of the 16, which leaves room for the gap before Path but
    // not for any of its text.
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(two, (std::vector<std::string>{"Name      Size", "alpha       12", "办公套件  3456"}));
    // One column always stays, cut.
    for (const size_t width : {1, 5, 8, 12, 20, 25, 40}) {
        for (const std::string& line : Lines(LayOutColumns(header, rows, right, width, left)))
            EXPECT_LE(DisplayWidth(line), std::max<size_t>(width, 1)) << width << ": " << line;
    }
}

// IDs count from 1 in the order given, and an empty value becomes a null cell with empty text.
TableRows Table(const std::vector<std::string>& values) {
    TableRows table;
    table.columns = {"ID", "SoftwareSize"};
    for (size_t i = 0; i < values.size(); ++i) {
        Cell id{Cell::kNumber, std::to_string(i + 1), {}};
        Cell size{values[i].empty() ? Cell::kNull : Cell::kText, values[i], {}};
        table.rows.push_back({id, size});
    }
    return table;
}

std::vector<std::string> Sizes(const TableRows& table) {
    std::vector<std::string> out;
    for (const auto& row : table.rows) out.push_back(row[1].text);
    return out;
}

TEST(ShowRows, SortsNumbersByValueAndFiltersByEitherName) {
    TableRows table = Table({"10", "abc", "9", "", "2", "Abd", "2.5"});
    ShowOptions options;
    options.sort = "size";  // the header's name
    std::string error;
    ASSERT_TRUE(FilterAndSort(table, options, error)) << error;
    // Null comes first, then numbers by value, so 9 stands before 10, then texts without regard to
    // case: "abc" before "Abd".
    EXPECT_EQ(Sizes(table), (std::vector<std::string>{"", "2", "2.5", "9", "10", "abc", "Abd"}));
    options.descending = true;
    ASSERT_TRUE(FilterAndSort(table, options, error)) << error;
    EXPECT_EQ(Sizes(table), (std::vector<std::string>{"Abd", "abc", "10", "9", "2.5", "2", ""}));

    ShowOptions filter;
    // The third member chooses the match: true finds the text anywhere in the value, false wants
    // the whole value, both without regard to case. Rows that fail are removed from the table
    // itself, which is why "Abd" still leads here from the descending sort and the next filter
    // sees two rows.
    filter.filters = {{"SoftwareSize", "AB", true}};
    ASSERT_TRUE(FilterAndSort(table, filter, error)) << error;
    EXPECT_EQ(Sizes(table), (std::vector<std::string>{"Abd", "abc"}));
    filter.filters = {{"size", "ABC", false}};
    ASSERT_TRUE(FilterAndSort(table, filter, error)) << error;
    EXPECT_EQ(Sizes(table), (std::vector<std::string>{"abc"}));

    filter.filters = {{"bogus", "1", false}};
    EXPECT_FALSE(FilterAndSort(table, filter, error));
    // A header is put in parentheses where it differs from the stored name; ID has none.
    EXPECT_EQ(error, "--where: no field 'bogus'; the fields: ID, SoftwareSize (Size)");
}

}  // namespace
}  // namespace cvnclient
