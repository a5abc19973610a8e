#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"

namespace hostres {

namespace {

// An os-release value: optionally quoted, with shell-style backslash escapes.
std::string UnquoteOsReleaseValue(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return value;
}

}  // namespace

bool LinuxHostProbe::ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) {
    block.fill(0);
    return false;
}

bool LinuxHostProbe::ReadOsProduct(std::u16string& productName, std::u16string& servicePack) {
    productName.clear();
    servicePack.clear();
    std::ifstream in(osReleasePath_);
    std::string line;
    size_t lines = 0;
    while (lines++ < 1000 && std::getline(in, line)) {
        static constexpr std::string_view kKey = "PRETTY_NAME=";
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        productName = Utf8ToUtf16(UnquoteOsReleaseValue(line.substr(kKey.size())));
        return !productName.empty();
    }
    return false;
}

std::optional<int64_t> LinuxHostProbe::ReadOsInstallTime() {
    struct statx st {};
    if (statx(AT_FDCWD, "/", 0, STATX_BTIME, &st) != 0) return std::nullopt;
    if ((st.stx_mask & STATX_BTIME) == 0 || st.stx_btime.tv_sec == 0) return std::nullopt;
    return static_cast<int64_t>(st.stx_btime.tv_sec);
}

}  // namespace hostres
