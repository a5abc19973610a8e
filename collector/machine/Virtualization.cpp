/*
 * Finds one word for the container and one for the hypervisor from proc, sysfs, firmware names and
 * the CPU, and stores both in a single record. DetectContainer and DetectHypervisor go through
 * their sources in a fixed order and return at the first decisive one, so moving a check changes
 * the answer on machines that show several marks. Both take the file root as a parameter, and the
 * CPU signature is passed in too; CollectList ties them to the running machine. Finding nothing is
 * a normal answer, kNone, so CollectList adds a record in that case as well.
 */
#include "collector/machine/Virtualization.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <optional>

#include "collector/Collector.h"
#include "collector/files/Fields.h"

namespace cvncollector::virt {

namespace {

constexpr const char* kContainerOther = "container-other";
constexpr const char* kVmOther = "vm-other";

// Text without a newline is taken whole, because npos as a length runs to the end. A missing file
// and an empty one both give "".
std::string FirstLine(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(cfgio::Trim(std::string_view(*text).substr(0, text->find('\n'))));
}

// The value of `name` in an environment block (NUL-separated NAME=value).
std::optional<std::string> EnvironmentValue(std::string_view block, std::string_view name) {
    for (size_t start = 0; start < block.size();) {
        // The last entry may lack its NUL; the minimum then ends it at the end of the block.
        const size_t end = std::min(block.find('\0', start), block.size());
        const std::string_view entry = block.substr(start, end - start);
        // The "=" right after the name keeps "container" from matching a longer name such as
        // "container_id". The size test comes first so that the index is valid.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The managers that leave a file in the container's root.
std::string ContainerFromFiles(const cfgio::Fs& fs) {
    // Checked before the other marker, so "podman" is the answer where both files exist. An entry
    // of whatever kind counts, not just a regular file.
    if (cfgio::KindOf(fs, "/run/.containerenv") != cfgio::Kind::Missing) return "podman";
    if (cfgio::KindOf(fs, "/.dockerenv") != cfgio::Kind::Missing) return "docker";
    return kNone;
}

std::string Translate(const cfgio::Fs& fs, std::string_view name) {
    // "oci" names no manager: the marker files may.
    if (name == "oci") {
        const std::string fromFiles = ContainerFromFiles(fs);
        return fromFiles != kNone ? fromFiles : kContainerOther;
    }
    return ContainerFromName(name);
}

bool HasCpuFlag(std::string_view cpuinfo, std::string_view flag) {
    for (const auto line : cfgio::Lines(cpuinfo)) {
        const auto colon = line.find(':');
        // /proc/cpuinfo pads its keys with tabs before the colon, so the key is trimmed before it
        // is compared.
        if (colon == std::string_view::npos || cfgio::Trim(line.substr(0, colon)) != "flags") continue;
        for (const auto word : cfgio::Words(line.substr(colon + 1)))
            if (word == flag) return true;
        return false;  // the first processor's flags tell
    }
    return false;
}

}  // namespace

// The comparison is exact and case-sensitive: "docker" is known, "Docker" gives "container-other".
std::string ContainerFromName(std::string_view name) {
    static constexpr const char* kKnown[] = {"lxc", "lxc-libvirt", "systemd-nspawn", "docker", "podman",
                                             "rkt", "wsl",         "proot",          "pouch",  "openvz"};
    for (const char* known : kKnown)
        if (name == known) return known;
    return kContainerOther;
}

std::string DetectContainer(const cfgio::Fs& fs) {
    // An OpenVZ host has both directories and a container only /proc/vz, so the second test keeps
    // the host from being taken for a container.
    if (cfgio::IsDirectory(fs, "/proc/vz") && !cfgio::IsDirectory(fs, "/proc/bc")) return "openvz";
    const std::string release = FirstLine(cfgio::ReadFile(fs, "/proc/sys/kernel/osrelease", 4096));
    // Two spellings are needed: a release ending in "-microsoft-standard-WSL2" has no capital
    // "Microsoft" and is caught by "WSL".
    if (release.find("Microsoft") != std::string::npos || release.find("WSL") != std::string::npos) return "wsl";
    // What the container manager or systemd as process 1 left for the others.
    for (const char* file : {"/run/host/container-manager", "/run/systemd/container"}) {
        const auto text = cfgio::ReadFile(fs, file, 4096);
        // The first file that can be read decides; the sources after it are not asked.
        if (text) return Translate(fs, FirstLine(text));
    }
    // Readable only with the right to trace process 1.
    if (const auto environ = cfgio::ReadFile(fs, "/proc/1/environ", 1u << 20)) {
        if (const auto name = EnvironmentValue(*environ, "container")) return Translate(fs, *name);
    }
    const std::string fromFiles = ContainerFromFiles(fs);
    if (fromFiles != kNone) return fromFiles;
    // "process_api (1, #threads: 59)": the machine's own number for our process 1;
    // another than 1 means a process name space of its own.
    const std::string sched = FirstLine(cfgio::ReadFile(fs, "/proc/1/sched", 4096));
    // Searched from the right, because the process name before the number may contain a
    // parenthesis itself.
    const size_t open = sched.rfind('(');
    if (open != std::string::npos) {
        const size_t comma = sched.find(',', open);
        // "(1, #threads: 59)" yields "1" and falls through to "none", while "(4711, #threads: 1)"
        // yields "4711" and means a container. Without the file there is no parenthesis, and the
        // answer is "none" too.
        if (comma != std::string::npos && sched.substr(open + 1, comma - open - 1) != "1") return kContainerOther;
    }
    return kNone;
}

std::string HypervisorFromCpuVendor(std::string_view signature) {
    static constexpr struct {
        const char* signature;
        const char* name;
    } kVendors[] = {
        {"XenVMMXenVMM", "xen"},    {"KVMKVMKVM", "kvm"},          {"Linux KVM Hv", "kvm"},   {"TCGTCGTCGTCG", "qemu"},
        {"VMwareVMware", "vmware"}, {"Microsoft Hv", "microsoft"}, {"bhyve bhyve ", "bhyve"}, {"QNXQVMBSQG", "qnx"},
        {"ACRNACRNACRN", "acrn"},   {"SRESRESRESRE", "sre"},
    };
    // The signature is 12 bytes, shorter ones padded with NULs.
    const std::string_view trimmed = signature.substr(0, signature.find('\0'));
    for (const auto& v : kVendors)
        if (trimmed == v.signature) return v.name;
    return {};
}

// Compares prefixes, so "VMware, Inc." and "VMware Virtual Platform" both give "vmware". Case
// matters.
std::string HypervisorFromDmi(std::string_view name) {
    static constexpr struct {
        const char* prefix;
        const char* name;
    } kVendors[] = {
        {"KVM", "kvm"},           {"OpenStack", "kvm"},       {"KubeVirt", "kvm"},
        {"Amazon EC2", "amazon"}, {"QEMU", "qemu"},           {"VMware", "vmware"},
        {"VMW", "vmware"},        {"innotek GmbH", "oracle"}, {"VirtualBox", "oracle"},
        {"Xen", "xen"},           {"Bochs", "bochs"},         {"Parallels", "parallels"},
        {"BHYVE", "bhyve"},       {"Hyper-V", "microsoft"},   {"Apple Virtualization", "apple"},
    };
    for (const auto& v : kVendors)
        if (name.substr(0, std::strlen(v.prefix)) == v.prefix) return v.name;
    return {};
}

std::string DetectHypervisor(const cfgio::Fs& fs, std::string_view cpuVendor) {
    std::string dmi;
    // The first file with a known prefix ends the loop, so the order ranks the files: product name
    // "KVM" with system vendor "QEMU" gives "kvm", not "qemu".
    for (const char* file : {"product_name", "sys_vendor", "board_vendor", "bios_vendor", "product_version"}) {
        dmi = HypervisorFromDmi(FirstLine(cfgio::ReadFile(fs, std::string("/sys/class/dmi/id/") + file, 4096)));
        if (!dmi.empty()) break;
    }
    // These run on KVM or cloak as Hyper-V; the firmware names them better than the CPU.
    if (dmi == "oracle" || dmi == "xen" || dmi == "amazon" || dmi == "parallels") return dmi;
    const auto cpuinfo = cfgio::ReadFile(fs, "/proc/cpuinfo", 4u << 20);
    if (cpuinfo && cpuinfo->find("User Mode Linux") != std::string::npos) return "uml";
    if (cfgio::IsDirectory(fs, "/proc/xen")) return "xen";
    const bool hypervisorFlag = cpuinfo && HasCpuFlag(*cpuinfo, "hypervisor");
    // The signature counts only when the cpuinfo below `fs` shows the hypervisor flag; otherwise
    // `cpuVendor` is ignored.
    const std::string cpu = hypervisorFlag ? HypervisorFromCpuVendor(cpuVendor) : "";
    // QEMU may show the Hyper-V signature: then the firmware's name is the better one.
    if (!cpu.empty() && cpu != "microsoft") return cpu;
    if (!dmi.empty()) return dmi;
    if (FirstLine(cfgio::ReadFile(fs, "/sys/hypervisor/type", 4096)) == "xen") return "xen";
    // Only "microsoft" can arrive here, as the other CPU answers have returned above. It stands
    // when neither the firmware nor sysfs gave a name.
    if (!cpu.empty()) return cpu;
    // The flag without a known signature or firmware name still proves a virtual machine.
    return hypervisorFlag ? kVmOther : kNone;
}

std::string CpuHypervisorVendor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bit 31 of ECX in leaf 1 says that a hypervisor is present. Without it the leaf read below
    // has no defined meaning.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 31)) == 0) return {};
    // The plain macro is used because __get_cpuid checks against the highest basic leaf and would
    // refuse this number.
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    // Twelve bytes from EBX, ECX and EDX, in that order, plus a NUL that ends the text even when
    // all twelve are used. A shorter signature ends at its own padding.
    char signature[13] = {};
    std::memcpy(signature, &ebx, 4);
    std::memcpy(signature + 4, &ecx, 4);
    std::memcpy(signature + 8, &edx, 4);
    return std::string(signature, std::strlen(signature));
#else
    return {};
#endif
}

// The container takes precedence in the two summary fields. "docker" on "kvm" gives Virtualization
// "docker" and Type "container", while Container and Hypervisor keep both words; with "none" for
// the container, the summary is "kvm" and "vm".
void BuildRecord(const std::string& container, const std::string& hypervisor, _VirtualizationInfo& out) {
    std::memset(&out, 0, sizeof out);
    const bool inContainer = container != kNone;
    const bool onHypervisor = hypervisor != kNone;
    SetText(out.Virtualization, inContainer ? container : hypervisor);
    SetText(out.Type, inContainer ? "container" : onHypervisor ? "vm" : kNone);
    SetText(out.Container, container);
    SetText(out.Hypervisor, hypervisor);
}

}  // namespace cvncollector::virt

namespace cvncollector {

template <>
bool CollectList(std::vector<_VirtualizationInfo>& out) {
    _VirtualizationInfo record;
    virt::BuildRecord(virt::DetectContainer(cfgio::ThisMachine()),
                      virt::DetectHypervisor(cfgio::ThisMachine(), virt::CpuHypervisorVendor()), record);
    out.push_back(record);
    return true;
}

}  // namespace cvncollector
