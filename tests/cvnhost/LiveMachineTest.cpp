// cvnhost --once with the Linux collector on this machine, against the
// system's own tools: what the table and the reports hold is what dpkg says.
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
    for (const std::string& row : fakes::Rows(
             Database(), "SELECT SoftwareName || char(9) || version FROM tlkTerminalSoftware WHERE location = 'dpkg'")) {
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

}  // namespace
}  // namespace clienttest::tool
