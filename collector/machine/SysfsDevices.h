// Hardware devices: the PCI and USB devices that sysfs lists, named from the
// system's pci.ids / usb.ids when installed (else from a few built-in names),
// typed by their device class, and "正常" (working) when a driver is bound to
// them or "无驱动" (no driver) when none is. The state field holds 9 bytes, too
// few for many driver names ("virtio-pci"), so the state says whether a driver
// serves the device rather than which one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

// Names from an ids file (pci.ids or usb.ids, same layout), looked up in one
// pass for the ids asked for beforehand: nothing else of the file is kept.
class IdsNames {
public:
    void WantVendor(uint16_t vendor) { wantedVendors_.insert(vendor); }
    void WantDevice(uint16_t vendor, uint16_t device) {
        wantedVendors_.insert(vendor);
        wantedDevices_.insert(Pair(vendor, device));
    }
    void WantClass(uint8_t base, uint8_t sub) {
        wantedClasses_.insert(base);
        wantedSubclasses_.insert(Pair(base, sub));
    }
    void Parse(std::string_view idsText);
    // The ids asked for, as a text: equal texts ask for equal names.
    std::string WantedKey() const;
    // What was asked for and found, as bytes kept between processes; Decode
    // is false for bytes that Encode did not make.
    void Encode(std::string& out) const;
    bool Decode(std::string_view in);

    std::optional<std::string> Vendor(uint16_t vendor) const;
    std::optional<std::string> Device(uint16_t vendor, uint16_t device) const;
    std::optional<std::string> Class(uint8_t base) const;
    std::optional<std::string> Subclass(uint8_t base, uint8_t sub) const;

private:
    static uint32_t Pair(uint32_t a, uint32_t b) { return a << 16 | b; }
    std::set<uint32_t> wantedVendors_, wantedDevices_, wantedClasses_, wantedSubclasses_;
    std::map<uint32_t, std::string> vendors_, devices_, classes_, subclasses_;
};

struct PciDevice {
    std::string address;  // "0000:00:02.0"
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t classCode = 0;  // base << 16 | sub << 8 | interface
    std::string driver;      // "" when none is bound
};

struct UsbDevice {
    std::string address;  // sysfs name: "usb1", "1-1.2"
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string manufacturerText;  // strings of the device descriptor, "" when absent
    std::string productText;
    uint8_t deviceClass = 0;
    std::vector<uint8_t> interfaceClasses;
    bool driverBound = false;  // a driver serves one of its interfaces
    std::string drivers{};     // the drivers of its interfaces, each once, in order: "usbhid", "hub"
};

// Display names built from ids files and built-in fallbacks.
std::string PciVendorName(const IdsNames& names, uint16_t vendor);
std::string PciProductName(const IdsNames& names, uint16_t vendor, uint16_t device);  // the device alone
std::string PciDeviceName(const IdsNames& names, uint16_t vendor, uint16_t device);   // "<vendor> <device>"
std::string PciClassName(const IdsNames& names, uint32_t classCode);
std::string UsbDeviceName(const IdsNames& names, const UsbDevice& device);
std::string UsbClassName(const UsbDevice& device);

// The vendor of a device record with details: the ids file's name, else for
// PCI a built-in name, else the vendor id as sysfs gives it ("0x1af4" for PCI,
// "1d6b" for USB).
std::string PciVendorOf(const IdsNames& names, uint16_t vendor);
std::string UsbVendorOf(const IdsNames& names, uint16_t vendor);

// Asks `names` for everything the devices need.
void WantPciNames(IdsNames& names, const std::vector<PciDevice>& devices);
void WantUsbNames(IdsNames& names, const std::vector<UsbDevice>& devices);

// The records, sorted by name; devices that would share a name get their
// address appended, so that every name is a key of one device.
std::vector<_DeviceInfo> BuildDeviceRecords(const std::vector<PciDevice>& pci, const IdsNames& pciNames,
                                            const std::vector<UsbDevice>& usb, const IdsNames& usbNames);
// The same records, in the same order, each with its slot or bus-port path,
// vendor:product ids, vendor and driver (a PCI device's bound driver, a USB
// device's interface drivers joined by ",").
std::vector<_DeviceInfoFull> BuildFullDeviceRecords(const std::vector<PciDevice>& pci, const IdsNames& pciNames,
                                                    const std::vector<UsbDevice>& usb, const IdsNames& usbNames);

// sysfs readers; an absent bus gives an empty list.
std::vector<PciDevice> ReadPciDevices(const cfgio::Fs& fs);
std::optional<PciDevice> ReadPciDevice(const cfgio::Fs& fs, const std::string& sysfsDir);
std::vector<UsbDevice> ReadUsbDevices(const cfgio::Fs& fs);
// The first installed ids file of the kind ("pci.ids" or "usb.ids"), or "".
std::string ReadIdsFile(const cfgio::Fs& fs, std::string_view fileName);
// `names.Parse` of that file. The file is large and changes only with its
// package: the names found are kept while it is unchanged and the same ids
// are asked for (the devices are read from sysfs on every call).
void LookUpNames(const cfgio::Fs& fs, std::string_view fileName, IdsNames& names);

// false when the machine shows neither bus (a container without sysfs).
bool CollectDevicesFrom(const cfgio::Fs& fs, std::vector<_DeviceInfo>& out);
bool CollectFullDevicesFrom(const cfgio::Fs& fs, std::vector<_DeviceInfoFull>& out);

}  // namespace cvncollector::inventory
