// Support of the tests of cvnhost as a tool (OnceTest, OutputTest, ShowTest):
// cvnhost runs over the test collector, and what their output says.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/cvnhost/FaultSupport.h"

namespace clienttest::tool {

// Long enough for a first inventory under the sanitizers on a loaded machine.
constexpr double kRunSeconds = 90;

// The environment of a cvnhost whose collector answers with the records in `collector`.
inline std::map<std::string, std::string> CollectorEnvironment(const std::string& collector,
                                                               const std::string& debugFile,
                                                               std::map<std::string, std::string> more = {}) {
    more.insert({{"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
                 {"CVN_TEST_COLLECTOR_DIR", collector},
                 {"CVN_DEBUG_OUTPUT", debugFile}});
    return more;
}

// cvnhost with the plug-in on `home`, `args` after those.
inline std::vector<std::string> Cvnhost(const std::string& home, const std::vector<std::string>& args) {
    std::vector<std::string> all{CVNHOST_PATH, "--home", home, "--plugin", PLUGIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// "cvnhost show ..." (no plug-in involved).
inline ProcessResult ShowProcess(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all{CVNHOST_PATH, "show"};
    all.insert(all.end(), args.begin(), args.end());
    unsetenv("COLUMNS");  // not a terminal: whole texts, unless `env` gives a width
    return RunProcess(all, env, {}, 30);
}

// The value of one "  label   value" line of a run's summary; empty when there is none.
inline std::string SummaryValue(const std::string& err, const std::string& label) {
    const size_t head = err.find("cvnhost: summary of the run (");
    if (head == std::string::npos) return "";
    const size_t at = err.find("\n  " + label + " ", head);
    if (at == std::string::npos) return "";
    const size_t start = err.find_first_not_of(' ', at + 3 + label.size());
    const size_t end = err.find('\n', start);
    return err.substr(start, end - start);
}

// The "    TYPE  ACTION  N" lines of the summary: (type, action) -> N.
inline std::map<std::pair<std::string, std::string>, int> SummaryMessages(const std::string& err) {
    std::map<std::pair<std::string, std::string>, int> out;
    const size_t head = err.find("\n  messages stored ");
    if (head == std::string::npos) return out;
    std::istringstream lines(err.substr(err.find('\n', head + 1) + 1));
    for (std::string line; std::getline(lines, line) && line.starts_with("    ");) {
        std::istringstream words(line);
        std::string type, action;
        int n = 0;
        words >> type >> action >> n;
        out[{type, action}] = n;
    }
    return out;
}

// (short type, action) -> messages, as the spool of `home` holds them.
inline std::map<std::pair<std::string, std::string>, int> SpoolMessages(const std::string& home) {
    std::map<std::pair<std::string, std::string>, int> out;
    for (const std::string& name : ListDirectory(home + "/mq")) {
        if (!fault::IsSpoolName(name)) continue;
        const std::string bytes = ReadFile(home + "/mq/" + name);
        pugi::xml_document doc;
        std::string action;
        if (doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf16_le)) {
            const pugi::xpath_node found = doc.select_node("//*[@action]");
            if (found) action = found.node().attribute("action").value();
        }
        const std::string type = name.substr(name.rfind('-') + 1, name.size() - name.rfind('-') - 5);
        ++out[{type, action.empty() ? "-" : action}];
    }
    return out;
}

}  // namespace clienttest::tool
