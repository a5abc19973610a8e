// The machine's own tools, for checking a source against them: a check whose
// tool is absent is skipped with a message.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace systemtool {

inline bool Present(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a shell command that exits 0.
inline std::optional<std::string> Output(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline std::optional<nlohmann::json> Json(const std::string& command) {
    const auto text = Output(command);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace systemtool

// Skips the test when `tool` is not on this machine.
#define SKIP_WITHOUT_TOOL(tool) \
    if (!systemtool::Present(tool)) GTEST_SKIP() << tool << " is not installed here: the live check is skipped"
