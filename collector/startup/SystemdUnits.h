// The systemd unit files of the machine, read without the service manager:
// which units exist (highest-precedence directory first, aliases and masks
// recognised), which are enabled (named in a .wants/.requires directory), what
// they run (ExecStart, drop-ins applied) and which are running now (their
// control group holds processes). Services, autorun items and timer jobs all
// come from here.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"

namespace cvncollector::systemd {

// What a unit file (and its drop-ins, applied in order) says.
struct UnitSettings {
    std::string description;
    std::vector<std::string> execStart;  // empty assignments reset the list
    std::string timerUnit;               // [Timer] Unit=
};
// Applies one unit file or drop-in text to `into`.
void ApplyUnitText(std::string_view text, UnitSettings& into);
// The program of an ExecStart value: the "@-:+!" prefixes stripped, the first
// word unquoted.
std::string ExecProgram(std::string_view execStart);

// "getty@tty1.service" -> "getty@.service"; "" for a name that is not an instance.
std::string TemplateOf(std::string_view unit);
bool IsTemplate(std::string_view unit);         // "getty@.service"
std::string UnitSuffix(std::string_view unit);  // "service", "timer", ...

// The system manager's unit directories, highest precedence first.
const std::vector<std::string>& SystemUnitDirs();
// Of those, the ones where an administrator enables a unit (its .wants links
// make an autorun item; the vendor directories only hold the system's own).
bool IsLocalUnitDir(std::string_view dir);
// The user manager's directories shared by all users, highest precedence first.
const std::vector<std::string>& GlobalUserUnitDirs();

struct UnitFile {
    std::string path;     // the file that defines the unit ("" when only masked)
    bool masked = false;  // linked to /dev/null or empty, in the highest-precedence directory
};

// The unit directories as found.
struct UnitTree {
    std::map<std::string, UnitFile> units;                    // by unit name
    std::map<std::string, std::string> aliases;               // alias name -> unit name
    std::map<std::string, std::set<std::string>> wantedFrom;  // unit name -> dirs whose .wants name it
    std::map<std::string, std::vector<std::string>> dropIns;  // "x.service.d" -> conf paths by precedence
    bool anyDirectory = false;                                // at least one of the directories exists
    // The unit's name behind an alias (the name itself otherwise).
    std::string Canonical(const std::string& name) const;
    // The file of a unit or, for an instance, of its template.
    std::string FragmentOf(const std::string& name) const;
    bool IsMasked(const std::string& name) const;
    bool IsEnabled(const std::string& name) const;
};
UnitTree ReadUnitTree(const cfgio::Fs& fs, const std::vector<std::string>& dirs);
// The unit's settings: its fragment, then the drop-ins of the template and of
// the unit itself, each set ordered by file name.
UnitSettings LoadUnit(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name);
// The program a unit runs (its last ExecStart), resolved; the unit file
// itself when it runs none.
std::string ProgramOf(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name);
std::string ProgramOf(const cfgio::Fs& fs, const UnitTree& tree, const std::string& name, const UnitSettings& settings);

// "populated 1" in a cgroup.events text.
bool CgroupEventsPopulated(std::string_view events);
// The units whose control groups hold processes now (system manager).
std::set<std::string> RunningUnits(const cfgio::Fs& fs);
// True when systemd runs as the service manager of this machine.
bool ManagerRunning(const cfgio::Fs& fs);
// False when /proc/1 names another program than systemd (a container's or a
// micro-VM's own init); true when it cannot be told.
bool Pid1IsSystemd(const cfgio::Fs& fs);
// The programs that run as processes now: each process's executable and its
// argv[0] when that is an absolute path, with a merged /usr folded
// ("/sbin/x" and "/usr/sbin/x" are one key, see ProgramKey).
std::set<std::string> RunningPrograms(const cfgio::Fs& fs);
// The key of a program path in RunningPrograms.
std::string ProgramKey(std::string_view path);

}  // namespace cvncollector::systemd
