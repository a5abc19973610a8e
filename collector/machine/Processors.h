// The processors, one record per physical package (socket). The CPUs are
// counted as the C library counts the configured ones (sysconf
// _SC_NPROCESSORS_CONF, what `nproc --all` prints): the CPUs of
// /sys/devices/system/cpu/possible, else its cpuN directories, else the
// processors of /proc/cpuinfo. A CPU's package and core come from its sysfs
// topology, else from the "physical id" and "core id" of /proc/cpuinfo (in
// containers and on machines without topology); the names, family, model and
// stepping from the package's first CPU in /proc/cpuinfo, in lscpu's words.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::cpu {

// The CPU numbers of a kernel CPU list ("0-3,8,10-11"), ascending; empty when
// the list is malformed or names more CPUs than a kernel can have.
std::vector<int> ParseCpuList(std::string_view list);

// One processor of /proc/cpuinfo: its "key : value" lines up to the next blank line.
struct CpuEntry {
    int processor = -1;
    std::map<std::string, std::string, std::less<>> fields;
    std::string text;  // the lines themselves
};
struct CpuInfo {
    std::vector<CpuEntry> entries;
    std::string machineText;  // the lines of no processor ("Hardware", "Model" of ARM boards)
};
CpuInfo ParseCpuInfoEntries(std::string_view cpuinfo);

// What lscpu calls the processor, from one processor's entry.
struct Identity {
    std::string name, vendor, family, model, stepping;
};
Identity IdentityOf(const CpuEntry& entry, std::string_view machineText);

// The ARM core name of an implementer and part ("0x41", "0xd08" -> "Cortex-A72"); "" when not known.
std::string ArmCoreName(std::string_view implementer, std::string_view part);
// The speed in a model name ("... CPU @ 2.40GHz" -> 2400); 0 when it names none.
int32_t SpeedInModelName(std::string_view modelName);

// false when no CPU is found at all (no /proc, no /sys).
bool CollectProcessorsFrom(const cfgio::Fs& fs, std::string_view architecture, std::vector<_ProcessorInfo>& out);

}  // namespace cvncollector::cpu
