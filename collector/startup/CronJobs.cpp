#include "collector/startup/CronJobs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"
#include "collector/startup/SystemdUnits.h"

namespace cvncollector::cron {

namespace {

std::string Collapse(std::string_view text) {
    std::string out;
    for (const auto word : cfgio::Words(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// A variable assignment: an identifier, optional blanks, "=".
bool IsAssignment(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const auto name = cfgio::Trim(line.substr(0, eq));
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Numbers, ranges, lists, steps, and the three-letter names of months and days.
bool IsTimeField(std::string_view field) {
    if (field.empty()) return false;
    static const std::string_view kNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                                              "nov", "dec", "sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    size_t i = 0;
    while (i < field.size()) {
        const char c = field[i];
        if (std::isalpha(static_cast<unsigned char>(c))) {
            size_t end = i;
            while (end < field.size() && std::isalpha(static_cast<unsigned char>(field[end]))) ++end;
            const std::string name = cfgio::Lower(field.substr(i, end - i));
            if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return false;
            i = end;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)) && std::strchr("*,/-~", c) == nullptr) return false;
        ++i;
    }
    return true;
}

const char* const kKeywords[] = {"@reboot", "@yearly", "@annually", "@monthly",
                                 "@weekly", "@daily",  "@midnight", "@hourly"};

}  // namespace

std::vector<CronEntry> ParseCrontab(std::string_view text, bool systemTable) {
    std::vector<CronEntry> out;
    for (const auto raw : cfgio::Lines(text)) {
        const auto line = cfgio::Trim(raw);
        if (line.empty() || line.front() == '#' || IsAssignment(line)) continue;
        // Fields are taken one by one so that the command keeps its own text.
        std::string_view rest = line;
        auto take = [&rest]() {
            rest = cfgio::Trim(rest);
            size_t end = 0;
            while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
            const auto word = rest.substr(0, end);
            rest.remove_prefix(end);
            return word;
        };
        CronEntry entry;
        const auto first = take();
        if (first.front() == '@') {
            if (std::find(std::begin(kKeywords), std::end(kKeywords), first) == std::end(kKeywords)) continue;
            entry.schedule = std::string(first);
        } else {
            std::string schedule(first);
            bool ok = IsTimeField(first);
            for (int i = 0; i < 4 && ok; ++i) {
                const auto field = take();
                ok = IsTimeField(field);
                schedule.push_back(' ');
                schedule.append(field);
            }
            if (!ok) continue;
            entry.schedule = std::move(schedule);
        }
        if (systemTable) {
            entry.user = std::string(take());
            if (entry.user.empty()) continue;
        }
        entry.command = Collapse(rest);
        if (entry.command.empty()) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {

// Words that only introduce the command that follows them.
bool IsPrefixWord(std::string_view word) {
    for (const std::string_view w :
         {"if", "then", "else", "elif", "do", "while", "until", "!", "exec", "command", "nohup", "time"}) {
        if (word == w) return true;
    }
    return false;
}

// Shell built-ins that run nothing of their own.
bool IsBuiltin(std::string_view word) {
    for (const std::string_view w : {"cd", "test", "[", "[[", "true", "false", ":", "exit", "export", "set", "umask",
                                     "fi", "done", "echo", "sleep", "."}) {
        if (word == w) return true;
    }
    return false;
}

}  // namespace

std::string CronProgram(std::string_view command) {
    std::string segment;
    char quote = 0;
    auto program = [](std::string_view text) -> std::string {
        for (int guard = 0; guard < 16; ++guard) {
            text = cfgio::Trim(text);
            const std::string word = cfgio::CommandProgram(text);
            if (word.empty() || IsBuiltin(word)) return {};
            if (!IsPrefixWord(word)) return word;
            const size_t blank = text.find_first_of(" \t");
            if (blank == std::string_view::npos) return {};
            text.remove_prefix(blank);
        }
        return {};
    };
    for (size_t i = 0; i <= command.size(); ++i) {
        const char c = i < command.size() ? command[i] : ';';
        if (quote != 0) {
            if (c == quote) quote = 0;
            segment.push_back(c);
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            segment.push_back(c);
            continue;
        }
        if (std::strchr(";&|(){}`", c) == nullptr) {
            segment.push_back(c);
            continue;
        }
        std::string found = program(segment);
        if (!found.empty()) return found;
        segment.clear();
    }
    return cfgio::CommandProgram(command);
}

bool IsRunPartsName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

namespace {

void Add(std::vector<_JobInfo>& out, const std::string& name, const std::string& path, const std::string& company) {
    _JobInfo record;
    std::memset(&record, 0, sizeof record);
    SetText(record.Name, name);
    SetText(record.Path, path);
    SetText(record.Company, company);
    out.push_back(record);
}

void AddTable(const cfgio::Fs& fs, const std::string& path, bool systemTable, std::vector<_JobInfo>& out) {
    const auto text = cfgio::ReadFile(fs, path);
    if (!text) return;
    const std::string company = packages::CompanyOf(fs, path);
    for (const auto& entry : ParseCrontab(*text, systemTable)) {
        std::string name = path + ": " + entry.schedule + " ";
        if (systemTable) name += entry.user + " ";
        name += entry.command;
        const std::string program = cfgio::ResolveProgram(fs, CronProgram(entry.command));
        Add(out, name, program, company);
    }
}

bool ReadJobs(const cfgio::Fs& fs, std::vector<_JobInfo>& out) {
    bool anySource = false;
    if (cfgio::IsFile(fs, "/etc/crontab")) {
        anySource = true;
        AddTable(fs, "/etc/crontab", true, out);
    }
    if (cfgio::IsDirectory(fs, "/etc/cron.d")) {
        anySource = true;
        for (const auto& entry : cfgio::ListDir(fs, "/etc/cron.d", 5000)) {
            if (IsRunPartsName(entry.name)) AddTable(fs, "/etc/cron.d/" + entry.name, true, out);
        }
    }
    // Debian keeps the users' tables in crontabs/, other systems directly in /var/spool/cron.
    for (const std::string dir : {"/var/spool/cron/crontabs", "/var/spool/cron"}) {
        if (!cfgio::IsDirectory(fs, dir)) continue;
        anySource = true;
        for (const auto& entry : cfgio::ListDir(fs, dir, 20000)) {
            if (entry.kind == cfgio::Kind::File && IsRunPartsName(entry.name))
                AddTable(fs, dir + "/" + entry.name, false, out);
        }
    }
    for (const char* period : {"hourly", "daily", "weekly", "monthly", "yearly"}) {
        const std::string dir = std::string("/etc/cron.") + period;
        for (const auto& entry : cfgio::ListDir(fs, dir, 5000)) {
            const std::string path = dir + "/" + entry.name;
            if (!IsRunPartsName(entry.name) || !cfgio::IsFile(fs, path)) continue;
            Add(out, path, path, packages::CompanyOf(fs, path));
        }
    }
    const systemd::UnitTree tree = systemd::ReadUnitTree(fs, systemd::SystemUnitDirs());
    anySource = anySource || tree.anyDirectory;
    for (const auto& [name, from] : tree.wantedFrom) {
        if (systemd::UnitSuffix(name) != "timer" || tree.IsMasked(name)) continue;
        const std::string fragment = tree.FragmentOf(name);
        if (fragment.empty()) continue;
        const systemd::UnitSettings timer = systemd::LoadUnit(fs, tree, name);
        const std::string activated =
            timer.timerUnit.empty() ? name.substr(0, name.size() - 6) + ".service" : timer.timerUnit;
        Add(out, name, systemd::ProgramOf(fs, tree, activated), packages::CompanyOf(fs, fragment));
    }
    if (!anySource) return false;
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectJobsFrom(const cfgio::Fs& fs, std::vector<_JobInfo>& out) {
    static const cache::CachedSource<_JobInfo> jobs("jobs");
    return jobs.List(fs, out, [&](std::vector<_JobInfo>& records) { return ReadJobs(fs, records); });
}

}  // namespace cvncollector::cron
