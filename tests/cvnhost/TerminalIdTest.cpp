// The terminal identifier of the utility library (KM3316_GetTerminalId): the
// first machine-id file that holds one, else one made once and kept in the
// home. A process reads it once, so every look is a new process: the test runs
// itself again as a child that prints what it got ($CVN_MACHINE_ID_FILES names
// the machine-id files, $CVN_HOST_HOME the home).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

#include "platform/CodePage.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

using TextFn = const char16_t* (*)();

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kIdC = "00000000000000000000000000000001";

// ---- the child's part --------------------------------------------------------------------

// Prints "terminal-id=[ID]" for the identifier of this new process. With
// $CVN_TEST_GO_FILE it first says "ready" and waits for that file, so that
// children started together ask at the same moment.
void PrintTerminalId() {
    if (const char* go = std::getenv("CVN_TEST_GO_FILE")) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < 20000 && access(go, F_OK) != 0; ++i) usleep(500);
    }
    const Library util("libCvnUtil.so");
    const auto get = util.Get<TextFn>("KM3316_GetTerminalId");
    const char16_t* id = get();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(get(), id);  // read once: the same text at every call
    std::printf("terminal-id=[%s]\n", hostres::Utf16ToUtf8(id).c_str());
}

// ---- the parent's part -------------------------------------------------------------------

std::string IdInOutput(const std::string& output) {
    const size_t start = output.find("terminal-id=[");
    if (start == std::string::npos) return "(none printed)";
    const size_t from = start + 13;
    return output.substr(from, output.find(']', from) - from);
}

bool LooksLikeMachineId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 010000;
}

std::map<std::string, std::string> Environment(const std::string& machineIdFiles, const std::string& home) {
    return {{"CVN_MACHINE_ID_FILES", machineIdFiles}, {"CVN_HOST_HOME", home}};
}

// The identifier a new process reads with these machine-id files and this home.
std::string IdOfANewProcess(const std::string& machineIdFiles, const std::string& home) {
    const auto r = fakes::RunThisTestInChild(Environment(machineIdFiles, home), {}, 60);
    EXPECT_EQ(r.outcome, fakes::TestChildResult::kPassed) << r.output;
    return IdInOutput(r.output);
}

class TerminalId : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(home);
        WriteFile(tmp / "a", kIdA + "\n");
        WriteFile(tmp / "b", kIdB + "\n");
        WriteFile(tmp / "padded", " \t" + kIdC + " \n\n");
        WriteFile(tmp / "empty", "");
        WriteFile(tmp / "blank", " \n\n");
        WriteFile(tmp / "uninitialized", "uninitialized\n");  // what systemd leaves before the first boot ends
        WriteFile(tmp / "upper", "0123456789ABCDEF0123456789ABCDEF\n");
        WriteFile(tmp / "short", kIdA.substr(1) + "\n");
        WriteFile(tmp / "long", kIdA + "0\n");
        WriteFile(tmp / "two", kIdA + "\n" + kIdB + "\n");
        fs::create_directory(tmp / "dir");
    }

    // The colon-separated list of these files of the test's.
    std::string Files(const std::vector<const char*>& names) const {
        std::string list;
        for (const char* name : names) {
            if (!list.empty()) list.push_back(':');
            list.append(*name == 0 ? std::string() : tmp / name);
        }
        return list;
    }

    TempDir tmp;
    const std::string home = tmp / "home";
    const std::string kept = home + "/terminal-id";
};

struct Order {
    std::vector<const char*> files;  // "" is an empty entry of the list
    const std::string* expected;
};

TEST_F(TerminalId, TheFirstMachineIdFileThatHoldsOneIsTheIdentifier) {
    if (fakes::InTestChild()) return PrintTerminalId();
    const Order orders[] = {
        {{"a", "b"}, &kIdA},
        {{"b", "a"}, &kIdB},
        {{"missing", "b"}, &kIdB},
        {{"empty", "blank", "b"}, &kIdB},
        {{"uninitialized", "upper", "short", "long", "two", "a"}, &kIdA},
        {{"dir", "b"}, &kIdB},
        {{"", "a", ""}, &kIdA},
        {{"padded", "a"}, &kIdC},  // white space around it is not part of it
    };
    for (const Order& order : orders) {
        const std::string files = Files(order.files);
        EXPECT_EQ(IdOfANewProcess(files, home), *order.expected) << files;
    }
    EXPECT_FALSE(fs::exists(kept)) << "an identifier was kept although the machine has one";
}

TEST_F(TerminalId, WithoutAMachineIdOneIsMadeOnceAndKeptPrivateInTheHome) {
    if (fakes::InTestChild()) return PrintTerminalId();
    const std::string none = Files({"missing", "empty", "uninitialized"});
    const mode_t oldMask = umask(0);  // the kept file's mode must not depend on it
    const std::string made = IdOfANewProcess(none, home);
    umask(oldMask);
    EXPECT_TRUE(LooksLikeMachineId(made)) << made;
    EXPECT_EQ(ReadFile(kept), made + "\n");
    EXPECT_EQ(ModeOf(kept), 0600u);
    EXPECT_EQ(ListDirectory(home), std::vector<std::string>{"terminal-id"});  // no temporary file left

    EXPECT_EQ(IdOfANewProcess(none, home), made) << "a second process must read the same";
    EXPECT_EQ(IdOfANewProcess("", home), made) << "an empty list is no machine-id file either";
    // A machine that gets a machine-id reports it; the kept one stays for a later loss.
    EXPECT_EQ(IdOfANewProcess(Files({"a"}), home), kIdA);
    EXPECT_EQ(ReadFile(kept), made + "\n");

    const std::string otherHome = tmp / "other-home";
    fs::create_directory(otherHome);
    const std::string other = IdOfANewProcess(none, otherHome);
    EXPECT_TRUE(LooksLikeMachineId(other)) << other;
    EXPECT_NE(other, made) << "two homes made the same identifier";
}

struct KeptFile {
    const char* name;
    std::string content;
    bool replaced;  // else it is read as it is
};

TEST_F(TerminalId, AKeptIdentifierThatIsEmptyOrMalformedIsReplaced) {
    if (fakes::InTestChild()) return PrintTerminalId();
    const KeptFile cases[] = {
        {"empty", "", true},
        {"blank", "\n", true},
        {"cut short", kIdA.substr(0, 20), true},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF\n", true},
        {"not hexadecimal", "0123456789abcdefg123456789abcdef\n", true},
        {"two identifiers", kIdA + "\n" + kIdB + "\n", true},
        {"binary", std::string("\0\x01\xFF", 3) + std::string(29, 'a'), true},
        {"valid", kIdB + "\n", false},
        {"valid without newline", kIdB, false},
    };
    for (const KeptFile& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kept, c.content);
        chmod(kept.c_str(), 0644);
        WriteFile(kept + ".tmp", "left by a process killed while writing");
        const std::string id = IdOfANewProcess(Files({"missing"}), home);
        if (c.replaced) {
            EXPECT_TRUE(LooksLikeMachineId(id)) << id;
            EXPECT_EQ(ReadFile(kept), id + "\n");
            EXPECT_EQ(ModeOf(kept), 0600u);
            EXPECT_FALSE(fs::exists(kept + ".tmp"));
        } else {
            EXPECT_EQ(id, kIdB);
            EXPECT_EQ(ReadFile(kept), c.content) << "a valid kept identifier is never rewritten";
        }
        fs::remove(kept + ".tmp");
    }
}

TEST_F(TerminalId, ProcessesThatStartTogetherAgreeOnOneIdentifier) {
    if (fakes::InTestChild()) return PrintTerminalId();
    for (const char* start : {"absent", "malformed"}) {
        SCOPED_TRACE(start);
        fs::remove(kept);
        if (std::string_view(start) == "malformed") WriteFile(kept, "uninitialized\n");
        const std::string go = tmp / "go";
        fs::remove(go);
        auto env = fakes::TestChildEnvironment(Environment(Files({"missing"}), home));
        env["CVN_TEST_GO_FILE"] = go;
        std::vector<std::unique_ptr<Process>> children;
        for (int i = 0; i < 8; ++i) children.push_back(std::make_unique<Process>(fakes::ThisTestCommand(), env));
        for (auto& child : children) ASSERT_TRUE(child->WaitForOutput("ready\n", 30)) << child->Err();
        WriteFile(go, "");
        std::set<std::string> ids;
        for (auto& child : children) {
            const ProcessResult r = child->Wait(30);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            ids.insert(IdInOutput(r.out));
        }
        ASSERT_EQ(ids.size(), 1u) << "the children disagree: " << ::testing::PrintToString(ids);
        EXPECT_TRUE(LooksLikeMachineId(*ids.begin())) << *ids.begin();
        EXPECT_EQ(ReadFile(kept), *ids.begin() + "\n");
    }
}

}  // namespace
}  // namespace clienttest
