/*
 * Turns the PCI and USB entries of sysfs into device records with readable names. A collecting
 * call reads both buses into plain structs, registers the ids found there in one IdsNames per bus,
 * fills each from its ids file, and builds the records from structs and names together.
 * Registration has to come before the lookup, because parsing keeps only the names asked for
 * beforehand. Name lookups go from specific sources to general ones and end in the numeric id or a
 * generic word, so a missing ids file costs wording but no record. The state that outlasts a call
 * is the memo of parsed names in LookUpNames.
 */
#include "collector/machine/SysfsDevices.h"

#include <algorithm>
#include <cstdio>

#include "collector/cache/CacheCodec.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

namespace {

// The exact length is part of the test: Parse uses it to tell a vendor or device id from the first
// word of other tables. Four hex digits reach 0xffff at most, so the cast loses nothing.
std::optional<uint16_t> Hex4(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    const auto value = ParseHex(text);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

std::optional<uint8_t> Hex2(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    const auto value = ParseHex(text);
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

// "<id>  <name>": the id, then the name after the blanks.
bool SplitIdLine(std::string_view line, std::string_view& id, std::string_view& name) {
    // "8086  Intel Corporation" splits into id "8086" and name "Intel Corporation". A line with no
    // blank, or with nothing after it, is refused; a leading blank gives an empty id, which the
    // length tests of Hex4 and Hex2 reject.
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    id = line.substr(0, blank);
    name = cfgio::Trim(line.substr(blank));
    return !name.empty();
}

// Pads with zeros to at least `digits` places but does not cut a wider value: Hex(0x2, 4) is
// "0002". The buffer has room for the eight digits of a 32-bit value.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// One row of a built-in table. What `id` holds depends on the table: a vendor, a device, a base
// class, or a base class and subclass together.
struct Named {
    uint32_t id;
    const char* name;
};

// Used only where no ids file is installed: the vendors of most PCs and virtual machines.
constexpr Named kVendors[] = {
    {0x1000, "Broadcom / LSI"},
    {0x1002, "Advanced Micro Devices, Inc. [AMD/ATI]"},
    {0x1022, "Advanced Micro Devices, Inc. [AMD]"},
    {0x1039, "Silicon Integrated Systems [SiS]"},
    {0x106b, "Apple Inc."},
    {0x1106, "VIA Technologies, Inc."},
    {0x10de, "NVIDIA Corporation"},
    {0x10ec, "Realtek Semiconductor Co., Ltd."},
    {0x1414, "Microsoft Corporation"},
    {0x144d, "Samsung Electronics Co Ltd"},
    {0x14e4, "Broadcom Inc. and subsidiaries"},
    {0x15ad, "VMware"},
    {0x168c, "Qualcomm Atheros"},
    {0x1ae0, "Google, Inc."},
    {0x1af4, "Red Hat, Inc."},
    {0x1b36, "Red Hat, Inc."},
    {0x1b4b, "Marvell Technology Group Ltd."},
    {0x1d6b, "Linux Foundation"},
    {0x1d0f, "Amazon.com, Inc."},
    {0x5853, "XenSource, Inc."},
    {0x80ee, "InnoTek Systemberatung GmbH"},
    {0x8086, "Intel Corporation"},
};

// The virtio devices of virtual machines (legacy and modern ids).
constexpr Named kVirtioDevices[] = {
    {0x1000, "Virtio network device"},
    {0x1001, "Virtio block device"},
    {0x1002, "Virtio memory balloon"},
    {0x1003, "Virtio console"},
    {0x1004, "Virtio SCSI"},
    {0x1005, "Virtio RNG"},
    {0x1009, "Virtio filesystem"},
    {0x1041, "Virtio network device"},
    {0x1042, "Virtio block device"},
    {0x1043, "Virtio console"},
    {0x1044, "Virtio RNG"},
    {0x1045, "Virtio memory balloon"},
    {0x1048, "Virtio SCSI"},
    {0x1049, "Virtio filesystem"},
    {0x1050, "Virtio GPU"},
    {0x1052, "Virtio input"},
    {0x1053, "Virtio socket"},
};

// PCI base classes, and the subclasses that most machines show.
constexpr Named kPciClasses[] = {
    {0x00, "Unclassified device"},
    {0x01, "Mass storage controller"},
    {0x02, "Network controller"},
    {0x03, "Display controller"},
    {0x04, "Multimedia controller"},
    {0x05, "Memory controller"},
    {0x06, "Bridge"},
    {0x07, "Communication controller"},
    {0x08, "Generic system peripheral"},
    {0x09, "Input device controller"},
    {0x0a, "Docking station"},
    {0x0b, "Processor"},
    {0x0c, "Serial bus controller"},
    {0x0d, "Wireless controller"},
    {0x0e, "Intelligent controller"},
    {0x0f, "Satellite communications controller"},
    {0x10, "Encryption controller"},
    {0x11, "Signal processing controller"},
    {0x12, "Processing accelerators"},
    {0x13, "Non-Essential Instrumentation"},
    {0x40, "Coprocessor"},
    {0xff, "Unassigned class"},
};
// The ids here are base << 8 | sub, the class code without its last byte. IdsNames::Pair shifts by
// 16 instead, so its keys cannot be used to search this table.
constexpr Named kPciSubclasses[] = {
    {0x0101, "IDE interface"},
    {0x0104, "RAID bus controller"},
    {0x0106, "SATA controller"},
    {0x0107, "Serial Attached SCSI controller"},
    {0x0108, "Non-Volatile memory controller"},
    {0x0200, "Ethernet controller"},
    {0x0280, "Network controller"},
    {0x0300, "VGA compatible controller"},
    {0x0302, "3D controller"},
    {0x0401, "Multimedia audio controller"},
    {0x0403, "Audio device"},
    {0x0600, "Host bridge"},
    {0x0601, "ISA bridge"},
    {0x0604, "PCI bridge"},
    {0x0680, "Bridge"},
    {0x0c03, "USB controller"},
    {0x0c05, "SMBus"},
    {0x0d11, "Bluetooth"},
};

// There is no row for class 0, which is why UsbClassName falls back to its generic text when
// neither the device nor an interface names a class.
constexpr Named kUsbClasses[] = {
    {0x01, "Audio"},
    {0x02, "Communications"},
    {0x03, "Human Interface Device"},
    {0x05, "Physical Interface Device"},
    {0x06, "Imaging"},
    {0x07, "Printer"},
    {0x08, "Mass Storage"},
    {0x09, "Hub"},
    {0x0a, "CDC Data"},
    {0x0b, "Chip/SmartCard"},
    {0x0d, "Content Security"},
    {0x0e, "Video"},
    {0x0f, "Personal Healthcare"},
    {0x10, "Audio/Video"},
    {0x11, "Billboard"},
    {0xdc, "Diagnostic"},
    {0xe0, "Wireless"},
    {0xef, "Miscellaneous Device"},
    {0xfe, "Application Specific Interface"},
    {0xff, "Vendor Specific Class"},
};

// A linear scan that returns the first match, or nullptr when the id has no row. The pointer
// refers to a string literal, so callers may keep it.
template <size_t N>
const char* Find(const Named (&table)[N], uint32_t id) {
    for (const Named& n : table)
        if (n.id == id) return n.name;
    return nullptr;
}

std::optional<std::string> FromMap(const std::map<uint32_t, std::string>& map, uint32_t key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Walks the text once, remembering which kind of table the last unindented line opened, its id and
// whether that id is wanted. Indented lines have a meaning only relative to that line. With device
// 8086:1237 wanted, "8086  Intel Corporation" fills vendors_[0x8086], and a line "\t1237  ..."
// below it fills devices_[0x80861237]. Names are added to the maps without clearing them, and a
// repeated id takes the last name.
void IdsNames::Parse(std::string_view idsText) {
    enum class Section { None, Vendor, Class, Other } section = Section::None;
    uint32_t current = 0;
    bool currentWanted = false;
    size_t pos = 0;
    while (pos < idsText.size()) {
        size_t end = idsText.find('\n', pos);
        // A last line without a newline runs to the end of the text; `pos` then lands past the end
        // and the loop stops.
        if (end == std::string_view::npos) end = idsText.size();
        std::string_view line = idsText.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string_view id, name;
        if (line.front() != '\t') {
            // Cleared before the new heading is understood. Otherwise the entries below an
            // unwanted or unreadable heading would be filed under the previous vendor or class.
            currentWanted = false;
            // The blank in second place marks a class heading such as "C 03  Display controller".
            // A vendor id that merely starts with C has a digit there and goes on to the vendor
            // test.
            if (line.size() > 2 && line[0] == 'C' && line[1] == ' ') {
                section = Section::Class;
                if (SplitIdLine(line.substr(2), id, name)) {
                    if (const auto c = Hex2(id)) {
                        current = *c;
                        currentWanted = wantedClasses_.count(current) != 0;
                        if (currentWanted) classes_[current] = std::string(name);
                    }
                }
            } else if (SplitIdLine(line, id, name) && Hex4(id)) {
                section = Section::Vendor;
                current = *Hex4(id);
                currentWanted = wantedVendors_.count(current) != 0;
                if (currentWanted) vendors_[current] = std::string(name);
            } else {
                section = Section::Other;  // usb.ids: HID, language and other tables
            }
            continue;
        }
        // Only the first level below a wanted vendor or class is read.
        if (!currentWanted || line.size() < 2 || line[1] == '\t') continue;
        // Skips the tab. The test above has already made sure that there is a character after it
        // and that it is not a second tab, which would mark a deeper level.
        if (!SplitIdLine(line.substr(1), id, name)) continue;
        // Both tables have the same two levels, but an id below a vendor has four digits and one
        // below a class has two, so each branch uses its own parser.
        if (section == Section::Vendor) {
            if (const auto d = Hex4(id)) {
                const uint32_t key = Pair(current, *d);
                if (wantedDevices_.count(key)) devices_[key] = std::string(name);
            }
        } else if (section == Section::Class) {
            if (const auto s = Hex2(id)) {
                // The subclass is one byte, yet Pair still shifts the base by 16: class 03,
                // subclass 00 is stored under 0x00030000. Subclass() builds its key the same way.
                const uint32_t key = Pair(current, *s);
                if (wantedSubclasses_.count(key)) subclasses_[key] = std::string(name);
            }
        }
    }
}

// The sets iterate in ascending order, so the order in which devices were registered does not
// change the text. The ";" after each set keeps equal numbers in different sets apart: device
// 1af4:1000 alone gives "6900,;452202496,;;;".
std::string IdsNames::WantedKey() const {
    std::string key;
    for (const auto* set : {&wantedVendors_, &wantedDevices_, &wantedClasses_, &wantedSubclasses_}) {
        for (const uint32_t id : *set) key += std::to_string(id) + ",";
        key += ";";
    }
    return key;
}

// Writes the four wanted sets and then the four name maps, each with its count in front. Decode
// reads them back in exactly this order, so a change here needs the same change there. The wanted
// sets are included so that a decoded object can fully replace the one that asked.
void IdsNames::Encode(std::string& out) const {
    cache::Writer w(out);
    for (const auto* set : {&wantedVendors_, &wantedDevices_, &wantedClasses_, &wantedSubclasses_}) {
        w.Count(set->size());
        for (const uint32_t id : *set) w.U32(id);
    }
    for (const auto* map : {&vendors_, &devices_, &classes_, &subclasses_}) {
        w.Count(map->size());
        for (const auto& [id, name] : *map) {
            w.U32(id);
            w.Text(name);
        }
    }
}

// Reads into a separate object and replaces *this only after everything has been read, so a
// failure halfway leaves the caller's names as they were.
bool IdsNames::Decode(std::string_view in) {
    cache::Reader r(in);
    IdsNames decoded;
    for (auto* set :
         {&decoded.wantedVendors_, &decoded.wantedDevices_, &decoded.wantedClasses_, &decoded.wantedSubclasses_}) {
        uint64_t n = 0;
        if (!r.Items(n, 4)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t id = 0;
            if (!r.U32(id)) return false;
            set->insert(id);
        }
    }
    for (auto* map : {&decoded.vendors_, &decoded.devices_, &decoded.classes_, &decoded.subclasses_}) {
        uint64_t n = 0;
        if (!r.Items(n, 5)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t id = 0;
            std::string name;
            if (!r.U32(id) || !r.Text(name)) return false;
            (*map)[id] = std::move(name);
        }
    }
    // Left-over bytes mean that the input has another layout, even if each read so far succeeded.
    if (!r.AtEnd()) return false;
    *this = std::move(decoded);
    return true;
}

// This and the three lookups below give nullopt both for an id that the file lacks and for one
// that was not asked for before Parse.
std::optional<std::string> IdsNames::Vendor(uint16_t vendor) const { return FromMap(vendors_, vendor); }
std::optional<std::string> IdsNames::Device(uint16_t vendor, uint16_t device) const {
    return FromMap(devices_, Pair(vendor, device));
}
std::optional<std::string> IdsNames::Class(uint8_t base) const { return FromMap(classes_, base); }
std::optional<std::string> IdsNames::Subclass(uint8_t base, uint8_t sub) const {
    return FromMap(subclasses_, Pair(base, sub));
}

namespace {

// The installed ids file wins over the built-in table. The two callers differ only in their last
// resort: for an unknown vendor 0x1234 one gives "Vendor 1234", the other "0x1234".
std::optional<std::string> KnownPciVendor(const IdsNames& names, uint16_t vendor) {
    if (auto name = names.Vendor(vendor)) return name;
    if (const char* known = Find(kVendors, vendor)) return known;
    return std::nullopt;
}

}  // namespace

std::string PciVendorName(const IdsNames& names, uint16_t vendor) {
    return KnownPciVendor(names, vendor).value_or("Vendor " + Hex(vendor, 4));
}

std::string PciVendorOf(const IdsNames& names, uint16_t vendor) {
    return KnownPciVendor(names, vendor).value_or("0x" + Hex(vendor, 4));
}

// The built-in vendor table is not consulted for USB; without a name from usb.ids the result is
// the bare four-digit id.
std::string UsbVendorOf(const IdsNames& names, uint16_t vendor) {
    return names.Vendor(vendor).value_or(Hex(vendor, 4));
}

std::string PciProductName(const IdsNames& names, uint16_t vendor, uint16_t device) {
    if (auto name = names.Device(vendor, device)) return *name;
    // Device ids have a meaning only within their vendor, so the virtio table is searched for
    // vendor 0x1af4 alone. Without this check, device 0x1000 of another vendor would be called a
    // virtio network device.
    if (const char* virtio = vendor == 0x1af4 ? Find(kVirtioDevices, device) : nullptr) return virtio;
    return "Device " + Hex(device, 4);
}

std::string PciDeviceName(const IdsNames& names, uint16_t vendor, uint16_t device) {
    return PciVendorName(names, vendor) + " " + PciProductName(names, vendor, device);
}

// Tries the subclass in the ids file, the built-in subclass, the base class in the file, the
// built-in base class, and last the number. Code 0x0c0330 has base 0x0c and subclass 0x03, and
// without an ids file it is found as 0x0c03, "USB controller". Code 0x088000 has no built-in
// subclass row and becomes "Generic system peripheral".
std::string PciClassName(const IdsNames& names, uint32_t classCode) {
    const uint8_t base = static_cast<uint8_t>(classCode >> 16);
    const uint8_t sub = static_cast<uint8_t>(classCode >> 8);
    if (auto name = names.Subclass(base, sub)) return *name;
    // Comes before the file's base class because a built-in subclass name still says more than the
    // name of the whole class.
    if (const char* known = Find(kPciSubclasses, classCode >> 8)) return known;
    if (auto name = names.Class(base)) return *name;
    if (const char* known = Find(kPciClasses, base)) return known;
    return "Class " + Hex(classCode >> 8, 4);
}

std::string UsbDeviceName(const IdsNames& names, const UsbDevice& d) {
    // The root hubs of Linux name the kernel release as their maker: a kernel
    // update must not rename them.
    const bool rootHub = d.vendor == 0x1d6b;
    // The device's own strings take precedence over usb.ids. The maker is put in front unless the
    // product text already begins with it, so "Acme" and "Acme Mouse" give "Acme Mouse", while
    // "Acme" and "Mouse" give the same result by joining.
    if (!d.productText.empty()) {
        if (rootHub || d.manufacturerText.empty() ||
            d.productText.compare(0, d.manufacturerText.size(), d.manufacturerText) == 0)
            return d.productText;
        return d.manufacturerText + " " + d.productText;
    }
    const auto vendor = names.Vendor(d.vendor);
    const auto product = names.Device(d.vendor, d.product);
    // A known vendor with an unknown product is not enough: the name then falls through to "USB
    // device" and both ids, which tells two unknown products of one vendor apart.
    if (vendor && product) return *vendor + " " + *product;
    if (product) return *product;
    return "USB device " + Hex(d.vendor, 4) + ":" + Hex(d.product, 4);
}

std::string UsbClassName(const UsbDevice& d) {
    // Class 0 means "see the interfaces"; the first one that names a class tells.
    uint8_t cls = d.deviceClass;
    if (cls == 0) {
        // Interface classes {0, 3} under device class 0 give 3, "USB Human Interface Device". If
        // all of them are 0, `cls` stays 0 and the generic text is returned.
        for (uint8_t c : d.interfaceClasses) {
            if (c != 0) {
                cls = c;
                break;
            }
        }
    }
    if (const char* name = Find(kUsbClasses, cls)) return std::string("USB ") + name;
    return "USB device";
}

// Must run before LookUpNames. The class code is split here exactly as PciClassName splits it, so
// that the keys asked for are the keys looked up later.
void WantPciNames(IdsNames& names, const std::vector<PciDevice>& devices) {
    for (const PciDevice& d : devices) {
        names.WantDevice(d.vendor, d.device);
        names.WantClass(static_cast<uint8_t>(d.classCode >> 16), static_cast<uint8_t>(d.classCode >> 8));
    }
}

// Asks for no classes, since UsbClassName works from the built-in table alone.
void WantUsbNames(IdsNames& names, const std::vector<UsbDevice>& devices) {
    for (const UsbDevice& d : devices) names.WantDevice(d.vendor, d.product);
}

namespace {

constexpr const char* kWorking = "正常";
constexpr const char* kNoDriver = "无驱动";

// Common form of a PCI or USB device before its texts are cut to the record fields. Duplicate
// names have to be counted over both buses, so everything is gathered here first.
struct Candidate {
    std::string name;
    std::string type;
    std::string state;
    std::string address;
    std::string vendorProduct;
    std::string vendor;
    std::string driver;
};

std::string IdPair(uint16_t vendor, uint16_t product) { return Hex(vendor, 4) + ":" + Hex(product, 4); }

}  // namespace

// Works in two passes over one list, PCI first and then USB: the first counts how often each name
// occurs, the second writes the records. The suffix can be decided only once all names are
// counted.
std::vector<_DeviceInfoFull> BuildFullDeviceRecords(const std::vector<PciDevice>& pci, const IdsNames& pciNames,
                                                    const std::vector<UsbDevice>& usb, const IdsNames& usbNames) {
    std::vector<Candidate> all;
    for (const PciDevice& d : pci)
        all.push_back({PciDeviceName(pciNames, d.vendor, d.device), PciClassName(pciNames, d.classCode),
                       d.driver.empty() ? kNoDriver : kWorking, d.address, IdPair(d.vendor, d.device),
                       PciVendorOf(pciNames, d.vendor), d.driver});
    for (const UsbDevice& d : usb)
        all.push_back({UsbDeviceName(usbNames, d), UsbClassName(d), d.driverBound ? kWorking : kNoDriver, d.address,
                       IdPair(d.vendor, d.product), UsbVendorOf(usbNames, d.vendor), d.drivers});

    // Compare names as the records will hold them (cut to the field).
    std::map<std::string, int> uses;
    // Two long names that differ only beyond the end of the field look the same in the records.
    // Counting the full names would miss that clash, so each name is passed through a probe record
    // first.
    std::vector<std::string> stored(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        _DeviceInfo probe{};
        SetText(probe.HardwareName, all[i].name);
        stored[i] = hostres::FieldText(probe.HardwareName);
        ++uses[stored[i]];
    }
    std::vector<_DeviceInfoFull> out;
    out.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        _DeviceInfoFull full{};
        _DeviceInfo& r = full.Record;
        const Candidate& c = all[i];
        // Every device of a clashing group gets its address, the first one included, so a name
        // does not depend on the order in which the devices were listed.
        if (uses[stored[i]] > 1) {
            const std::string suffix = " (" + c.address + ")";
            char base[sizeof r.HardwareName];
            // Cuts the name, not the address: for 0000:00:02.0 the suffix has 15 bytes, and the
            // name is limited to the field size less 15. The std::min keeps the unsigned
            // subtraction at 1 or more even if a suffix were longer than the field.
            PutAnsi(base, sizeof base - std::min(suffix.size(), sizeof base - 1), ToAnsi(c.name));
            // `base` already holds converted text, so only the suffix goes through ToAnsi here;
            // converting the joined string would convert the name twice.
            PutAnsi(r.HardwareName, sizeof r.HardwareName, std::string(hostres::FieldText(base)) + ToAnsi(suffix));
        } else {
            SetText(r.HardwareName, c.name);
        }
        SetText(r.HardwareType, c.type);
        SetText(r.HardwareState, c.state);
        SetText(full.DeviceID, c.address);
        SetText(full.VendorProductID, c.vendorProduct);
        SetText(full.Vendor, c.vendor);
        SetText(full.Driver, c.driver);
        out.push_back(full);
    }
    // Runs after the loop because it sorts on the finished names, suffixes included. It compares
    // the stored text rather than following the sorting rules of a language, and records with
    // equal names keep their PCI-before-USB order.
    std::stable_sort(out.begin(), out.end(), [](const _DeviceInfoFull& a, const _DeviceInfoFull& b) {
        return hostres::FieldText(a.Record.HardwareName) < hostres::FieldText(b.Record.HardwareName);
    });
    return out;
}

std::vector<_DeviceInfo> BuildDeviceRecords(const std::vector<PciDevice>& pci, const IdsNames& pciNames,
                                            const std::vector<UsbDevice>& usb, const IdsNames& usbNames) {
    std::vector<_DeviceInfo> out;
    for (const _DeviceInfoFull& full : BuildFullDeviceRecords(pci, pciNames, usb, usbNames)) out.push_back(full.Record);
    return out;
}

namespace {

// sysfs hands out an ordinary attribute as at most one memory page, which is 4096 bytes on common
// machines.
constexpr size_t kAttributeLimit = 4096;

// A file that cannot be read and an empty one both give "", so callers need no separate error
// path. Trimming removes the newline that sysfs puts after a value.
std::string Attribute(const cfgio::Fs& fs, const std::string& path) {
    const auto text = cfgio::ReadFile(fs, path, kAttributeLimit);
    return text ? std::string(cfgio::Trim(*text)) : std::string();
}

// sysfs has a "driver" link only while a driver is bound, and its target ends in the driver's
// name: ".../bus/pci/drivers/virtio-pci" gives "virtio-pci".
std::string DriverOf(const cfgio::Fs& fs, const std::string& dir) {
    const auto target = cfgio::ReadLink(fs, dir + "/driver");
    return target ? cfgio::BaseName(*target) : std::string();
}

}  // namespace

std::optional<PciDevice> ReadPciDevice(const cfgio::Fs& fs, const std::string& dir) {
    const auto vendor = ParseHex(Attribute(fs, dir + "/vendor"));
    const auto device = ParseHex(Attribute(fs, dir + "/device"));
    // The range is checked before the casts below, which would otherwise turn 0x18086 into 0x8086.
    // Without both ids there is nothing to name, so the entry is dropped.
    if (!vendor || !device || *vendor > 0xffff || *device > 0xffff) return std::nullopt;
    PciDevice d;
    d.address = cfgio::BaseName(dir);
    d.vendor = static_cast<uint16_t>(*vendor);
    d.device = static_cast<uint16_t>(*device);
    // A missing class does not drop the device. It counts as 0, which the built-in table calls
    // "Unclassified device"; the mask keeps the three bytes of a PCI class code.
    d.classCode = static_cast<uint32_t>(ParseHex(Attribute(fs, dir + "/class")).value_or(0) & 0xffffff);
    d.driver = DriverOf(fs, dir);
    return d;
}

std::vector<PciDevice> ReadPciDevices(const cfgio::Fs& fs) {
    std::vector<PciDevice> out;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/sys/bus/pci/devices", 4096)) {
        // Entries whose ids cannot be read are left out, so a device that disappears during the
        // listing does not end the scan.
        if (auto d = ReadPciDevice(fs, "/sys/bus/pci/devices/" + e.name)) out.push_back(std::move(*d));
    }
    return out;
}

std::vector<UsbDevice> ReadUsbDevices(const cfgio::Fs& fs) {
    const std::string bus = "/sys/bus/usb/devices";
    // Listed once and used twice: the outer loop takes the devices, and the inner one finds their
    // interfaces in the same list.
    const std::vector<cfgio::Entry> entries = cfgio::ListDir(fs, bus, 4096);
    std::vector<UsbDevice> out;
    for (const cfgio::Entry& e : entries) {
        if (e.name.find(':') != std::string::npos) continue;  // an interface
        const std::string dir = bus + "/" + e.name;
        const auto vendor = ParseHex(Attribute(fs, dir + "/idVendor"));
        const auto product = ParseHex(Attribute(fs, dir + "/idProduct"));
        if (!vendor || !product || *vendor > 0xffff || *product > 0xffff) continue;
        UsbDevice d;
        d.address = e.name;
        d.vendor = static_cast<uint16_t>(*vendor);
        d.product = static_cast<uint16_t>(*product);
        d.manufacturerText = CollapseBlanks(Attribute(fs, dir + "/manufacturer"));
        d.productText = CollapseBlanks(Attribute(fs, dir + "/product"));
        // An unreadable class becomes 0, which makes UsbClassName look at the interfaces instead.
        d.deviceClass = static_cast<uint8_t>(ParseHex(Attribute(fs, dir + "/bDeviceClass")).value_or(0));
        // Interfaces are listed beside the devices as "<device>:<config>.<interface>".
        const std::string prefix = e.name + ":";
        // The colon at the end of the prefix matters: "1-1:" matches "1-1:1.0" but not
        // "1-1.2:1.0", which belongs to a device behind a hub.
        for (const cfgio::Entry& i : entries) {
            if (i.name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string idir = bus + "/" + i.name;
            d.interfaceClasses.push_back(
                static_cast<uint8_t>(ParseHex(Attribute(fs, idir + "/bInterfaceClass")).value_or(0)));
            // On Linux the functional drivers of USB bind to interfaces, while the device itself
            // is normally held by the generic "usb" driver. The device's own link would therefore
            // not show whether anything serves it.
            const std::string driver = DriverOf(fs, idir);
            if (driver.empty()) continue;
            d.driverBound = true;
            // The commas around both sides make this a comparison of whole names: ",hid," is not
            // found in ",usbhid,", so "hid" would still be added. Two interfaces served by usbhid
            // give it only once.
            if (("," + d.drivers + ",").find("," + driver + ",") == std::string::npos)
                d.drivers += (d.drivers.empty() ? "" : ",") + driver;
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::string ReadIdsFile(const cfgio::Fs& fs, std::string_view fileName) {
    constexpr size_t kIdsLimit = size_t{16} << 20;
    const std::string name(fileName);
    // The first directory with a readable copy decides, even if that copy is empty; files are not
    // merged. A result of "" makes Parse find nothing, and the fallback names take over.
    for (const char* dir : {"/usr/share/misc/", "/usr/share/hwdata/", "/var/lib/usbutils/", "/usr/share/"}) {
        if (auto text = cfgio::ReadFile(fs, dir + name, kIdsLimit)) return std::move(*text);
    }
    return "";
}

void LookUpNames(const cfgio::Fs& fs, std::string_view fileName, IdsNames& names) {
    static auto* memo = new cache::Memo<IdsNames>(  // outlives every collecting thread
        8, cache::Persistence<IdsNames>{"device-names", [](const IdsNames& n, std::string& out) { n.Encode(out); },
                                        [](std::string_view in, IdsNames& n) { return n.Decode(in); }});
    // The key joins the root, the file name and the wanted ids, so different roots or device sets
    // do not share an entry. A path cannot contain a NUL, which makes it a clear separator.
    const std::string key = fs.root + '\0' + std::string(fileName) + '\0' + names.WantedKey();
    const auto found = memo->Get(key, [&](IdsNames& parsed) {
        // Parse records only wanted ids, so the new object has to start as a copy of the request;
        // an empty one would come back without names.
        parsed = names;
        parsed.Parse(ReadIdsFile(fs, fileName));
    });
    // Replaces the whole object, wanted sets included. They are the same as before, because the
    // key was built from them.
    names = *found;
}

// `out` is replaced only on success. A bus directory that exists but lists no devices still counts
// as success and can give an empty result.
bool CollectFullDevicesFrom(const cfgio::Fs& fs, std::vector<_DeviceInfoFull>& out) {
    const bool hasPci = cfgio::IsDirectory(fs, "/sys/bus/pci/devices");
    const bool hasUsb = cfgio::IsDirectory(fs, "/sys/bus/usb/devices");
    if (!hasPci && !hasUsb) return false;
    const std::vector<PciDevice> pci = ReadPciDevices(fs);
    const std::vector<UsbDevice> usb = ReadUsbDevices(fs);
    IdsNames pciNames, usbNames;
    WantPciNames(pciNames, pci);
    WantUsbNames(usbNames, usb);
    // With no devices on a bus there are no names to find, so its large ids file is not looked up.
    if (!pci.empty()) LookUpNames(fs, "pci.ids", pciNames);
    if (!usb.empty()) LookUpNames(fs, "usb.ids", usbNames);
    out = BuildFullDeviceRecords(pci, pciNames, usb, usbNames);
    return true;
}

bool CollectDevicesFrom(const cfgio::Fs& fs, std::vector<_DeviceInfo>& out) {
    std::vector<_DeviceInfoFull> full;
    if (!CollectFullDevicesFrom(fs, full)) return false;
    out.clear();
    out.reserve(full.size());
    for (const _DeviceInfoFull& r : full) out.push_back(r.Record);
    return true;
}

}  // namespace cvncollector::inventory
