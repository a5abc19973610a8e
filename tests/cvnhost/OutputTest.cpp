// What cvnhost writes where: with --print, standard output holds only the
// messages (a header line, then the message decoded and indented); cvnhost's own
// lines and the plug-in's log go to standard error.
#include <sstream>

#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

struct Printed {
    std::string header;
    std::string body;
};

// The messages of --print's output; `stray` gets what is outside any.
std::vector<Printed> SplitPrinted(const std::string& out, std::string& stray) {
    std::vector<Printed> printed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("--- message ")) {
            printed.push_back({line, ""});
        } else if (printed.empty()) {
            stray += line + "\n";
        } else {
            printed.back().body += line + "\n";
        }
    }
    return printed;
}

// The document without formatting, to compare what was printed with what was pushed.
std::string Compact(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

class Output : public ::testing::Test {
protected:
    void SetUp() override { fault::WriteCollector(collector, fault::FirstInventory()); }

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
};

TEST_F(Output, PrintShowsEveryMessageDecodedAndIndentedAfterAHeader) {
    const ProcessResult r = RunProcess(Cvnhost(home, {"--once", "--print"}),
                                       CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    std::string stray;
    const std::vector<Printed> printed = SplitPrinted(r.out, stray);
    EXPECT_EQ(stray, "") << "standard output holds more than messages";
    EXPECT_NE(r.err.find("cvnhost: Loaded HostResourceInformationManagement"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cvnhost: Unloaded\n"), std::string::npos) << r.err;

    std::vector<std::string> files;
    for (const std::string& name : ListDirectory(home + "/mq"))
        if (fault::IsSpoolName(name)) files.push_back(name);
    ASSERT_EQ(printed.size(), files.size());
    for (size_t i = 0; i < printed.size(); ++i) {
        const std::string& file = files[i];
        SCOPED_TRACE(file);
        // "--- message 000001 HARDWARE action=Add mq/000001_...-HARDWARE.xml"
        std::istringstream words(printed[i].header.substr(12));
        std::string number, type, action, path;
        words >> number >> type >> action >> path;
        EXPECT_EQ(number, file.substr(0, 6));
        EXPECT_EQ(path, "mq/" + file);
        EXPECT_TRUE(file.ends_with("-" + type + ".xml")) << printed[i].header;

        const std::string bytes = ReadFile(home + "/mq/" + file);
        pugi::xml_document pushed, shown;
        ASSERT_TRUE(pushed.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf16_le));
        ASSERT_TRUE(
            shown.load_buffer(printed[i].body.data(), printed[i].body.size(), pugi::parse_default, pugi::encoding_utf8))
            << printed[i].body;
        EXPECT_EQ(Compact(shown), Compact(pushed));
        EXPECT_EQ(action,
                  std::string("action=") + pushed.select_node("//*[@action]").node().attribute("action").value());
        // One element a line, two spaces a level.
        EXPECT_TRUE(printed[i].body.starts_with("<CorvaneTelkin>\n  <AssetsReport>\n    <")) << printed[i].body;
    }
    // Texts come out as UTF-8, escaped as XML.
    EXPECT_NE(r.out.find("<Name>pkg-008 办公套件</Name>"), std::string::npos);
    EXPECT_NE(r.out.find("pkg-007 R&amp;D &lt;tools&gt; 'pro'"), std::string::npos);
}

// Without a log4cxx.properties the plug-in's log goes to standard error, one
// line each with level, logger and message; never into the printed messages.
TEST_F(Output, PluginLogLinesGoToStandardErrorWithLevelAndLogger) {
    fs::create_directories(home);
    WriteFile(home + "/HostResource.db", std::string(8192, 'Z'));
    const ProcessResult r = RunProcess(Cvnhost(home, {"--once", "--print"}),
                                       CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    EXPECT_EQ(r.exitCode, 4) << Tail(r.err, 30);
    EXPECT_NE(r.err.find("\nERROR CvnHostResPlugin: HostResource.db is damaged ("), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("CvnHostResPlugin:"), std::string::npos);
    EXPECT_TRUE(SummaryValue(r.err, "plug-in error log lines").starts_with("2, the first: ")) << r.err;
    EXPECT_TRUE(SummaryValue(r.err, "damaged database").starts_with("moved aside as HostResource.db.corrupt-"))
        << r.err;
}

// A home's log4cxx.properties sends the plug-in's log elsewhere; the summary still counts its errors.
TEST_F(Output, ErrorsLoggedToAFileAreStillCounted) {
    fs::create_directories(home);
    WriteFile(home + "/HostResource.db", std::string(8192, 'Z'));
    WriteFile(home + "/log4cxx.properties",
              "log4j.rootLogger=WARN, file\n"
              "log4j.appender.file=org.apache.log4j.FileAppender\n"
              "log4j.appender.file.File=" +
                  (tmp / "plugin.log") +
                  "\n"
                  "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.file.layout.ConversionPattern=%p %m%n\n");
    const ProcessResult r =
        RunProcess(Cvnhost(home, {"--once"}), CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    EXPECT_EQ(r.exitCode, 4) << Tail(r.err, 30);
    EXPECT_EQ(r.err.find("ERROR CvnHostResPlugin:"), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(tmp / "plugin.log").find("ERROR HostResource.db is damaged"), std::string::npos);
    EXPECT_TRUE(SummaryValue(r.err, "plug-in error log lines").starts_with("2, the first: ")) << r.err;
}

}  // namespace
}  // namespace clienttest::tool
