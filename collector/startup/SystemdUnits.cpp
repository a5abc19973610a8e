#include "collector/startup/SystemdUnits.h"

#include <algorithm>

#include "collector/machine/Processes.h"

namespace cvncollector::systemd {

namespace {

constexpr size_t kMaxLogicalLine = 64 * 1024;

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The unit types that a unit directory can hold.
bool IsUnitName(std::string_view name) {
    static const char* const kTypes[] = {".service",   ".socket", ".target", ".timer", ".path",  ".mount",
                                         ".automount", ".swap",   ".slice",  ".scope", ".device"};
    if (name.empty() || name.front() == '.') return false;
    for (const char* type : kTypes) {
        if (EndsWith(name, type) && name.size() > std::string_view(type).size()) return true;
    }
    return false;
}

}  // namespace

void ApplyUnitText(std::string_view text, UnitSettings& into) {
    std::string section;
    std::string logical;
    const auto lines = cfgio::Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = cfgio::Trim(lines[i]);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            section = close == std::string_view::npos ? std::string() : std::string(line.substr(1, close - 1));
            continue;
        }
        // A trailing backslash joins the next line (comment lines inside are skipped).
        logical.assign(line);
        while (!logical.empty() && logical.back() == '\\' && i + 1 < lines.size() && logical.size() < kMaxLogicalLine) {
            logical.back() = ' ';
            const std::string_view next = cfgio::Trim(lines[++i]);
            if (!next.empty() && (next.front() == '#' || next.front() == ';')) {
                logical.push_back('\\');  // a comment inside a continuation is skipped
                continue;
            }
            logical.append(next);
        }
        if (!logical.empty() && logical.back() == '\\') logical.pop_back();
        const size_t eq = logical.find('=');
        if (eq == std::string::npos) continue;
        const std::string key(cfgio::Trim(std::string_view(logical).substr(0, eq)));
        const std::string value(cfgio::Trim(std::string_view(logical).substr(eq + 1)));
        if (section == "Unit" && key == "Description") {
            into.description = value;
        } else if (section == "Service" && key == "ExecStart") {
            if (value.empty()) into.execStart.clear();
            else into.execStart.push_back(value);
        } else if (section == "Timer" && key == "Unit") {
            into.timerUnit = value;
        }
    }
}

std::string ExecProgram(std::string_view execStart) {
    execStart = cfgio::Trim(execStart);
    while (!execStart.empty() && std::string_view("@-:+!").find(execStart.front()) != std::string_view::npos) {
        execStart.remove_prefix(1);
    }
    return cfgio::CommandProgram(execStart);
}

std::string TemplateOf(std::string_view unit) {
    const size_t at = unit.find('@');
    const size_t dot = unit.rfind('.');
    if (at == std::string_view::npos || dot == std::string_view::npos || dot < at || dot == at + 1) return {};
    return std::string(unit.substr(0, at + 1)) + std::string(unit.substr(dot));
}

bool IsTemplate(std::string_view unit) {
    const size_t at = unit.find('@');
    return at != std::string_view::npos && at + 1 < unit.size() && unit[at + 1] == '.';
}

std::string UnitSuffix(std::string_view unit) {
    const size_t dot = unit.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(unit.substr(dot + 1));
}

const std::vector<std::string>& SystemUnitDirs() {
    static const std::vector<std::string>* dirs = new std::vector<std::string>{
        "/etc/systemd/system",     "/run/systemd/system", "/run/systemd/generator",     "/usr/local/lib/systemd/system",
        "/usr/lib/systemd/system", "/lib/systemd/system", "/run/systemd/generator.late"};
    return *dirs;
}

bool IsLocalUnitDir(std::string_view dir) {
    return dir == "/etc/systemd/system" || dir == "/run/systemd/generator.late" || dir == "/etc/systemd/user";
}

const std::vector<std::string>& GlobalUserUnitDirs() {
    static const std::vector<std::string>* dirs = new std::vector<std::string>{
        "/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"};
    return *dirs;
}

std::string UnitTree::Canonical(const std::string& name) const {
    std::string current = name;
    for (int hop = 0; hop < 8; ++hop) {
        auto alias = aliases.find(current);
        if (alias != aliases.end()) {
            current = alias->second;
            continue;
        }
        // An instance of an aliased template is the instance of the real template.
        const std::string tmpl = TemplateOf(current);
        if (!tmpl.empty()) {
            auto tmplAlias = aliases.find(tmpl);
            if (tmplAlias != aliases.end() && IsTemplate(tmplAlias->second)) {
                const size_t at = current.find('@');
                const size_t dot = current.rfind('.');
                const std::string& target = tmplAlias->second;
                current = target.substr(0, target.find('@') + 1) + current.substr(at + 1, dot - at - 1) +
                          target.substr(target.rfind('.'));
                continue;
            }
        }
        break;
    }
    return current;
}

std::string UnitTree::FragmentOf(const std::string& name) const {
    const std::string canonical = Canonical(name);
    auto unit = units.find(canonical);
    if (unit == units.end()) {
        const std::string tmpl = TemplateOf(canonical);
        if (!tmpl.empty()) unit = units.find(tmpl);
    }
    return unit == units.end() || unit->second.masked ? std::string() : unit->second.path;
}

bool UnitTree::IsMasked(const std::string& name) const {
    const auto unit = units.find(Canonical(name));
    return unit != units.end() && unit->second.masked;
}

bool UnitTree::IsEnabled(const std::string& name) const {
    const auto wanted = wantedFrom.find(Canonical(name));
    return wanted != wantedFrom.end() && !wanted->second.empty();
}

UnitTree ReadUnitTree(const cfgio::Fs& fs, const std::vector<std::string>& dirs) {
    UnitTree tree;
    std::map<std::string, std::map<std::string, std::string>> dropIns;  // dir name -> file name -> path
    std::map<std::string, std::set<std::string>> wanted;                // as named in the links
    for (const auto& dir : dirs) {
        if (!cfgio::IsDirectory(fs, dir)) continue;
        tree.anyDirectory = true;
        for (const auto& entry : cfgio::ListDir(fs, dir)) {
            const std::string path = dir + "/" + entry.name;
            const cfgio::Kind kind = entry.kind == cfgio::Kind::Link ? cfgio::KindOf(fs, path) : entry.kind;
            if (kind == cfgio::Kind::Directory) {
                if (EndsWith(entry.name, ".wants") || EndsWith(entry.name, ".requires") ||
                    EndsWith(entry.name, ".upholds")) {
                    for (const auto& link : cfgio::ListDir(fs, path)) {
                        if (IsUnitName(link.name) && !IsTemplate(link.name)) wanted[link.name].insert(dir);
                    }
                } else if (EndsWith(entry.name, ".d")) {
                    auto& files = dropIns[entry.name];
                    for (const auto& conf : cfgio::ListDir(fs, path)) {
                        if (EndsWith(conf.name, ".conf")) files.emplace(conf.name, path + "/" + conf.name);
                    }
                }
                continue;
            }
            if (!IsUnitName(entry.name)) continue;
            if (tree.units.count(entry.name) != 0 || tree.aliases.count(entry.name) != 0) continue;
            if (entry.kind == cfgio::Kind::Link) {
                const auto target = cfgio::ReadLink(fs, path);
                if (!target) continue;
                if (*target == "/dev/null") {
                    tree.units[entry.name] = UnitFile{"", true};
                    continue;
                }
                const std::string resolved = cfgio::ResolveLinkTarget(path, *target);
                const std::string targetName = cfgio::BaseName(resolved);
                if (targetName == entry.name) {
                    tree.units[entry.name] = UnitFile{resolved, false};
                } else if (IsUnitName(targetName)) {
                    tree.aliases[entry.name] = targetName;
                }
                continue;
            }
            if (kind != cfgio::Kind::File) continue;
            const auto size = cfgio::FileSize(fs, path);
            tree.units[entry.name] = UnitFile{path, size.has_value() && *size == 0};
            if (tree.units[entry.name].masked) tree.units[entry.name].path.clear();
        }
    }
    for (auto& [name, from] : wanted) {
        auto& into = tree.wantedFrom[tree.Canonical(name)];
        into.insert(from.begin(), from.end());
    }
    for (auto& [dirName, files] : dropIns) {
        auto& paths = tree.dropIns[dirName];
        for (auto& [file, path] : files) paths.push_back(path);
    }
    return tree;
}

UnitSettings LoadUnit(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name) {
    UnitSettings settings;
    const std::string fragment = tree.FragmentOf(name);
    if (!fragment.empty()) {
        if (const auto text = cfgio::ReadFile(fs, fragment)) ApplyUnitText(*text, settings);
    }
    // Drop-ins of the unit type, the template and the unit, merged by file name.
    const std::string canonical = tree.Canonical(name);
    std::map<std::string, std::string> byName;
    std::vector<std::string> dirNames{UnitSuffix(canonical) + ".d"};
    const std::string tmpl = TemplateOf(canonical);
    if (!tmpl.empty()) dirNames.push_back(tmpl + ".d");
    dirNames.push_back(canonical + ".d");
    for (const auto& dirName : dirNames) {
        const auto found = tree.dropIns.find(dirName);
        if (found == tree.dropIns.end()) continue;
        for (const auto& path : found->second) byName[cfgio::BaseName(path)] = path;
    }
    for (const auto& [file, path] : byName) {
        if (const auto text = cfgio::ReadFile(fs, path)) ApplyUnitText(*text, settings);
    }
    return settings;
}

std::string ProgramOf(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name,
                      const UnitSettings& settings) {
    if (!settings.execStart.empty()) {
        // A one-shot unit may prepare in its first commands; the last one does the work.
        const std::string program = ExecProgram(settings.execStart.back());
        if (!program.empty()) return cfgio::ResolveProgram(fs, program);
    }
    return tree.FragmentOf(name);
}

std::string ProgramOf(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name) {
    return ProgramOf(fs, tree, name, LoadUnit(fs, tree, name));
}

bool CgroupEventsPopulated(std::string_view events) {
    for (const auto line : cfgio::Lines(events)) {
        const auto words = cfgio::Words(line);
        if (words.size() == 2 && words[0] == "populated") return words[1] == "1";
    }
    return false;
}

namespace {

// A legacy hierarchy has no events file: any process in the group or below it.
bool HoldsProcesses(const cfgio::Fs& fs, const std::string& group, int depth) {
    if (const auto events = cfgio::ReadFile(fs, group + "/cgroup.events", 4096)) {
        return CgroupEventsPopulated(*events);
    }
    if (const auto procs = cfgio::ReadFile(fs, group + "/cgroup.procs", 4096)) {
        if (!cfgio::Trim(*procs).empty()) return true;
    }
    if (depth <= 0) return false;
    for (const auto& entry : cfgio::ListDir(fs, group, 2000)) {
        if (entry.kind == cfgio::Kind::Directory && HoldsProcesses(fs, group + "/" + entry.name, depth - 1)) {
            return true;
        }
    }
    return false;
}

// Slices hold the units; a service's own subgroups belong to it, not to the manager.
void WalkSlices(const cfgio::Fs& fs, const std::string& group, int depth, std::set<std::string>& running) {
    for (const auto& entry : cfgio::ListDir(fs, group, 5000)) {
        if (entry.kind != cfgio::Kind::Directory) continue;
        const std::string child = group + "/" + entry.name;
        if (EndsWith(entry.name, ".service")) {
            if (HoldsProcesses(fs, child, 3)) running.insert(entry.name);
        } else if (EndsWith(entry.name, ".slice") && depth > 0) {
            WalkSlices(fs, child, depth - 1, running);
        }
    }
}

}  // namespace

std::set<std::string> RunningUnits(const cfgio::Fs& fs) {
    std::set<std::string> running;
    std::string root;
    if (cfgio::IsFile(fs, "/sys/fs/cgroup/cgroup.controllers")) {
        root = "/sys/fs/cgroup";
    } else if (cfgio::IsDirectory(fs, "/sys/fs/cgroup/unified/system.slice")) {
        root = "/sys/fs/cgroup/unified";
    } else if (cfgio::IsDirectory(fs, "/sys/fs/cgroup/systemd/system.slice")) {
        root = "/sys/fs/cgroup/systemd";
    } else {
        return running;
    }
    WalkSlices(fs, root, 4, running);
    return running;
}

bool ManagerRunning(const cfgio::Fs& fs) { return cfgio::IsDirectory(fs, "/run/systemd/system"); }

bool Pid1IsSystemd(const cfgio::Fs& fs) {
    if (const auto exe = cfgio::ReadLink(fs, "/proc/1/exe")) {
        if (cfgio::BaseName(*exe) == "systemd") return true;
        if (!exe->empty()) return false;
    }
    const auto comm = cfgio::ReadFile(fs, "/proc/1/comm", 64);
    return !comm || cfgio::Trim(*comm).empty() || cfgio::Trim(*comm) == "systemd";
}

std::string ProgramKey(std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (EndsWith(path, kDeleted)) path.remove_suffix(kDeleted.size());
    for (const std::string_view merged : {"/usr/bin/", "/usr/sbin/", "/usr/lib/"}) {
        if (path.substr(0, merged.size()) == merged) return std::string(path.substr(4));
    }
    return std::string(path);
}

std::set<std::string> RunningPrograms(const cfgio::Fs& fs) {
    std::set<std::string> programs;
    // Kernel threads run no program: passed over unread.
    for (const int32_t pid : procs::UserProcessIds(fs)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        // The executable link needs the right to trace the process; the command line does not.
        const auto exe = cfgio::ReadLink(fs, dir + "/exe");
        const bool exeKnown = exe && !exe->empty() && exe->front() == '/';
        if (exeKnown) programs.insert(ProgramKey(*exe));
        if (const auto cmdline = cfgio::ReadFile(fs, dir + "/cmdline", 4096)) {
            std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
            // A bare name is looked up as the service manager would; a process
            // title ("postgres: checkpointer") names no file and is passed over.
            if (!exeKnown && !argv0.empty() && argv0.find('/') == std::string::npos)
                argv0 = cfgio::ResolveProgram(fs, argv0);
            if (!argv0.empty() && argv0.front() == '/') programs.insert(ProgramKey(argv0));
        }
    }
    return programs;
}

}  // namespace cvncollector::systemd
