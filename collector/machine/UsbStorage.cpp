/*
 * Walks the sysfs list of USB devices, keeps those with a mass-storage interface listed beside
 * them, and turns each one into a record. CollectUsbMediaFrom gathers attribute text into a
 * UsbDevice, FindDisk supplies the block disk below the interface, and MakeRecord chooses the
 * fallbacks and formats the fields. Files are read through the passed Fs, while the time text
 * follows the local time zone of the process. An attribute that cannot be read becomes empty text
 * or an unset optional and does not stop the collection.
 */
#include "collector/machine/UsbStorage.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/RecordOrder.h"
#include "collector/files/Fields.h"

namespace cvncollector::usb {

// The whole trimmed text must be one hexadecimal number: from_chars has to stop exactly at the
// end. "08" and "8" pass, while "08x" stops at the "x" and fails.
bool IsMassStorageClass(std::string_view interfaceClass) {
    interfaceClass = cfgio::Trim(interfaceClass);
    unsigned value = 0;
    const auto end = interfaceClass.data() + interfaceClass.size();
    return !interfaceClass.empty() && std::from_chars(interfaceClass.data(), end, value, 16).ptr == end &&
           value == 0x08;
}

std::string FormatLocalTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return {};
    return text;
}

_UsbInfo MakeRecord(const UsbDevice& device) {
    _UsbInfo record;
    // Clears the fields that nothing below sets, which would otherwise hold whatever was on the
    // stack.
    std::memset(&record, 0, sizeof record);
    const std::string ids = device.vendorId + ":" + device.productId;
    // Manufacturer and product are joined with a space, or the one that is present stands alone.
    // The disk's own strings count only when both are empty, and if those are empty too the
    // identifiers serve: "USB 0781:5567".
    std::string name = device.manufacturer;
    if (!device.product.empty()) name = name.empty() ? device.product : name + " " + device.product;
    if (name.empty()) {
        name = device.diskVendor;
        if (!device.diskModel.empty()) name = name.empty() ? device.diskModel : name + " " + device.diskModel;
    }
    if (name.empty()) name = "USB " + ids;
    // Port names are unique within the sysfs directory, so two devices of one model without
    // serials still get different texts here.
    SetText(record.SN, device.serial.empty() ? device.port : device.serial);
    SetText(record.Name, name);
    // An unset flag means that no disk is bound or its flag could not be read. It gives the
    // general kind, so the value is tested for presence before it is read.
    SetText(record.Type, !device.removable ? kStorageDevice : *device.removable ? kFlashDrive : kExternalDisk);
    record.UsedTimes = 1;
    const std::string attached = device.attachedAt ? FormatLocalTime(*device.attachedAt) : std::string();
    SetText(record.FirstUsedTime, attached);
    SetText(record.LastUsedTime, attached);
    SetText(record.UsedMode, !device.readOnly ? "" : *device.readOnly ? kReadOnly : kReadWrite);
    SetText(record.PID_VID, ids);
    return record;
}

namespace {

constexpr const char* kDevices = "/sys/bus/usb/devices";

std::string Attribute(const cfgio::Fs& fs, const std::string& dir, const char* name) {
    const auto text = cfgio::ReadFile(fs, dir + "/" + name, 4096);
    return text ? std::string(cfgio::Trim(*text)) : std::string();
}

// Unknown stays apart from false: a missing file or a text other than "1" or "0" gives nullopt,
// which MakeRecord treats as a case of its own.
std::optional<bool> Flag(const cfgio::Fs& fs, const std::string& path) {
    const auto text = cfgio::ReadFile(fs, path, 64);
    if (!text) return std::nullopt;
    const auto value = cfgio::Trim(*text);
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

// The first disk below a storage interface: <interface>/host*/target*/<lun>/block/<disk>.
std::string FindDisk(const cfgio::Fs& fs, const std::string& dir, int depth) {
    // The depth counts down with the levels: 3 at the interface, 2 in host*, 1 in target*, 0 in
    // the directory that starts with a digit. At 0 only "block" is still looked at.
    for (const auto& entry : cfgio::ListDir(fs, dir, 500)) {
        // Links are not followed, since sysfs links such as "subsystem" lead out of this device's
        // subtree.
        if (entry.kind == cfgio::Kind::Link || entry.kind == cfgio::Kind::File) continue;
        const std::string child = dir + "/" + entry.name;
        if (entry.name == "block") {
            // Returns at the first entry; an empty block directory ends the loop at once and the
            // search goes on.
            for (const auto& disk : cfgio::ListDir(fs, child, 64)) return child + "/" + disk.name;
            continue;
        }
        if (depth > 0 && (entry.name.rfind("host", 0) == 0 || entry.name.rfind("target", 0) == 0 ||
                          (!entry.name.empty() && entry.name.front() >= '0' && entry.name.front() <= '9'))) {
            const std::string found = FindDisk(fs, child, depth - 1);
            if (!found.empty()) return found;
        }
    }
    return {};
}

int NumberOr(const std::string& text, int fallback) {
    int value = 0;
    const auto end = text.data() + text.size();
    return !text.empty() && std::from_chars(text.data(), end, value).ptr == end ? value : fallback;
}

}  // namespace

bool CollectUsbMediaFrom(const cfgio::Fs& fs, std::vector<_UsbInfo>& out) {
    if (!cfgio::IsDirectory(fs, "/sys/bus")) return false;
    const auto entries = cfgio::ListDir(fs, kDevices, 5000);
    for (const auto& entry : entries) {
        // Names with a colon are interfaces and names like "usb1" are root hubs. Devices such as
        // "1-1.2" remain.
        if (entry.name.find(':') != std::string::npos || entry.name.rfind("usb", 0) == 0) continue;
        const std::string dir = std::string(kDevices) + "/" + entry.name;
        // The device's interfaces are listed beside it as "<port>:<config>.<interface>".
        std::string storage;
        // The colon belongs to the prefix: without it "1-1" would also claim "1-1.2:1.0", an
        // interface of another device.
        const std::string prefix = entry.name + ":";
        for (const auto& other : entries) {
            if (other.name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string iface = std::string(kDevices) + "/" + other.name;
            if (IsMassStorageClass(Attribute(fs, iface, "bInterfaceClass"))) {
                // One storage interface is enough, so a device with several still gives one
                // record.
                storage = iface;
                break;
            }
        }
        if (storage.empty()) continue;
        UsbDevice device;
        device.port = entry.name;
        device.vendorId = Attribute(fs, dir, "idVendor");
        device.productId = Attribute(fs, dir, "idProduct");
        device.serial = Attribute(fs, dir, "serial");
        device.manufacturer = Attribute(fs, dir, "manufacturer");
        device.product = Attribute(fs, dir, "product");
        const std::string disk = FindDisk(fs, storage, 3);
        if (!disk.empty()) {
            device.removable = Flag(fs, disk + "/removable");
            device.readOnly = Flag(fs, disk + "/ro");
            device.diskVendor = Attribute(fs, disk + "/device", "vendor");
            device.diskModel = Attribute(fs, disk + "/device", "model");
        }
        const int bus = NumberOr(Attribute(fs, dir, "busnum"), -1);
        const int dev = NumberOr(Attribute(fs, dir, "devnum"), -1);
        // The fallback of -1 rules out missing numbers, and the upper bound keeps both parts at
        // three digits. Bus 1 and device 5 give "/dev/bus/usb/001/005".
        if (bus >= 0 && dev >= 0 && bus < 1000 && dev < 1000) {
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, dev);
            device.attachedAt = cfgio::ModifiedTime(fs, node);
        }
        out.push_back(MakeRecord(device));
    }
    // Works on the whole of `out`, including records the caller had put there. The key joins
    // serial and identifiers, so equal serials of two different products stay distinct; the
    // newline keeps the two parts from running together.
    SortUniqueBy(
        out,
        [](const _UsbInfo& r) {
            return std::string(hostres::FieldText(r.SN)) + '\n' + std::string(hostres::FieldText(r.PID_VID));
        },
        [](_UsbInfo & r) -> auto& { return r.SN; });
    return true;
}

}  // namespace cvncollector::usb
