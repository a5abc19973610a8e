// The Linux members of the OS environment. LinuxEnv() bundles one of each;
// they are declared here so tests can build them with their own parameters.
#pragma once

#include <mutex>
#include <string>

#include "platform/Env.h"

namespace hostres {

class LinuxClock final : public IClock {
public:
    uint32_t TickCount() override;  // CLOCK_MONOTONIC milliseconds, truncated
    bool Sleep(uint32_t ms, StopSignal* stop) override;
    LocalTime Now() override;  // dayOfWeek 0 = Sunday
};

// One line per call (UTF-8), appended to the file named by $CVN_DEBUG_OUTPUT,
// or written to standard error when it is "-"; nothing when it is unset or
// empty. The variable is read on every call. One trailing "\n" (or "\r\n") of
// the text is dropped, as the line ends anyway.
class LinuxDebugOutput final : public IDebugOutput {
public:
    explicit LinuxDebugOutput(ICodePage& codePage) : codePage_(codePage) {}
    void WriteA(const char* text) override;
    void WriteW(const char16_t* text) override;

private:
    void WriteLine(std::string utf8);
    ICodePage& codePage_;
    std::mutex mutex_;
};

// $CVN_HOST_HOME when set and not empty, else the directory of /proc/self/exe;
// read on every call. Ends in "/", in the ANSI code page.
class LinuxHostPaths final : public IHostPaths {
public:
    explicit LinuxHostPaths(ICodePage& codePage) : codePage_(codePage) {}
    std::string HostDirectory() override;

private:
    ICodePage& codePage_;
};

// The status block as POSIX shared memory; the name is a parameter only so
// tests can use a block of their own.
class LinuxStatusBlock final : public IStatusBlock {
public:
    static constexpr const char* kDefaultName = "/CvnHostStatusFileMappingObject";
    explicit LinuxStatusBlock(std::string name = kDefaultName) : name_(std::move(name)) {}
    std::optional<std::array<uint8_t, kSize>> Read() override;

private:
    const std::string name_;
};

// GetPrivateProfileStringW's rules over a file. The path is in the ANSI code
// page (as built from HostDirectory()). The file may be UTF-8 (with or without
// a BOM), UTF-16 with a BOM, or, when it is not valid UTF-8, in the ANSI code
// page. Only the first kMaxFileBytes are read; a line cut there is ignored.
class LinuxIniReader final : public IIniReader {
public:
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    explicit LinuxIniReader(ICodePage& codePage) : codePage_(codePage) {}
    std::u16string GetString(const std::string& filePath, std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue) override;

private:
    ICodePage& codePage_;
};

// There is no Windows Installer on Linux: the enumeration ends at once.
class LinuxInstallerUsage final : public IInstallerUsage {
public:
    static constexpr uint32_t kUnknownProduct = 1605;
    uint32_t EnumProducts(uint32_t index, std::u16string& productCode) override;
    uint32_t GetProductName(const std::u16string& productCode, std::u16string& name) override;
    uint32_t EnumFeatures(const std::u16string& productCode, uint32_t index, std::u16string& feature) override;
    uint32_t GetFeatureUsage(const std::u16string& productCode, const std::u16string& feature, uint32_t& useCount,
                             uint16_t& lastUsedDosDate) override;
};

class LinuxHostProbe final : public IHostProbe {
public:
    explicit LinuxHostProbe(std::string osReleasePath = "/etc/os-release") : osReleasePath_(std::move(osReleasePath)) {}
    bool ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) override;
    // ReadDiskSerial of the device holding "/".
    std::optional<std::string> ReadSystemDiskSerial() override;
    // PRETTY_NAME of os-release (falling back to /usr/lib/os-release); the kernel
    // release stands in the place of the service pack.
    bool ReadOsProduct(std::u16string& productName, std::u16string& servicePack) override;
    // Birth time of "/" where the file system records one.
    std::optional<int64_t> ReadOsInstallTime() override;

private:
    const std::string osReleasePath_;
};

// The serial of the whole disk under block device major:minor (a partition's
// parent, through device-mapper layers): the disk's sysfs "serial", its
// device's "serial" (NVMe, SCSI), then ID_SERIAL_SHORT of its udev record,
// the first that is not blank, trimmed. `root` prefixes /sys and /run (empty
// on the machine itself).
std::optional<std::string> ReadDiskSerial(const std::string& root, unsigned deviceMajor, unsigned deviceMinor);

}  // namespace hostres
