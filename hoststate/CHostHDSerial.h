// Facts the plug-in reads about the machine itself, outside the collector: the
// serial number of the system disk, the OS product name and its install time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Env.h"

namespace hostres {

// The serial-number field (words 10-19) of a 512-byte ATA IDENTIFY block, as
// the drive pads it: each word holds its first character in the high byte,
// trailing blanks are dropped (never the first character) and, when a blank is
// still left, only the part after the last one is kept.
std::string CleanIdentifySerial(const std::array<uint8_t, 512>& block);

// "%Y-%m-%d %H:%M:%S" in local time; empty when the time cannot be converted.
std::string FormatLocalDateTime(int64_t secondsSinceEpoch);

// Created for one use; every result goes into the caller's buffer, cut to fit
// with its terminator. No operation throws.
class CHostHDSerial {
public:
    explicit CHostHDSerial(IHostProbe& probe) : probe_(probe) {}
    virtual ~CHostHDSerial() = default;

    // The cleaned serial of the disk that holds the root file system, as 8-bit
    // text in `size` bytes: from its IDENTIFY block, or, when the disk answers
    // none, the one the kernel or udev keeps. 1 when one was written (it may be
    // empty), else 0.
    int GetDiskSerialNumber(char* out, size_t size);
    // Product name, then " " and the service-pack text where there is one;
    // `size` in bytes. 1 only when both were read.
    int GetOSProductName(char16_t* out, size_t size);
    // The install time as FormatLocalDateTime gives it; `size` in bytes.
    // 0 with `out` untouched when it cannot be read.
    int GetOSInstallTime(char16_t* out, size_t size);

private:
    IHostProbe& probe_;
};

}  // namespace hostres
