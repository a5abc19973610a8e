// cvnhost --once with the Linux collector on this machine, against the
// system's own tools: versions as dpkg gives them, processors as nproc and
// lscpu count them, the virtualisation as systemd-detect-virt names it.
#include <pugixml.hpp>

#include <map>
#include <sstream>

#include "tests/collector/SystemTool.h"
#include "tests/cvnhost/RunSupport.h"
#include "tests/fakes/SqliteRows.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

// package -> version of every installed package dpkg knows, by its name alone;
// a name installed for two architectures is left out (the table keys by name).
std::map<std::string, std::string> DpkgVersions(const std::string& listing) {
    std::map<std::string, std::string> versions;
    std::map<std::string, int> seen;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string status, name, version;
        if (!std::getline(fields, status, '\t') || !std::getline(fields, name, '\t') ||
            !std::getline(fields, version, '\t'))
            continue;
        if (status.size() < 2 || status[1] != 'i') continue;  // installed, whatever is wanted
        if (++seen[name] == 1) versions[name] = version;
        else versions.erase(name);
    }
    return versions;
}

class LiveMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        result_ = new ProcessResult(RunProcess(Cvnhost(Home(), {"--once"}), {}, {}, kRunSeconds));
    }
    static void TearDownTestSuite() {
        delete result_;
        delete tmp_;
    }
    static std::string Home() {
        if (tmp_ == nullptr) tmp_ = new TempDir;
        return *tmp_ / "home";
    }
    void SetUp() override {
        ASSERT_FALSE(result_->timedOut) << Tail(result_->err);
        ASSERT_EQ(result_->exitCode, 0) << Tail(result_->err, 40);
    }
    static std::string Database() { return Home() + "/HostResource.db"; }

    static inline TempDir* tmp_ = nullptr;
    static inline ProcessResult* result_ = nullptr;
};

TEST_F(LiveMachine, EveryDpkgVersionIsWholeInTheTableAndTheReport) {
    SKIP_WITHOUT_TOOL("dpkg-query");
    const auto listing = systemtool::Output("dpkg-query -W -f '${db:Status-Abbrev}\\t${Package}\\t${Version}\\n'");
    ASSERT_TRUE(listing);
    const std::map<std::string, std::string> dpkg = DpkgVersions(*listing);
    ASSERT_FALSE(dpkg.empty());

    std::map<std::string, std::string> table;
    for (const std::string& row :
         fakes::Rows(Database(),
                     "SELECT SoftwareName || char(9) || version FROM tlkTerminalSoftware WHERE location = 'dpkg'")) {
        const size_t tab = row.find('\t');
        table[row.substr(0, tab)] = row.substr(tab + 1);
    }
    for (const auto& [name, version] : dpkg) {
        const auto found = table.find(name);
        ASSERT_NE(found, table.end()) << name << " is not in the table";
        EXPECT_EQ(found->second, version) << name;
    }

    // The first inventory's software reports carry the same versions.
    std::map<std::string, std::string> reported;
    for (const std::string& name : ListDirectory(Home() + "/mq")) {
        if (!fault::IsSpoolName(name)) continue;
        const std::string bytes = ReadFile(Home() + "/mq/" + name);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf16_le));
        const pugi::xml_node type = doc.child("CorvaneTelkin").child("AssetsReport").child("SoftewareInfoType");
        for (pugi::xml_node s = type.child("SoftwareInfo").child("Software"); s; s = s.next_sibling("Software"))
            reported[s.child("Name").text().get()] = s.child("Version").text().get();
    }
    for (const auto& [name, version] : dpkg) {
        const auto found = reported.find(name);
        ASSERT_NE(found, reported.end()) << name << " is not in the reports";
        EXPECT_EQ(found->second, version) << name;
    }
}

// "Key:   value" lines of lscpu, by key.
std::map<std::string, std::string> LscpuFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

TEST_F(LiveMachine, ProcessorsCountAsNprocAndLscpuDo) {
    SKIP_WITHOUT_TOOL("nproc");
    const auto nproc = systemtool::Output("nproc --all");
    ASSERT_TRUE(nproc);
    const auto totals = fakes::Rows(Database(), "SELECT SUM(Threads), SUM(Cores), COUNT(*) FROM tlkHostProcessor");
    ASSERT_EQ(totals.size(), 1u);
    std::istringstream row(totals[0]);
    std::string threads, cores, sockets;
    std::getline(row, threads, '|');
    std::getline(row, cores, '|');
    std::getline(row, sockets, '|');
    EXPECT_EQ(threads, std::to_string(std::stoi(*nproc)));
    if (!systemtool::Present("lscpu")) return;
    const auto lscpu = systemtool::Output("LC_ALL=C lscpu");
    ASSERT_TRUE(lscpu);
    auto fields = LscpuFields(*lscpu);
    if (fields.count("Socket(s)") == 0 || fields.count("Core(s) per socket") == 0) return;  // some arm cores
    const int lscpuSockets = std::stoi(fields["Socket(s)"]);
    EXPECT_EQ(sockets, std::to_string(lscpuSockets));
    EXPECT_EQ(cores, std::to_string(lscpuSockets * std::stoi(fields["Core(s) per socket"])));
}

TEST_F(LiveMachine, VirtualisationIsWhatSystemdDetectVirtSays) {
    SKIP_WITHOUT_TOOL("systemd-detect-virt");
    // Exits 1 with "none" on bare metal: the text is what counts.
    FILE* pipe = popen("systemd-detect-virt 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    char text[64] = {};
    const size_t got = fread(text, 1, sizeof text - 1, pipe);
    pclose(pipe);
    std::string kind(text, got);
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == ' ')) kind.pop_back();
    EXPECT_EQ(fakes::Rows(Database(), "SELECT Virtualization FROM tlkHostVirtualization"),
              std::vector<std::string>{kind});
}

}  // namespace
}  // namespace clienttest::tool
