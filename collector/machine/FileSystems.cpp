#include "collector/machine/FileSystems.h"

#include <sys/statvfs.h>

#include <cstring>
#include <map>

#include "collector/Collector.h"
#include "collector/files/Fields.h"

namespace cvncollector::mounts {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes of paths as \ooo.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool HasOption(std::string_view options, std::string_view option) {
    for (size_t start = 0; start <= options.size();) {
        const size_t comma = options.find(',', start);
        const size_t end = comma == std::string_view::npos ? options.size() : comma;
        if (options.substr(start, end - start) == option) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
    // "32 2 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard": id, parent, device, root,
    // mount point, mount options, optional fields up to "-", type, source, super options.
    std::vector<Mount> out;
    for (const auto line : cfgio::Lines(text)) {
        const auto w = cfgio::Words(line);
        size_t dash = 6;
        while (dash < w.size() && w[dash] != "-") ++dash;
        if (w.size() < 6 || dash + 3 > w.size()) continue;
        Mount m;
        const std::string root = Unescape(w[3]);
        m.target = Unescape(w[4]);
        m.type = Unescape(w[dash + 1]);
        m.source = Unescape(w[dash + 2]);
        if (root != "/") m.source += "[" + root + "]";
        m.readOnly = HasOption(w[5], "ro") || (dash + 3 < w.size() && HasOption(w[dash + 3], "ro"));
        out.push_back(std::move(m));
    }
    return out;
}

UsageOf StatvfsUsage(const cfgio::Fs& fs) {
    return [root = fs.root](const std::string& target) -> std::optional<Usage> {
        struct statvfs s {};
        if (statvfs((root + target).c_str(), &s) != 0) return std::nullopt;
        const uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
        return Usage{static_cast<int64_t>(s.f_blocks * unit), static_cast<int64_t>(s.f_bavail * unit)};
    };
}

bool CollectFileSystemsFrom(const cfgio::Fs& fs, const UsageOf& usage, std::vector<_FileSystemInfo>& out) {
    const auto text = cfgio::ReadFile(fs, "/proc/self/mountinfo", 16u << 20);
    if (!text) return false;
    std::map<std::string, size_t> byTarget;
    for (const Mount& m : ParseMountInfo(*text)) {
        const auto used = usage(m.target);
        if (!used || used->total <= 0) continue;
        _FileSystemInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Device, m.source);
        SetText(record.MountPoint, m.target);
        SetText(record.Type, m.type);
        record.ReadOnly = m.readOnly ? 1 : 0;
        record.TotalSize = used->total;
        record.FreeSize = used->available;
        // A later mount on the same point hides the earlier one.
        const auto [at, added] = byTarget.emplace(m.target, out.size());
        if (added) out.push_back(record);
        else out[at->second] = record;
    }
    return true;
}

}  // namespace cvncollector::mounts

namespace cvncollector {

template <>
bool CollectList(std::vector<_FileSystemInfo>& out) {
    return mounts::CollectFileSystemsFrom(cfgio::ThisMachine(), mounts::StatvfsUsage(cfgio::ThisMachine()), out);
}

}  // namespace cvncollector
