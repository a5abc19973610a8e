#include "collector/startup/Autostart.h"

#include <cstring>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"
#include "collector/startup/SystemdUnits.h"

namespace cvncollector::autostart {

DesktopEntry ParseDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool inEntry = false;
    for (const auto raw : cfgio::Lines(text)) {
        const auto line = cfgio::Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            if (inEntry) entry.valid = true;
            continue;
        }
        if (!inEntry) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = cfgio::Trim(line.substr(0, eq));
        const auto value = cfgio::Trim(line.substr(eq + 1));
        if (key == "Exec") {
            entry.exec = std::string(value);
        } else if (key == "Hidden") {
            entry.hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            entry.enabled = value != "false";
        }
    }
    return entry;
}

namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void Add(std::vector<_AutoStartInfo>& out, const std::string& name, const std::string& path,
         const std::string& company) {
    _AutoStartInfo record;
    std::memset(&record, 0, sizeof record);
    SetText(record.Name, name);
    SetText(record.Path, path);
    SetText(record.Company, company);
    out.push_back(record);
}

// The services enabled in `localDir` (one of `dirs`), named with `suffix`.
// `home`: the user whose manager runs these units ("%h" in their commands), "" for all users.
void EnabledServices(const cfgio::Fs& fs, const std::vector<std::string>& dirs, bool (*isLocal)(std::string_view),
                     std::string_view localDir, const std::string& suffix, const std::string& home,
                     std::vector<_AutoStartInfo>& out) {
    const systemd::UnitTree tree = systemd::ReadUnitTree(fs, dirs);
    for (const auto& [name, from] : tree.wantedFrom) {
        if (!EndsWith(name, ".service") || tree.IsMasked(name)) continue;
        bool local = false;
        for (const auto& dir : from) local = local || (isLocal != nullptr ? isLocal(dir) : dir == localDir);
        if (!local) continue;
        const std::string fragment = tree.FragmentOf(name);
        if (fragment.empty()) continue;
        std::string program = systemd::ProgramOf(fs, tree, name);
        if (!home.empty() && program.rfind("%h/", 0) == 0) program = home + program.substr(2);
        Add(out, name + suffix, program, packages::CompanyOf(fs, fragment));
    }
}

void DesktopEntries(const cfgio::Fs& fs, const std::string& dir, const std::string& suffix,
                    std::vector<_AutoStartInfo>& out) {
    for (const auto& file : cfgio::ListDir(fs, dir, 5000)) {
        if (!EndsWith(file.name, ".desktop")) continue;
        const std::string path = dir + "/" + file.name;
        const auto text = cfgio::ReadFile(fs, path);
        if (!text) continue;
        const DesktopEntry entry = ParseDesktopEntry(*text);
        if (!entry.valid || entry.hidden || !entry.enabled || entry.exec.empty()) continue;
        const std::string program = cfgio::ResolveProgram(fs, cfgio::CommandProgram(entry.exec));
        Add(out, file.name + suffix, program, packages::CompanyOf(fs, path));
    }
}

bool ReadAutoStart(const cfgio::Fs& fs, std::vector<_AutoStartInfo>& out) {
    const bool anySource = cfgio::IsDirectory(fs, "/etc/systemd/system") || cfgio::IsDirectory(fs, "/lib/systemd") ||
                           cfgio::IsDirectory(fs, "/usr/lib/systemd") || cfgio::IsDirectory(fs, "/etc/xdg");
    if (!anySource) return false;
    EnabledServices(fs, systemd::SystemUnitDirs(), &systemd::IsLocalUnitDir, "", "", "", out);
    EnabledServices(fs, systemd::GlobalUserUnitDirs(), nullptr, "/etc/systemd/user", " (all users)", "", out);
    DesktopEntries(fs, "/etc/xdg/autostart", "", out);
    if (const auto homes = cfgio::UserHomes(fs)) {
        for (const auto& user : *homes) {
            const std::string suffix = " (" + user.user + ")";
            std::vector<std::string> dirs{user.home + "/.config/systemd/user"};
            dirs.insert(dirs.end(), systemd::GlobalUserUnitDirs().begin(), systemd::GlobalUserUnitDirs().end());
            EnabledServices(fs, dirs, nullptr, dirs.front(), suffix, user.home, out);
            DesktopEntries(fs, user.home + "/.config/autostart", suffix, out);
        }
    }
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectAutoStartFrom(const cfgio::Fs& fs, std::vector<_AutoStartInfo>& out) {
    static const cache::CachedSource<_AutoStartInfo> autoStart("autostart");
    return autoStart.List(fs, out, [&](std::vector<_AutoStartInfo>& records) { return ReadAutoStart(fs, records); });
}

}  // namespace cvncollector::autostart
