#include "collector/machine/Processes.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>
#include <optional>
#include <string_view>

namespace cvncollector::procs {

namespace {

std::optional<int64_t> Decimal(std::string_view text) {
    int64_t value = 0;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Process 2 is kthreadd only on the host's own pid namespace: in a container it
// is an ordinary process, so the kernel's own mark (PF_KTHREAD in the flags of
// /proc/2/stat) decides, not its name.
bool Pid2IsKernelThreadDaemon(const cfgio::Fs& fs) {
    constexpr uint64_t kPfKthread = 0x00200000;
    const auto stat = cfgio::ReadFile(fs, "/proc/2/stat", 4096);
    if (!stat) return false;
    // "2 (kthreadd) S 0 0 0 0 -1 2129984 ...": the name may hold spaces and
    // parentheses, so the fields are counted after its last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    const auto w = cfgio::Words(std::string_view(*stat).substr(close + 1));
    // state ppid pgrp session tty_nr tpgid flags
    if (w.size() < 7) return false;
    const auto flags = Decimal(w[6]);
    return flags && *flags >= 0 && (static_cast<uint64_t>(*flags) & kPfKthread) != 0;
}

}  // namespace

std::vector<int32_t> UserProcessIds(const cfgio::Fs& fs) {
    std::vector<int32_t> pids;
    for (const cfgio::Entry& entry : cfgio::ListDir(fs, "/proc", 1u << 22)) {
        const auto pid = Decimal(entry.name);
        if (pid && *pid > 0 && *pid <= INT32_MAX) pids.push_back(static_cast<int32_t>(*pid));
    }
    std::sort(pids.begin(), pids.end());
    if (!Pid2IsKernelThreadDaemon(fs)) return pids;
    const auto children = cfgio::ReadFile(fs, "/proc/2/task/2/children", 1u << 22);
    if (!children) return pids;
    std::vector<int32_t> kernel{2};
    for (const auto word : cfgio::Words(*children)) {
        const auto pid = Decimal(word);
        if (pid && *pid > 0 && *pid <= INT32_MAX) kernel.push_back(static_cast<int32_t>(*pid));
    }
    std::sort(kernel.begin(), kernel.end());
    std::vector<int32_t> out;
    out.reserve(pids.size());
    std::set_difference(pids.begin(), pids.end(), kernel.begin(), kernel.end(), std::back_inserter(out));
    return out;
}

}  // namespace cvncollector::procs
