// What the machine runs in, told the way systemd-detect-virt tells it, so that
// both give the same word: a container from the container managers' marks
// (the "container" variable of process 1, /run/systemd/container,
// /run/host/container-manager, /.dockerenv, /run/.containerenv, a process 1
// that is not the first process of the machine), a hypervisor from the CPU's
// hypervisor leaf (flag "hypervisor" in /proc/cpuinfo) and the firmware's DMI
// names.
#pragma once

#include <string>
#include <string_view>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::virt {

inline constexpr const char* kNone = "none";

// The container's word for a value of the "container" variable ("docker",
// "lxc", "systemd-nspawn" ...; "container-other" for a name systemd does not know).
std::string ContainerFromName(std::string_view name);
// The container below `fs`, or "none".
std::string DetectContainer(const cfgio::Fs& fs);

// The hypervisor for a vendor signature of the CPU's leaf 0x40000000
// ("KVMKVMKVM", "Microsoft Hv" ...); "" when the signature is not known.
std::string HypervisorFromCpuVendor(std::string_view signature);
// The hypervisor for a DMI vendor or product name ("QEMU", "VMware, Inc." ...); "" when none.
std::string HypervisorFromDmi(std::string_view name);
// The hypervisor below `fs`, or "none"; `cpuVendor` is the CPU's hypervisor
// signature ("" when the CPU shows none).
std::string DetectHypervisor(const cfgio::Fs& fs, std::string_view cpuVendor);

// The signature of this CPU's hypervisor leaf; "" when there is no hypervisor bit.
std::string CpuHypervisorVendor();

void BuildRecord(const std::string& container, const std::string& hypervisor, _VirtualizationInfo& out);

}  // namespace cvncollector::virt
