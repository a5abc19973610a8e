#include "collector/machine/HardwareSummary.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>

#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/machine/SysfsDevices.h"

namespace cvncollector::inventory {

namespace {

// "key<tabs>: value" of /proc/cpuinfo and /proc/meminfo.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    key = cfgio::Trim(line.substr(0, colon));
    value = cfgio::Trim(line.substr(colon + 1));
    return true;
}

std::string CpuVendorName(std::string_view vendorId) {
    struct Known {
        std::string_view id, name;
    };
    static constexpr Known kKnown[] = {
        {"GenuineIntel", "Intel"}, {"AuthenticAMD", "AMD"}, {"HygonGenuine", "Hygon"}, {"CentaurHauls", "VIA"},
        {"Shanghai", "Zhaoxin"},   {"0x41", "ARM"},         {"0x48", "HiSilicon"},     {"0x51", "Qualcomm"},
        {"0x61", "Apple"},         {"0x70", "Phytium"},     {"0xc0", "Ampere"},
    };
    for (const Known& k : kKnown)
        if (k.id == vendorId) return std::string(k.name);
    return std::string(vendorId);
}

}  // namespace

CpuFacts ParseCpuInfo(std::string_view cpuinfo) {
    CpuFacts facts;
    std::string fallbackModel;
    for (const std::string_view line : cfgio::Lines(cpuinfo)) {
        std::string_view key, value;
        if (!SplitKeyValue(line, key, value)) continue;
        if (key == "processor") {
            ++facts.logicalCount;
        } else if (key == "model name") {
            if (facts.model.empty()) facts.model = CollapseBlanks(value);
        } else if (key == "vendor_id" || key == "CPU implementer") {
            if (facts.vendor.empty()) facts.vendor = CpuVendorName(value);
        } else if (key == "Hardware" || key == "cpu model" || key == "cpu" || key == "uarch") {
            // The model line of ARM boards, MIPS, POWER and RISC-V.
            if (fallbackModel.empty()) fallbackModel = CollapseBlanks(value);
        }
    }
    if (facts.model.empty()) facts.model = fallbackModel;
    return facts;
}

std::optional<uint64_t> ParseMemTotalKiB(std::string_view meminfo) {
    for (const std::string_view line : cfgio::Lines(meminfo)) {
        std::string_view key, value;
        if (!SplitKeyValue(line, key, value) || key != "MemTotal") continue;
        const auto number = LeadingNumber(value);
        if (!number || *number <= 0) return std::nullopt;
        return static_cast<uint64_t>(*number);
    }
    return std::nullopt;
}

uint64_t InstalledMemoryMiB(uint64_t kib) {
    const uint64_t mib = (kib + 1023) / 1024;
    const uint64_t step = mib < 8192 ? 256 : 1024;
    return (mib + step - 1) / step * step;
}

std::string MemoryText(uint64_t mib) {
    char text[48];
    if (mib < 1024) {
        std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(mib));
    } else if (mib % 1024 == 0) {
        std::snprintf(text, sizeof text, "%llu GB", static_cast<unsigned long long>(mib / 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(mib) / 1024.0);
    }
    return text;
}

std::string DiskSizeText(uint64_t bytes) {
    char text[48];
    const double gb = static_cast<double>(bytes) / 1e9;
    if (gb >= 1000.0 && std::fmod(std::round(gb), 1000.0) == 0.0) {
        std::snprintf(text, sizeof text, "%.0f TB", std::round(gb) / 1000.0);
    } else if (gb >= 10.0) {
        std::snprintf(text, sizeof text, "%.0f GB", std::round(gb));
    } else if (gb >= 1.0) {
        std::snprintf(text, sizeof text, "%.1f GB", gb);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", std::round(static_cast<double>(bytes) / 1e6));
    }
    return text;
}

std::optional<Monitor> ParseEdid(std::string_view edid) {
    static constexpr unsigned char kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    if (edid.size() < 128) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(edid.data());
    for (int i = 0; i < 8; ++i)
        if (b[i] != kHeader[i]) return std::nullopt;
    Monitor m;
    const unsigned id = static_cast<unsigned>(b[8]) << 8 | b[9];
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (id >> shift) & 0x1f;
        if (letter < 1 || letter > 26) return std::nullopt;
        m.maker.push_back(static_cast<char>('A' + letter - 1));
    }
    m.productCode = static_cast<uint16_t>(b[10] | b[11] << 8);
    for (int d = 54; d <= 108; d += 18) {
        // A display descriptor (pixel clock 0) of type 0xFC holds the name.
        if (b[d] != 0 || b[d + 1] != 0 || b[d + 3] != 0xfc) continue;
        std::string name;
        for (int i = d + 5; i < d + 18 && b[i] != 0x0a && b[i] != 0; ++i)
            name.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '?');
        m.name = std::string(cfgio::Trim(name));
        break;
    }
    return m;
}

std::string ParseVpdSerial(std::string_view page) {
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return "";
    const size_t length =
        static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8 | static_cast<unsigned char>(page[3]);
    std::string serial;
    for (char c : page.substr(4, length)) {
        if (c == 0) break;
        serial.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?');
    }
    return CollapseBlanks(serial);
}

std::optional<RootMount> ParseRootMount(std::string_view mountinfo) {
    std::optional<RootMount> root;
    for (const std::string_view line : cfgio::Lines(mountinfo)) {
        const std::vector<std::string_view> words = cfgio::Words(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (words.size() < 7 || words[4] != "/") continue;
        RootMount m;
        m.majorMinor = words[2];
        for (size_t i = 6; i + 2 < words.size(); ++i) {
            if (words[i] == "-") {
                m.source = words[i + 2];
                break;
            }
        }
        root = m;  // the last mount on "/" is the one in effect
    }
    return root;
}

std::string ChassisTypeName(std::string_view number) {
    static constexpr const char* kNames[] = {
        "",
        "Other",
        "Unknown",
        "Desktop",
        "Low Profile Desktop",
        "Pizza Box",
        "Mini Tower",
        "Tower",
        "Portable",
        "Laptop",
        "Notebook",
        "Hand Held",
        "Docking Station",
        "All In One",
        "Sub Notebook",
        "Space-saving",
        "Lunch Box",
        "Main Server Chassis",
        "Expansion Chassis",
        "SubChassis",
        "Bus Expansion Chassis",
        "Peripheral Chassis",
        "RAID Chassis",
        "Rack Mount Chassis",
        "Sealed-case PC",
        "Multi-system chassis",
        "Compact PCI",
        "Advanced TCA",
        "Blade",
        "Blade Enclosure",
        "Tablet",
        "Convertible",
        "Detachable",
        "IoT Gateway",
        "Embedded PC",
        "Mini PC",
        "Stick PC",
    };
    const auto n = ParseUnsigned(number);
    if (!n || *n == 0 || *n >= std::size(kNames)) return "";
    return kNames[*n];
}

std::string ShortVendor(std::string_view vendor) {
    const size_t open = vendor.rfind('[');
    const size_t close = vendor.rfind(']');
    if (vendor.size() > 31 && open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
        return std::string(vendor.substr(open + 1, close - open - 1));
    return std::string(vendor);
}

void BuildHardwareRecord(const HardwareFacts& f, _HostHardware& out) {
    out = _HostHardware{};
    SetText(out.CPU, f.cpu.model);
    SetText(out.CPUText, f.cpu.vendor);

    if (f.memTotalKiB) {
        const uint64_t mib = InstalledMemoryMiB(*f.memTotalKiB);
        SetText(out.Mem, MemoryText(mib));
        SetText(out.MemText, " 容量(MB)：");
        out.MemNumber = static_cast<int64_t>(mib);
    }

    SetText(out.MainBord, f.boardName);
    if (!f.boardVendor.empty()) SetText(out.MainBordText, " 厂商：" + f.boardVendor);

    SetText(out.HardDiskText1, f.diskModel);
    if (f.diskBytes) SetText(out.HardDiskText2, " " + DiskSizeText(*f.diskBytes));
    SetText(out.HDSN, f.diskSerial);

    if (!f.displayAdapters.empty()) {
        SetText(out.DisplayCard, ShortVendor(f.displayAdapters.front().vendor));
        std::string text = " " + f.displayAdapters.front().product;
        for (size_t i = 1; i < f.displayAdapters.size(); ++i)
            text += "; " + f.displayAdapters[i].vendor + " " + f.displayAdapters[i].product;
        SetText(out.DisplayCardText, text);
    }

    if (!f.monitors.empty()) {
        const auto label = [](const Monitor& m) {
            if (!m.name.empty()) return m.name;
            char code[8];
            std::snprintf(code, sizeof code, "%04X", m.productCode);
            return m.maker + code;
        };
        SetText(out.Display, label(f.monitors.front()));
        std::string text = " 厂商：" + f.monitors.front().maker;
        for (size_t i = 1; i < f.monitors.size(); ++i)
            text += "; " + label(f.monitors[i]) + " (" + f.monitors[i].maker + ")";
        SetText(out.DisplayText, text);
    }

    SetText(out.Bios, f.biosVersion);
    std::string bios;
    for (const std::string& part : {f.biosVendor, f.biosDate}) {
        if (part.empty()) continue;
        bios += bios.empty() ? part : ", " + part;
    }
    if (!bios.empty()) SetText(out.BiosText, " (" + bios + ")");

    std::string cards;
    for (const std::string& card : f.networkAdapters) cards += (cards.empty() ? "" : "; ") + card;
    SetText(out.NetCard, cards);

    SetText(out.ComputerText1, f.productName.empty() || f.systemVendor.empty() ? f.systemVendor : f.systemVendor + " ");
    if (!f.chassis.empty()) SetText(out.ComputerText2, f.chassis + (f.productName.empty() ? "" : " "));
    SetText(out.Computer, f.productName);
}

namespace {

constexpr size_t kAttributeLimit = 4096;

std::string Attribute(const cfgio::Fs& fs, const std::string& path) {
    const auto text = cfgio::ReadFile(fs, path, kAttributeLimit);
    return text ? CollapseBlanks(*text) : std::string();
}

// `path` with every symbolic link resolved (below the fixture root), "" when a
// link chain does not end.
std::string RealPath(const cfgio::Fs& fs, std::string_view path) {
    std::deque<std::string> pending;
    for (const std::string_view part : Split(path, '/')) pending.emplace_back(part);
    std::vector<std::string> done;
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        std::string candidate;
        for (const std::string& d : done) candidate += "/" + d;
        candidate += "/" + part;
        const auto target = cfgio::ReadLink(fs, candidate);
        if (!target) {
            done.push_back(part);
            continue;
        }
        if (++hops > 40) return "";
        if (!target->empty() && target->front() == '/') done.clear();
        const std::vector<std::string_view> parts = Split(*target, '/');
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
    }
    std::string out;
    for (const std::string& d : done) out += "/" + d;
    return out.empty() ? "/" : out;
}

bool IsPciAddress(std::string_view name) {
    // dddd:bb:dd.f
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The PCI device at or above a device directory (a virtio or USB device sits below one).
std::optional<PciDevice> PciAncestor(const cfgio::Fs& fs, std::string dir) {
    for (int level = 0; level < 4 && dir.size() > 1; ++level) {
        if (IsPciAddress(cfgio::BaseName(dir))) return ReadPciDevice(fs, dir);
        dir = cfgio::DirName(dir);
    }
    return std::nullopt;
}

struct UsbName {
    std::string manufacturer, product;
};

// A USB device at or above a directory (a USB network adapter is an interface of one).
std::optional<UsbName> UsbAncestor(const cfgio::Fs& fs, std::string dir) {
    for (int level = 0; level < 2 && dir.size() > 1; ++level) {
        if (cfgio::IsFile(fs, dir + "/idVendor")) {
            UsbName name{Attribute(fs, dir + "/manufacturer"), Attribute(fs, dir + "/product")};
            if (name.product.empty()) return std::nullopt;
            return name;
        }
        dir = cfgio::DirName(dir);
    }
    return std::nullopt;
}

bool IsVirtualBlock(std::string_view name) {
    for (std::string_view prefix : {"loop", "ram", "zram", "sr", "fd", "nbd", "md", "dm-"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// The whole disk under a block device: the disk of a partition, the first
// disk under a device-mapper or RAID device.
std::string DiskOf(const cfgio::Fs& fs, const std::string& name, int depth = 0) {
    if (name.empty() || depth > 8) return "";
    const std::string dir = "/sys/class/block/" + name;
    if (cfgio::IsFile(fs, dir + "/partition")) {
        const std::string real = RealPath(fs, dir);
        return DiskOf(fs, cfgio::BaseName(cfgio::DirName(real)), depth + 1);
    }
    const std::vector<cfgio::Entry> slaves = cfgio::ListDir(fs, dir + "/slaves", 64);
    if (!slaves.empty()) return DiskOf(fs, slaves.front().name, depth + 1);
    if (!cfgio::IsDirectory(fs, "/sys/block/" + name) || IsVirtualBlock(name)) return "";
    return name;
}

std::string SystemDisk(const cfgio::Fs& fs) {
    if (const auto mountinfo = cfgio::ReadFile(fs, "/proc/self/mountinfo", size_t{4} << 20)) {
        if (const auto root = ParseRootMount(*mountinfo)) {
            if (const auto link = cfgio::ReadLink(fs, "/sys/dev/block/" + root->majorMinor)) {
                if (std::string disk = DiskOf(fs, cfgio::BaseName(*link)); !disk.empty()) return disk;
            }
            if (root->source.compare(0, 5, "/dev/") == 0) {
                std::string name = cfgio::BaseName(root->source);
                if (const auto link = cfgio::ReadLink(fs, root->source))
                    name = cfgio::BaseName(*link);  // /dev/mapper/x
                if (std::string disk = DiskOf(fs, name); !disk.empty()) return disk;
            }
        }
    }
    // No block device under "/" (a container): the first physical disk.
    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/sys/block", 1024)) {
        if (IsVirtualBlock(e.name)) continue;
        const std::string real = RealPath(fs, "/sys/block/" + e.name);
        if (real.find("/virtual/") != std::string::npos) continue;
        return e.name;
    }
    return "";
}

}  // namespace

HardwareFacts ReadHardwareFacts(const cfgio::Fs& fs) {
    HardwareFacts f;
    if (const auto cpuinfo = cfgio::ReadFile(fs, "/proc/cpuinfo", size_t{8} << 20)) f.cpu = ParseCpuInfo(*cpuinfo);
    if (const auto meminfo = cfgio::ReadFile(fs, "/proc/meminfo", 65536)) f.memTotalKiB = ParseMemTotalKiB(*meminfo);

    const std::string dmi = "/sys/class/dmi/id/";
    f.boardVendor = Attribute(fs, dmi + "board_vendor");
    f.boardName = Attribute(fs, dmi + "board_name");
    f.biosVendor = Attribute(fs, dmi + "bios_vendor");
    f.biosVersion = Attribute(fs, dmi + "bios_version");
    f.biosDate = Attribute(fs, dmi + "bios_date");
    f.systemVendor = Attribute(fs, dmi + "sys_vendor");
    f.productName = Attribute(fs, dmi + "product_name");
    f.chassis = ChassisTypeName(Attribute(fs, dmi + "chassis_type"));

    // PCI devices that are named below; their names come from one pass over pci.ids.
    std::optional<PciDevice> diskPci;
    std::vector<PciDevice> displayPci;
    struct NetCard {
        std::optional<PciDevice> pci;
        std::optional<UsbName> usb;
        std::string interface;
    };
    std::vector<NetCard> netCards;

    if (const std::string disk = SystemDisk(fs); !disk.empty()) {
        const std::string base = "/sys/block/" + disk;
        std::string model = Attribute(fs, base + "/device/model");
        const std::string vendor = Attribute(fs, base + "/device/vendor");
        if (!model.empty() && !vendor.empty() && vendor != "ATA" && vendor.compare(0, 2, "0x") != 0 &&
            model.compare(0, vendor.size(), vendor) != 0)
            model = vendor + " " + model;
        f.diskModel = model;
        if (model.empty()) diskPci = PciAncestor(fs, RealPath(fs, base + "/device"));
        f.diskSerial = Attribute(fs, base + "/device/serial");
        if (f.diskSerial.empty()) f.diskSerial = Attribute(fs, base + "/serial");
        if (f.diskSerial.empty()) {
            if (const auto page = cfgio::ReadFile(fs, base + "/device/vpd_pg80", 4096))
                f.diskSerial = ParseVpdSerial(*page);
        }
        if (const auto sectors = ParseUnsigned(Attribute(fs, base + "/size")); sectors && *sectors > 0)
            f.diskBytes = *sectors * 512;
    }

    std::vector<std::string> seenDisplays;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/sys/class/drm", 256)) {
        const std::string& n = e.name;
        if (n.compare(0, 4, "card") != 0 || n.size() == 4) continue;
        const std::string dir = "/sys/class/drm/" + n;
        if (n.find('-') == std::string::npos) {
            const auto pci = PciAncestor(fs, RealPath(fs, dir + "/device"));
            if (pci && std::find(seenDisplays.begin(), seenDisplays.end(), pci->address) == seenDisplays.end()) {
                seenDisplays.push_back(pci->address);
                displayPci.push_back(*pci);
            }
        } else if (Attribute(fs, dir + "/status") == "connected") {
            if (const auto edid = cfgio::ReadFile(fs, dir + "/edid", 65536)) {
                if (auto monitor = ParseEdid(*edid)) f.monitors.push_back(std::move(*monitor));
            }
        }
    }
    if (displayPci.empty()) {
        for (const PciDevice& d : ReadPciDevices(fs))
            if ((d.classCode >> 16) == 0x03) displayPci.push_back(d);
    }

    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/sys/class/net", 1024)) {
        const std::string link = "/sys/class/net/" + e.name + "/device";
        if (!cfgio::ReadLink(fs, link)) continue;  // virtual interfaces have no device
        const std::string real = RealPath(fs, link);
        NetCard card{PciAncestor(fs, real), std::nullopt, e.name};
        if (!card.pci) card.usb = UsbAncestor(fs, real);
        netCards.push_back(std::move(card));
    }

    IdsNames names;
    std::vector<PciDevice> wanted = displayPci;
    if (diskPci) wanted.push_back(*diskPci);
    for (const NetCard& c : netCards)
        if (c.pci) wanted.push_back(*c.pci);
    WantPciNames(names, wanted);
    if (!wanted.empty()) LookUpNames(fs, "pci.ids", names);

    if (diskPci) f.diskModel = PciDeviceName(names, diskPci->vendor, diskPci->device);
    for (const PciDevice& d : displayPci)
        f.displayAdapters.push_back({PciVendorName(names, d.vendor), PciProductName(names, d.vendor, d.device)});
    for (const NetCard& c : netCards) {
        if (c.pci) f.networkAdapters.push_back(PciDeviceName(names, c.pci->vendor, c.pci->device));
        else if (c.usb)
            f.networkAdapters.push_back(c.usb->manufacturer.empty() ? c.usb->product
                                                                    : c.usb->manufacturer + " " + c.usb->product);
        else f.networkAdapters.push_back(c.interface);
    }
    return f;
}

bool CollectHardwareFrom(const cfgio::Fs& fs, _HostHardware& out) {
    const HardwareFacts facts = ReadHardwareFacts(fs);
    if (facts.cpu.model.empty() && facts.cpu.logicalCount == 0) return false;
    BuildHardwareRecord(facts, out);
    return true;
}

}  // namespace cvncollector::inventory
