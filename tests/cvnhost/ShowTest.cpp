// "cvnhost show": the stored snapshot of a home, read-only, as aligned columns
// or JSON, also while another cvnhost runs there.
#include <iconv.h>

#include <nlohmann/json.hpp>

#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

// Stores a known inventory in a temporary home with one run of cvnhost, then calls show on that
// home as a separate process and checks its output, its exit code and that it leaves the files
// alone. Helpers build GBK input and measure output in terminal columns rather than bytes, so
// alignment can be checked with Chinese text. The fixture does the storing and must finish before
// show has anything to read. The refusal cases use a fixture of their own, which prepares a
// missing, empty or broken home without a run.
std::string ToGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // Twice the input is ample, as a GBK character takes at most two bytes.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* to = out.data();
    size_t inLeft = utf8.size(), outLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    // Checked after the close, so the descriptor is released on failure too.
    if (rc == static_cast<size_t>(-1)) throw std::runtime_error("not convertible to GBK");
    // outLeft is the room iconv did not use; the rest is the converted text.
    out.resize(out.size() - outLeft);
    return out;
}

// Terminal columns, by the rule the test texts need: CJK ideographs are two wide.
size_t Columns(const std::string& utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells the length of the sequence, and the masks on the next line keep its
        // payload bits.
        const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // Each further byte adds six bits: 办 is E5 8A 9E, so 5 becomes 0x14A and then 0x529E, in
        // the wide range below. The bound on i + k keeps a cut sequence at the end from being read
        // past.
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        width += c >= 0x4E00 && c <= 0x9FFF ? 2 : 1;
        i += length;
    }
    return width;
}

// The header counts as a line, so a table of 30 rows gives 31.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The display column at which `cell` starts in `line`.
std::optional<size_t> ColumnOf(const std::string& line, const std::string& cell) {
    // find gives a byte offset, which is not a column: in "办a" the "a" is at byte 3 but column 2.
    const size_t at = line.find(cell);
    if (at == std::string::npos) return std::nullopt;
    return Columns(line.substr(0, at));
}

class Show : public ::testing::Test {
protected:
    // One --once over `inventory`, stored in the code page `codePage`.
    void Inventory(const fault::Inventory& inventory, const std::string& codePage = "UTF-8") {
        fault::WriteCollector(collector, inventory);
        const ProcessResult r = RunProcess(
            Cvnhost(home, {"--once"}),
            CollectorEnvironment(collector, tmp / "debug.txt", {{"CVN_ANSI_CODEPAGE", codePage}}), {}, kRunSeconds);
        // A failed ASSERT leaves this helper only, not the test that called it; callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
        ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    }

    // Declared before the paths built from it, and destroyed after them.
    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
};

TEST_F(Show, ListsEveryTypeWithItsRowsAndLeavesTheDatabaseAsItWas) {
    ASSERT_NO_FATAL_FAILURE(Inventory(fault::FirstInventory()));
    // Taken after the run and compared at the end, once the calls of show are done.
    const std::string before = ReadFile(home + "/HostResource.db");

    const ProcessResult r = ShowProcess({"--home", home});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> rows;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream words(line);
        std::string type, count, table;
        // Three words are enough; anything after the table's name is ignored. The header line goes
        // through the same way and is expected as "TYPE" with "ROWS TABLE".
        words >> type >> count >> table;
        rows[type] = count + " " + table;
    }
    const std::map<std::string, std::string> expected = {
        {"TYPE", "ROWS TABLE"},
        {"software", "300 tlkTerminalSoftware"},
        {"accounts", "20 tlkHostAccountInfo"},
        {"groups", "47 tlkTerminalHostGroup"},
        {"services", "60 tlkHostService"},
        {"drivers", "40 tlkTerminalHostDriver"},
        {"arp", "30 tlkHostArp"},
        {"hardware", "20 tlkTerminalDevice"},
        {"missing-patches", "12 tlkHostUninstallPatch"},
        {"outbox", "0 tlkHostResOutbox"},
    };
    // A type missing from the output reads as an empty text here, so it fails with its name and
    // the whole listing.
    for (const auto& [type, value] : expected) EXPECT_EQ(rows[type], value) << type << " in\n" << r.out;

    const ProcessResult json = ShowProcess({"--json", "--home", home});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_TRUE(list.is_array());
    // The JSON list has no header, hence the one more line in the text.
    EXPECT_EQ(list.size() + 1, Lines(r.out).size());
    for (const auto& entry : list) {
        const std::string type = entry["type"];
        // Types without an expected count are passed over; the sizes compared above still cover
        // them.
        if (!expected.count(type)) continue;
        EXPECT_EQ(std::to_string(entry["rows"].get<int>()) + " " + entry["table"].get<std::string>(),
                  expected.at(type));
    }

    // A type by its name, its singular, its table's name or in capitals: the same rows.
    const ProcessResult arp = ShowProcess({"arp", "--home", home});
    ASSERT_EQ(arp.exitCode, 0) << arp.err;
    EXPECT_EQ(Lines(arp.out).size(), 31u) << arp.out;
    // The key first, under a header in plain English; no ID column.
    EXPECT_TRUE(arp.out.starts_with("MAC address        IP address  State\n")) << arp.out;
    for (const char* alias : {"tlkHostArp", "ARP"})
        EXPECT_EQ(ShowProcess({alias, "--home", home}).out, arp.out) << alias;
    EXPECT_EQ(ShowProcess({"service", "--home", home}).out, ShowProcess({"services", "--home", home}).out);

    EXPECT_EQ(ReadFile(home + "/HostResource.db"), before) << "show changed the database";
}

// Texts are stored in the ANSI code page; show converts them and counts wide characters twice.
TEST_F(Show, ConvertsTheCodePageAndAlignsWideTexts) {
    fault::Inventory inventory = fault::FirstInventory();
    // The name goes in as GBK bytes, and both the run and show are told that code page.
    hostres::SetFieldText(inventory.software[8].SoftwareName, ToGbk("pkg-008 办公套件"));
    hostres::SetFieldText(inventory.software[9].SoftwareName, "pkg-009 line\nbreak\x01");
    ASSERT_NO_FATAL_FAILURE(Inventory(inventory, "GBK"));

    const ProcessResult r = ShowProcess({"software", "--home", home}, {{"CVN_ANSI_CODEPAGE", "GBK"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 301u);
    const std::string& header = lines.front();
    ASSERT_TRUE(header.starts_with("Software ")) << header;
    // The header gives the column where the dates must start. The row with four ideographs is the
    // hard one, because its bytes, characters and columns all differ in number.
    const auto column = ColumnOf(header, "Installed");
    ASSERT_TRUE(column);
    size_t checked = 0;
    for (const std::string& line : lines) {
        if (!line.starts_with("pkg-00")) continue;
        EXPECT_EQ(ColumnOf(line, "20240115"), column) << line;
        ++checked;
    }
    // pkg-000 to pkg-009. Without this count the loop could match no row and still pass.
    EXPECT_EQ(checked, 10u);
    EXPECT_NE(r.out.find("pkg-008 办公套件  "), std::string::npos) << r.out;
    // Controls would break the lines: they are shown as escapes.
    EXPECT_NE(r.out.find("pkg-009 line\\nbreak\\x01  "), std::string::npos) << r.out;

    const ProcessResult json = ShowProcess({"software", "--json", "--home", home}, {{"CVN_ANSI_CODEPAGE", "GBK"}});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json rows = nlohmann::json::parse(json.out);
    ASSERT_EQ(rows.size(), 300u);
    std::set<std::string> names;
    for (const auto& row : rows) names.insert(row["SoftwareName"].get<std::string>());
    EXPECT_EQ(names.count("pkg-008 办公套件"), 1u);
    // JSON escapes are undone by the parser, so the real newline and control byte come back,
    // unlike the visible escapes of the table.
    EXPECT_EQ(names.count("pkg-009 line\nbreak\x01"), 1u);
    EXPECT_TRUE(rows[0]["ID"].is_number());

    // Read as UTF-8, the GBK bytes do not decode: U+FFFD, and the output stays UTF-8.
    const ProcessResult asUtf8 = ShowProcess({"software", "--home", home}, {{"CVN_ANSI_CODEPAGE", "UTF-8"}});
    ASSERT_EQ(asUtf8.exitCode, 0) << asUtf8.err;
    EXPECT_NE(asUtf8.out.find("pkg-008 \xEF\xBF\xBD"), std::string::npos);
    // The raw GBK bytes must not slip through, as they would make the output invalid UTF-8.
    EXPECT_EQ(asUtf8.out.find(ToGbk("办")), std::string::npos);
}

// The home lock is for runs: show reads beside the cvnhost that holds it.
TEST_F(Show, WorksWhileAnotherCvnhostRunsOnTheHome) {
    fault::WriteCollector(collector, fault::FirstInventory());
    fault::HostRun holder(home, collector, tmp / "debug.txt");
    // Waits for the inventory, so that show has rows to find.
    ASSERT_TRUE(holder.WaitForInventory()) << Tail(holder.process().Err());
    const ProcessResult r = ShowProcess({"services", "--home", home});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 61u) << r.out;
    // Asked before Stop: if the holder had ended by itself, the read above would not have been
    // beside a running cvnhost.
    EXPECT_FALSE(holder.process().OutputClosed()) << "the holder ended";
    const ProcessResult stopped = holder.Stop();
    EXPECT_EQ(stopped.exitCode, 0) << Tail(stopped.err);
}

// For people: headers in plain English, the fixed Chinese words with their
// English, the columns fitted to the terminal; JSON keeps the stored values.
TEST_F(Show, GlossesFixedWordsAndFitsTheTerminal) {
    fault::Inventory inventory = fault::FirstInventory();
    hostres::SetFieldText(inventory.accounts[0].AccountType, "管理员");
    hostres::SetFieldText(inventory.accounts[0].AccountStatus, "正常");
    hostres::SetFieldText(inventory.devices[0].HardwareState, "正常");
    // 205 characters, far more than forty columns can hold, so this row has to be cut in the
    // narrow output.
    hostres::SetFieldText(inventory.software[3].InstallPath, "/opt/" + std::string(200, 'x'));
    ASSERT_NO_FATAL_FAILURE(Inventory(inventory));

    const ProcessResult accounts = ShowProcess({"accounts", "--home", home});
    ASSERT_EQ(accounts.exitCode, 0) << accounts.err;
    EXPECT_TRUE(accounts.out.starts_with("Account  Type                    Status         Password expires\n"))
        << accounts.out;
    EXPECT_NE(accounts.out.find("\nuser00   管理员 (administrator)  正常 (normal)  2030-01-01\n"), std::string::npos)
        << accounts.out;
    // A device that is "正常" works.
    EXPECT_NE(ShowProcess({"hardware", "--home", home}).out.find("Fault device 00  PCI   正常 (working)\n"),
              std::string::npos);
    // JSON is for programs, so the gloss in parentheses must not appear in it.
    const nlohmann::json rows = nlohmann::json::parse(ShowProcess({"accounts", "--json", "--home", home}).out);
    EXPECT_EQ(rows[0]["AccountType"], "管理员");
    EXPECT_EQ(rows[0]["AccountStatus"], "正常");

    // Forty columns: every line fits, long texts end in an ellipsis, the columns
    // that do not fit are left out and standard error says so.
    const ProcessResult narrow = ShowProcess({"software", "--home", home}, {{"COLUMNS", "40"}});
    ASSERT_EQ(narrow.exitCode, 0) << narrow.err;
    const std::vector<std::string> lines = Lines(narrow.out);
    ASSERT_EQ(lines.size(), 301u);
    for (const std::string& line : lines) EXPECT_LE(Columns(line), 40u) << line;
    EXPECT_TRUE(lines[0].starts_with("Software  ")) << lines[0];
    EXPECT_NE(lines[4].find("/opt/xxx"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("\u2026"), std::string::npos) << lines[4];
    EXPECT_NE(narrow.err.find("columns left out to fit 40 characters; --wide shows them all, --columns chooses"),
              std::string::npos)
        << narrow.err;
    // --wide: whole texts, every column, whatever the width.
    const ProcessResult wide = ShowProcess({"software", "--wide", "--home", home}, {{"COLUMNS", "40"}});
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    // Nothing is left out, so there is no notice on standard error either.
    EXPECT_EQ(wide.err, "");
    EXPECT_NE(wide.out.find("/opt/" + std::string(200, 'x') + "  "), std::string::npos);
    EXPECT_EQ(wide.out.find("\u2026"), std::string::npos);
    // This call gives no COLUMNS, and ShowProcess has removed any inherited one, so no width
    // applies.
    EXPECT_EQ(wide.out, ShowProcess({"software", "--home", home}).out);  // not a terminal: whole texts
}

// --columns, --where and --sort take a field by its header or its stored name,
// for people and for JSON alike.
TEST_F(Show, ChoosesColumnsFiltersAndSorts) {
    ASSERT_NO_FATAL_FAILURE(Inventory(fault::FirstInventory()));
    // "~" finds a part of the value without regard to case, and both conditions must hold.
    // "software" and "install path" are headers, "SoftwareName" a stored name. The minus before
    // the sort field turns the order round.
    const ProcessResult r = ShowProcess({"software", "--columns", "software,Version", "--where", "SoftwareName~PKG-02",
                                         "--where", "install path~/opt/", "--sort", "-version", "--home", home});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected{"Software  Version"};
    // From 29 down to 20. The names are 7 wide under a header of 8, so one blank of padding and
    // the gap of 2 make three.
    for (int i = 29; i >= 20; --i) expected.push_back("pkg-0" + std::to_string(i) + "   1.0." + std::to_string(i));
    EXPECT_EQ(Lines(r.out), expected) << r.out;

    const ProcessResult equal =
        ShowProcess({"services", "--where", "Name=SVC07", "--columns", "Name,Status", "--json", "--home", home});
    ASSERT_EQ(equal.exitCode, 0) << equal.err;
    // "=" wants the whole value but ignores case, so SVC07 finds svc07. The status is stored as
    // text and keeps its quotes.
    EXPECT_EQ(equal.out, "[\n  {\"Name\": \"svc07\", \"Status\": \"4\"}\n]\n");
    // A stable sort: the rows of one value keep their stored order.
    const ProcessResult sorted =
        ShowProcess({"services", "--columns", "name,status", "--sort", "-Status", "--home", home});
    const std::vector<std::string> byStatus = Lines(sorted.out);
    ASSERT_EQ(byStatus.size(), 61u) << sorted.out;
    EXPECT_EQ(byStatus[1], "svc01  4");
    EXPECT_EQ(byStatus[2], "svc02  4");
    // svc00 is stored before svc01, but its status 1 puts it behind the rows of status 4; it leads
    // its own group because it was stored first there.
    EXPECT_EQ(byStatus[41], "svc00  1");
    EXPECT_EQ(byStatus[60], "svc57  1");
    const ProcessResult none = ShowProcess({"groups", "--where", "name=nobody", "--home", home});
    // A filter that matches nothing is a result, not an error.
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(Lines(none.out).size(), 1u) << none.out;  // the header only

    // One bad name for each of the three options that take a field. Software is a good name beside
    // the bad one, and still nothing is printed.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"software", "--columns", "Software,Bogus"},
                                               {"software", "--where", "Bogus=1"},
                                               {"software", "--sort", "Bogus"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--home", home});
        const ProcessResult bad = ShowProcess(all);
        EXPECT_EQ(bad.exitCode, 2) << bad.err;
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find(": no field 'Bogus'; the fields: ID, InstallDate (Installed), "), std::string::npos)
            << bad.err;
    }
}

// --all --json: the whole inventory as one document, each type as `show TYPE --json` gives it.
TEST_F(Show, AllAsOneDocument) {
    ASSERT_NO_FATAL_FAILURE(Inventory(fault::FirstInventory()));
    const ProcessResult all = ShowProcess({"--all", "--json", "--home", home});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const nlohmann::json document = nlohmann::json::parse(all.out);
    ASSERT_TRUE(document.is_object());
    const nlohmann::json types = nlohmann::json::parse(ShowProcess({"--json", "--home", home}).out);
    // Equal sizes here and the contains check below together mean that both hold the same types.
    ASSERT_EQ(document.size(), types.size());
    for (const auto& entry : types) {
        const std::string type = entry["type"];
        ASSERT_TRUE(document.contains(type)) << type;
        const ProcessResult one = ShowProcess({type, "--json", "--home", home});
        EXPECT_EQ(document[type], nlohmann::json::parse(one.out)) << type;
        // The list can give null for a type's rows; the document then holds an empty array for it.
        EXPECT_EQ(document[type].size(), entry["rows"].is_null() ? 0 : entry["rows"].get<size_t>()) << type;
    }
    EXPECT_EQ(document["software"].size(), 300u);

    // For people: each type under a heading.
    const ProcessResult people = ShowProcess({"--all", "--home", home});
    ASSERT_EQ(people.exitCode, 0) << people.err;
    // The table's header follows the heading directly, with no blank line between them.
    EXPECT_NE(people.out.find("== software: installed software (300 rows)\nSoftware "), std::string::npos);
    EXPECT_NE(people.out.find("\n== arp: ARP table (30 rows)\nMAC address "), std::string::npos);
}

// What show refuses; it makes nothing in the home, not even a database.
struct Refusal {
    const char* name;
    std::function<void(const std::string& home)> make;  // null: no home at all
    std::vector<std::string> args;                      // after "show"; "{home}" is replaced
    int exitCode;
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Exit code 2 stands for a home, database or type that is not there, 1 for a file that cannot be
// read as a database. An empty HostResource.db is enough to get as far as the check of the type.
// Messages may be a part of the line printed.
const Refusal kRefusals[] = {
    {"NoHome", nullptr, {"--home", "{home}"}, 2, "cvnhost: show: home directory {home}: No such file or directory"},
    {"NoDatabase",
     [](const std::string&) {},
     {"arp", "--home", "{home}"},
     2,
     "{home}/HostResource.db: No such file or directory (no inventory was stored in this home yet)"},
    {"UnknownType",
     [](const std::string& h) { WriteFile(h + "/HostResource.db", ""); },
     {"bogus", "--home", "{home}"},
     2,
     "cvnhost: show: unknown type 'bogus'; the types: software, hardware, "},
    {"NotADatabase",
     [](const std::string& h) { WriteFile(h + "/HostResource.db", std::string(4096, 'Z')); },
     {"--home", "{home}"},
     1,
     "HostResource.db: file is not a database"},
};

class ShowRefusal : public ::testing::TestWithParam<Refusal> {};

std::string Replaced(std::string text, const std::string& home) {
    // 6 is the length of "{home}". The search starts again from the front each time, so `home`
    // must not contain the placeholder itself, or the loop would not end.
    for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
    return text;
}

TEST_P(ShowRefusal, SaysWhyAndChangesNothing) {
    const Refusal& c = GetParam();
    TempDir tmp;
    const std::string home = tmp / "home";
    // An empty function means that the home is not created; one that does nothing still gives an
    // empty home.
    if (c.make) {
        fs::create_directory(home);
        c.make(home);
    }
    // Names and database content are both taken before show runs, as a changed file would not show
    // in the list of names.
    const std::vector<std::string> before = ListDirectory(home);
    const std::string database = ReadFile(home + "/HostResource.db");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Replaced(a, home));
    const ProcessResult r = ShowProcess(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(Replaced(c.message, home)), std::string::npos) << r.err;
    // The reason goes to standard error alone, so a reader of the output gets no half table.
    EXPECT_EQ(r.out, "");
    // The home must exist afterwards exactly when the case made it.
    EXPECT_EQ(fs::exists(home), c.make != nullptr);
    EXPECT_EQ(ListDirectory(home), before);
    EXPECT_EQ(ReadFile(home + "/HostResource.db"), database);
}

INSTANTIATE_TEST_SUITE_P(All, ShowRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clienttest::tool
