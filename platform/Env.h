// The operating-system services the plug-in uses, behind small interfaces so
// that every thread and timer can be driven from a test. `Load` hands the Linux
// environment to the manager; tests hand one whose clock is manual.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hostres {

// Raised once to stop the plug-in's threads; wakes every interruptible sleep.
class StopSignal {
public:
    void Raise();
    bool Raised() const { return raised_.load(std::memory_order_acquire); }
    // Waits on the real clock for at most `ms`; true when the signal is raised.
    bool WaitFor(uint32_t ms);

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Broken-down local time, the fields of a Windows SYSTEMTIME.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1-12
    int dayOfWeek = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start; wraps at 2^32 like GetTickCount.
    virtual uint32_t TickCount() = 0;
    // Sleeps `ms`, ending early when `stop` (may be null) is raised.
    // Returns false when it ended because of the stop.
    virtual bool Sleep(uint32_t ms, StopSignal* stop) = 0;
    virtual LocalTime Now() = 0;
};

// The debugger channel (OutputDebugStringA / OutputDebugStringW).
class IDebugOutput {
public:
    virtual ~IDebugOutput() = default;
    virtual void WriteA(const char* text) = 0;      // ANSI code page
    virtual void WriteW(const char16_t* text) = 0;  // UTF-16
};

class IHostPaths {
public:
    virtual ~IHostPaths() = default;
    // Directory of the host executable in the ANSI code page, ending in "/".
    virtual std::string HostDirectory() = 0;
};

// Conversions between the platform's ANSI code page, UTF-16 and UTF-8.
// Invalid input is converted as far as it goes; nothing throws.
class ICodePage {
public:
    virtual ~ICodePage() = default;
    virtual std::u16string AnsiToWide(std::string_view ansi) = 0;
    // As AnsiToWide, but every byte that does not decode becomes U+FFFD, so a
    // reader of the text sees that something unreadable was there.
    virtual std::u16string AnsiToWideMarked(std::string_view ansi) = 0;
    virtual std::string WideToAnsi(std::u16string_view wide) = 0;
    virtual std::string AnsiToUtf8(std::string_view ansi) = 0;
    virtual std::string Utf8ToAnsi(std::string_view utf8) = 0;
};

// The 520-byte status block another component publishes (power windows).
class IStatusBlock {
public:
    static constexpr size_t kSize = 520;
    virtual ~IStatusBlock() = default;
    // Opens (creating it when absent) and copies the block; nullopt when it cannot be mapped.
    virtual std::optional<std::array<uint8_t, kSize>> Read() = 0;
};

// Private profile files: section and key names compared without regard to case.
class IIniReader {
public:
    virtual ~IIniReader() = default;
    virtual std::u16string GetString(const std::string& filePath, std::u16string_view section, std::u16string_view key,
                                     std::u16string_view defaultValue) = 0;
};

// Installer product and feature usage counters (Windows Installer on Windows).
class IInstallerUsage {
public:
    static constexpr uint32_t kSuccess = 0;
    static constexpr uint32_t kNoMoreItems = 259;
    virtual ~IInstallerUsage() = default;
    virtual uint32_t EnumProducts(uint32_t index, std::u16string& productCode) = 0;
    virtual uint32_t GetProductName(const std::u16string& productCode, std::u16string& name) = 0;
    virtual uint32_t EnumFeatures(const std::u16string& productCode, uint32_t index, std::u16string& feature) = 0;
    virtual uint32_t GetFeatureUsage(const std::u16string& productCode, const std::u16string& feature,
                                     uint32_t& useCount, uint16_t& lastUsedDosDate) = 0;
};

// Facts about the machine read outside the collector.
class IHostProbe {
public:
    virtual ~IHostProbe() = default;
    // The 512-byte ATA IDENTIFY block of the disk holding the system.
    virtual bool ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) = 0;
    // The serial the kernel or udev keeps for that disk, for the virtio, NVMe
    // and SCSI disks that answer no IDENTIFY; nullopt when neither has one.
    virtual std::optional<std::string> ReadSystemDiskSerial() = 0;
    // OS product name and service-pack text (empty when there is none).
    virtual bool ReadOsProduct(std::u16string& productName, std::u16string& servicePack) = 0;
    // OS installation time as seconds since the epoch.
    virtual std::optional<int64_t> ReadOsInstallTime() = 0;
};

// One bundle, created once and handed down to everything that needs the OS.
struct Env {
    IClock& clock;
    IDebugOutput& debug;
    IHostPaths& paths;
    ICodePage& codePage;
    IStatusBlock& statusBlock;
    IIniReader& ini;
    IInstallerUsage& installer;
    IHostProbe& probe;
};

// The process's Linux environment (created on first use, lives for the process).
Env& LinuxEnv();

}  // namespace hostres
