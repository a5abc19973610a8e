// USB media: the USB mass-storage devices attached now (a device with an
// interface of class 08 in /sys/bus/usb/devices), with serial number, the
// vendor and product identifiers, the time the device was attached (the time
// its node in /dev/bus/usb was made) and, once a disk is bound to it, whether
// the medium is removable and writable. The machine keeps no history of
// devices used earlier, so each attached device counts as used once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::usb {

// What sysfs tells of one device.
struct UsbDevice {
    std::string port;       // the sysfs name, "1-1.2"
    std::string vendorId;   // idVendor, "0781"
    std::string productId;  // idProduct, "5567"
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::string diskVendor;  // SCSI inquiry of the bound disk, when the strings above are missing
    std::string diskModel;
    std::optional<bool> removable;  // of the bound disk
    std::optional<bool> readOnly;
    std::optional<int64_t> attachedAt;  // seconds since the epoch
};

inline constexpr const char* kFlashDrive = "U盘";
inline constexpr const char* kExternalDisk = "移动硬盘";
inline constexpr const char* kStorageDevice = "USB存储设备";
inline constexpr const char* kReadOnly = "只读";
inline constexpr const char* kReadWrite = "读写";

// "08" (hexadecimal, as sysfs writes bInterfaceClass) is mass storage.
bool IsMassStorageClass(std::string_view interfaceClass);
// "2024-05-01 08:30:00" in local time.
std::string FormatLocalTime(int64_t seconds);
_UsbInfo MakeRecord(const UsbDevice& device);

// False when sysfs is not mounted; an empty list when it has no USB bus.
bool CollectUsbMediaFrom(const cfgio::Fs& fs, std::vector<_UsbInfo>& out);

}  // namespace cvncollector::usb
