// scripts/run from another directory: a copy of it in a checkout of stand-ins
// (deps.sh, cmake and ninja that only say something, a cvnhost that writes down
// where it ran and with what), called from a directory of its own.
#include <sys/stat.h>

#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

const fs::path kRunScript = fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/run";

void WriteProgram(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "#!/bin/sh\n" + text);
    chmod(path.c_str(), 0755);
}

// Text without an ending newline still gives its last line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> cvnhostArgs;  // "{checkout}" stands for the checkout
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunScript : public ::testing::TestWithParam<RunCase> {
protected:
    void SetUp() override {
        fs::create_directories(checkout + "/scripts");
        fs::copy_file(kRunScript, checkout + "/scripts/run");
        chmod((checkout + "/scripts/run").c_str(), 0755);
        WriteProgram(checkout + "/scripts/deps.sh", "echo deps says\n");
        // One argument per line, in a file named after the program: called as cmake, it writes
        // "$RUN_TEST_LOG.cmake". A second call would overwrite the first.
        const std::string record = "printf '%s\\n' \"$@\" > \"$RUN_TEST_LOG.$(basename \"$0\")\"\n";
        WriteProgram(tmp / "bin/cmake", "echo cmake says\n" + record);
        WriteProgram(tmp / "bin/ninja", "echo ninja says\n" + record);
        WriteProgram(checkout + "/build/bin/cvnhost",
                     "{ pwd; printf '%s\\n' \"$@\"; } > \"$RUN_TEST_LOG.cvnhost\"\n"
                     "echo cvnhost says\nexit 7\n");
        fs::create_directory(caller);
        // Must come after the directories are made, as canonical throws on a missing path. With
        // links in the temporary path resolved, the text compares equal to what the script
        // records.
        checkout = fs::canonical(checkout).string();
    }

    // Declared first because the paths below are built from it.
    TempDir tmp;
    std::string checkout = tmp / "checkout";
    const std::string caller = tmp / "elsewhere";
    const std::string log = tmp / "log";
};

TEST_P(RunScript, RunsCvnhostWhereItWasCalledWithTheArgumentsAsGiven) {
    const RunCase& c = GetParam();
    std::vector<std::string> args{"../checkout/scripts/run"};  // relative to the caller's directory
    args.insert(args.end(), c.args.begin(), c.args.end());
    const char* path = std::getenv("PATH");
    const std::string searched = tmp / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    const ProcessResult r = RunProcess(args, {{"PATH", searched}, {"RUN_TEST_LOG", log}}, caller, 30);
    EXPECT_EQ(r.exitCode, 7) << r.err;  // cvnhost's own
    EXPECT_EQ(r.out, "cvnhost says\n") << "the build's output belongs on standard error";
    for (const char* said : {"deps says", "ninja says"}) EXPECT_NE(r.err.find(said), std::string::npos) << said;

    std::vector<std::string> expected{fs::canonical(caller).string()};
    for (std::string a : c.cvnhostArgs) {
        // 10 is the length of "{checkout}". The loop works on a copy, as the cases are const.
        if (const size_t at = a.find("{checkout}"); at != std::string::npos) a.replace(at, 10, checkout);
        expected.push_back(a);
    }
    EXPECT_EQ(Lines(ReadFile(log + ".cvnhost")), expected) << "first line: cvnhost's directory";
    const auto cmake = Lines(ReadFile(log + ".cmake"));
    // Options after the first four are free to change. The min keeps the range valid when cmake
    // recorded fewer, so that the comparison fails instead of reading past the end.
    EXPECT_EQ(std::vector<std::string>(cmake.begin(), cmake.begin() + std::min<size_t>(cmake.size(), 4)),
              (std::vector<std::string>{"-S", checkout, "-B", checkout + "/build"}));
    EXPECT_EQ(Lines(ReadFile(log + ".ninja")),
              (std::vector<std::string>{"-C", checkout + "/build", "cvnhost", "CvnHostResPlugin"}));
    // The home is cvnhost's to make, once it has checked the rest.
    EXPECT_FALSE(fs::exists(checkout + "/var"));
    EXPECT_EQ(ListDirectory(caller), std::vector<std::string>{});
}

// Without a command the script adds --print unless it was given, and a home unless one was named
// in either form. A command gets the home but no --print: "show Software" becomes "show Software
// --home {checkout}/var". --version and --help pass through unchanged.
const RunCase kRunCases[] = {
    {"NoArguments", {}, {"--home", "{checkout}/var", "--print"}},
    {"RelativePaths",
     {"--policy", "p.xml", "--home", "x", "--plugin", "lib/p.so"},
     {"--policy", "p.xml", "--home", "x", "--plugin", "lib/p.so", "--print"}},
    {"EqualsForms", {"--home=x", "--policy=p.xml"}, {"--home=x", "--policy=p.xml", "--print"}},
    {"DefaultHomeWithOtherOptions",
     {"--for", "5", "--set", "A=B", "--print"},
     {"--for", "5", "--set", "A=B", "--print", "--home", "{checkout}/var"}},
    {"ACommandGetsTheDefaultHomeAfterIt", {"show", "Software"}, {"show", "Software", "--home", "{checkout}/var"}},
    {"ACommandWithAHome", {"show", "--home", "h"}, {"show", "--home", "h"}},
    {"ACommandAfterAHome", {"--home", "h", "show", "Software"}, {"--home", "h", "show", "Software"}},
    {"Version", {"--version"}, {"--version"}},
    {"Help", {"--help"}, {"--help"}},
};

INSTANTIATE_TEST_SUITE_P(All, RunScript, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clienttest
