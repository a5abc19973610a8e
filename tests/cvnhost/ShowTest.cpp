// "cvnhost show": the stored snapshot of a home, read-only, as aligned columns
// or JSON, also while another cvnhost runs there.
#include <iconv.h>

#include <nlohmann/json.hpp>

#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

std::string ToGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* to = out.data();
    size_t inLeft = utf8.size(), outLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) throw std::runtime_error("not convertible to GBK");
    out.resize(out.size() - outLeft);
    return out;
}

// Terminal columns, by the rule the test texts need: CJK ideographs are two wide.
size_t Columns(const std::string& utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        width += c >= 0x4E00 && c <= 0x9FFF ? 2 : 1;
        i += length;
    }
    return width;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The display column at which `cell` starts in `line`.
std::optional<size_t> ColumnOf(const std::string& line, const std::string& cell) {
    const size_t at = line.find(cell);
    if (at == std::string::npos) return std::nullopt;
    return Columns(line.substr(0, at));
}

class Show : public ::testing::Test {
protected:
    // One --once over `inventory`, stored in the code page `codePage`.
    void Inventory(const fault::Inventory& inventory, const std::string& codePage = "UTF-8") {
        fault::WriteCollector(collector, inventory);
        const ProcessResult r =
            RunProcess(Cvnhost(home, {"--once"}),
                       CollectorEnvironment(collector, tmp / "debug.txt", {{"CVN_ANSI_CODEPAGE", codePage}}), {},
                       kRunSeconds);
        ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    }

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
};

TEST_F(Show, ListsEveryTypeWithItsRowsAndLeavesTheDatabaseAsItWas) {
    ASSERT_NO_FATAL_FAILURE(Inventory(fault::FirstInventory()));
    const std::string before = ReadFile(home + "/HostResource.db");

    const ProcessResult r = ShowProcess({"--home", home});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> rows;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream words(line);
        std::string type, count, table;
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
    for (const auto& [type, value] : expected) EXPECT_EQ(rows[type], value) << type << " in\n" << r.out;

    const ProcessResult json = ShowProcess({"--json", "--home", home});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json list = nlohmann::json::parse(json.out);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size() + 1, Lines(r.out).size());
    for (const auto& entry : list) {
        const std::string type = entry["type"];
        if (!expected.count(type)) continue;
        EXPECT_EQ(std::to_string(entry["rows"].get<int>()) + " " + entry["table"].get<std::string>(), expected.at(type));
    }

    // A type by its name, its singular, its table's name or in capitals: the same rows.
    const ProcessResult arp = ShowProcess({"arp", "--home", home});
    ASSERT_EQ(arp.exitCode, 0) << arp.err;
    EXPECT_EQ(Lines(arp.out).size(), 31u) << arp.out;
    EXPECT_TRUE(arp.out.starts_with("MAC ")) << arp.out;  // the key first; no ID column
    for (const char* alias : {"tlkHostArp", "ARP"}) EXPECT_EQ(ShowProcess({alias, "--home", home}).out, arp.out) << alias;
    EXPECT_EQ(ShowProcess({"service", "--home", home}).out, ShowProcess({"services", "--home", home}).out);

    EXPECT_EQ(ReadFile(home + "/HostResource.db"), before) << "show changed the database";
}

// Texts are stored in the ANSI code page; show converts them and counts wide characters twice.
TEST_F(Show, ConvertsTheCodePageAndAlignsWideTexts) {
    fault::Inventory inventory = fault::FirstInventory();
    hostres::SetFieldText(inventory.software[8].SoftwareName, ToGbk("pkg-008 办公套件"));
    hostres::SetFieldText(inventory.software[9].SoftwareName, "pkg-009 line\nbreak\x01");
    ASSERT_NO_FATAL_FAILURE(Inventory(inventory, "GBK"));

    const ProcessResult r = ShowProcess({"software", "--home", home}, {{"CVN_ANSI_CODEPAGE", "GBK"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 301u);
    const std::string& header = lines.front();
    ASSERT_TRUE(header.starts_with("SoftwareName ")) << header;
    const auto column = ColumnOf(header, "InstallDate");
    ASSERT_TRUE(column);
    size_t checked = 0;
    for (const std::string& line : lines) {
        if (!line.starts_with("pkg-00")) continue;
        EXPECT_EQ(ColumnOf(line, "20240115"), column) << line;
        ++checked;
    }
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
    EXPECT_EQ(names.count("pkg-009 line\nbreak\x01"), 1u);
    EXPECT_TRUE(rows[0]["ID"].is_number());

    // Read as UTF-8, the GBK bytes do not decode: U+FFFD, and the output stays UTF-8.
    const ProcessResult asUtf8 = ShowProcess({"software", "--home", home}, {{"CVN_ANSI_CODEPAGE", "UTF-8"}});
    ASSERT_EQ(asUtf8.exitCode, 0) << asUtf8.err;
    EXPECT_NE(asUtf8.out.find("pkg-008 \xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(asUtf8.out.find(ToGbk("办")), std::string::npos);
}

// The home lock is for runs: show reads beside the cvnhost that holds it.
TEST_F(Show, WorksWhileAnotherCvnhostRunsOnTheHome) {
    fault::WriteCollector(collector, fault::FirstInventory());
    fault::HostRun holder(home, collector, tmp / "debug.txt");
    ASSERT_TRUE(holder.WaitForInventory()) << Tail(holder.process().Err());
    const ProcessResult r = ShowProcess({"services", "--home", home});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 61u) << r.out;
    EXPECT_FALSE(holder.process().OutputClosed()) << "the holder ended";
    const ProcessResult stopped = holder.Stop();
    EXPECT_EQ(stopped.exitCode, 0) << Tail(stopped.err);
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

const Refusal kRefusals[] = {
    {"NoHome", nullptr, {"--home", "{home}"}, 2, "cvnhost: show: home directory {home}: No such file or directory"},
    {"NoDatabase", [](const std::string&) {}, {"arp", "--home", "{home}"}, 2,
     "{home}/HostResource.db: No such file or directory (no inventory was stored in this home yet)"},
    {"UnknownType", [](const std::string& h) { WriteFile(h + "/HostResource.db", ""); }, {"bogus", "--home", "{home}"},
     2, "cvnhost: show: unknown type 'bogus'; the types: software, hardware, "},
    {"NotADatabase", [](const std::string& h) { WriteFile(h + "/HostResource.db", std::string(4096, 'Z')); },
     {"--home", "{home}"}, 1, "HostResource.db: file is not a database"},
};

class ShowRefusal : public ::testing::TestWithParam<Refusal> {};

std::string Replaced(std::string text, const std::string& home) {
    for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
    return text;
}

TEST_P(ShowRefusal, SaysWhyAndChangesNothing) {
    const Refusal& c = GetParam();
    TempDir tmp;
    const std::string home = tmp / "home";
    if (c.make) {
        fs::create_directory(home);
        c.make(home);
    }
    const std::vector<std::string> before = ListDirectory(home);
    const std::string database = ReadFile(home + "/HostResource.db");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Replaced(a, home));
    const ProcessResult r = ShowProcess(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(Replaced(c.message, home)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fs::exists(home), c.make != nullptr);
    EXPECT_EQ(ListDirectory(home), before);
    EXPECT_EQ(ReadFile(home + "/HostResource.db"), database);
}

INSTANTIATE_TEST_SUITE_P(All, ShowRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clienttest::tool
