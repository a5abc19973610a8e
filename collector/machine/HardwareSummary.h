// The hardware summary: processor (/proc/cpuinfo), memory (/proc/meminfo),
// main board, BIOS and computer model (DMI in sysfs), the disk that holds the
// root file system with its serial number, display adapters (DRM), monitors
// (EDID) and network adapters. Only facts that stay put while the machine is
// unchanged go into the record (no clock rates, no free memory): the monitor
// reports any changed byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct CpuFacts {
    std::string model;   // "AMD EPYC", blanks collapsed
    std::string vendor;  // "AMD", "Intel", ... or the raw vendor text
    int logicalCount = 0;
};
CpuFacts ParseCpuInfo(std::string_view cpuinfo);

// MemTotal of /proc/meminfo in KiB.
std::optional<uint64_t> ParseMemTotalKiB(std::string_view meminfo);
// The installed memory that MemTotal stands for, in MiB: MemTotal lacks what the
// firmware and kernel keep, so it is rounded up (to 256 MiB below 8 GiB, else to
// 1 GiB); small variations between boots then give the same figure.
uint64_t InstalledMemoryMiB(uint64_t memTotalKiB);
// "16 GB", "3.75 GB", "512 MB".
std::string MemoryText(uint64_t mib);
// A disk of `bytes` in the makers' decimal units: "512 GB", "2 TB", "8.0 GB".
std::string DiskSizeText(uint64_t bytes);

struct Monitor {
    std::string maker;  // three-letter PNP id, "DEL"
    std::string name;   // from the name descriptor; "" when the EDID has none
    uint16_t productCode = 0;
};
// A monitor's EDID block (at least 128 bytes with the fixed header); nullopt otherwise.
std::optional<Monitor> ParseEdid(std::string_view edid);

// The serial number in a SCSI "unit serial number" page (VPD 0x80).
std::string ParseVpdSerial(std::string_view page);

// The device of the root file system from /proc/self/mountinfo: "major:minor",
// and the mount source ("/dev/vda1") for file systems whose number is not a
// block device's (btrfs, overlays).
struct RootMount {
    std::string majorMinor;
    std::string source;
};
std::optional<RootMount> ParseRootMount(std::string_view mountinfo);

// Everything the record is built from.
struct HardwareFacts {
    CpuFacts cpu;
    std::optional<uint64_t> memTotalKiB;
    std::string boardVendor, boardName;
    std::string biosVendor, biosVersion, biosDate;
    std::string systemVendor, productName, chassis;
    std::string diskModel;
    std::optional<uint64_t> diskBytes;
    std::string diskSerial;
    struct Adapter {
        std::string vendor;   // "NVIDIA Corporation"
        std::string product;  // "GP104 [GeForce GTX 1080]"
    };
    std::vector<Adapter> displayAdapters;
    std::vector<Monitor> monitors;
    std::vector<std::string> networkAdapters;  // display names, in interface order
};

// The name of an SMBIOS chassis type number ("3" -> "Desktop"); "" when unknown.
std::string ChassisTypeName(std::string_view number);
// A vendor name short enough for a 32-byte field: the bracketed short form of
// "Advanced Micro Devices, Inc. [AMD/ATI]", else the name itself.
std::string ShortVendor(std::string_view vendor);

void BuildHardwareRecord(const HardwareFacts& facts, _HostHardware& out);

HardwareFacts ReadHardwareFacts(const cfgio::Fs& fs);
// false when not even the processor can be read (no /proc).
bool CollectHardwareFrom(const cfgio::Fs& fs, _HostHardware& out);

}  // namespace cvncollector::inventory
