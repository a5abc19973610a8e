// Test doubles of the OS environment (platform/Env.h). A TestEnv bundles one of
// each; hand `testEnv.env` to the code under test. All doubles are thread-safe
// for the calls the plug-in makes; configure them before starting threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace fakes {

// A clock that only moves when someone sleeps on it (or a test moves it).
// Sleep advances the tick count and the wall clock by `ms` at once and returns
// without waiting. With a raised stop it returns false and does not advance.
class ManualClock : public hostres::IClock {
public:
    static constexpr int64_t kDefaultWallClock = 1700000000;  // 2023-11-14 22:13:20 UTC

    explicit ManualClock(uint32_t tick = 0, int64_t wallClockSeconds = kDefaultWallClock);

    uint32_t TickCount() override;
    bool Sleep(uint32_t ms, hostres::StopSignal* stop) override;
    hostres::LocalTime Now() override;  // localtime_r of the wall clock (set TZ for fixed fields)

    void SetTick(uint32_t tick);
    // Moves tick and wall clock like a Sleep, without calling onSleep.
    void Advance(uint32_t ms);
    // Wall clock in seconds since the epoch (milliseconds reset to 0): a clock jump.
    void SetWallClock(int64_t epochSeconds);
    // The same from a local time (mktime; dayOfWeek and milliseconds ignored).
    void SetLocalTime(const hostres::LocalTime& local);
    int64_t WallClockMs() const;

    uint64_t SleptMs() const;                      // sum of the ms of every completed Sleep
    uint64_t SleepCount() const;                   // completed Sleeps
    std::vector<uint32_t> SleepDurations() const;  // the ms of each completed Sleep, in order

    // Called after each completed Sleep with the tick count after the advance
    // and the ms slept, on the sleeping thread, outside the clock's lock (it may
    // call the clock). A Sleep whose hook raises the stop still returns true:
    // it slept its full time; the next Sleep on that stop returns false.
    // Set it before any thread sleeps.
    std::function<void(uint32_t nowAfterSleep, uint32_t ms)> onSleep;

private:
    mutable std::mutex mutex_;
    uint32_t tick_;
    int64_t wallMs_;
    uint64_t sleptMs_ = 0;
    std::vector<uint32_t> durations_;
};

// Keeps every text written, in order: WriteA as given (ANSI bytes), WriteW
// converted to UTF-8. Texts are kept exactly, trailing "\n" included.
class RecordingDebugOutput : public hostres::IDebugOutput {
public:
    void WriteA(const char* text) override;
    void WriteW(const char16_t* text) override;

    std::vector<std::string> Lines() const;
    bool Contains(const std::string& substring) const;  // in any one line
    size_t Count(const std::string& substring) const;   // lines containing it
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class FixedPaths : public hostres::IHostPaths {
public:
    explicit FixedPaths(std::string directory = "./");
    std::string HostDirectory() override;
    void SetDirectory(std::string directory);  // give it the trailing "/"

private:
    mutable std::mutex mutex_;
    std::string directory_;
};

// Read() answers the block set (nullopt: cannot be mapped). Starts all zeros.
class MemoryStatusBlock : public hostres::IStatusBlock {
public:
    using Block = std::array<uint8_t, kSize>;
    MemoryStatusBlock();
    std::optional<Block> Read() override;

    void Set(std::optional<Block> block);
    // Lays out the published windows: tag 2 at 0 and the start text at 4, tag 3
    // at 260 and the shutdown text at 264 (texts cut to 255 bytes); a missing
    // window leaves its tag and text zero.
    void SetWindows(const std::optional<std::string>& startWindow, const std::optional<std::string>& shutdownWindow);
    int Reads() const;

private:
    mutable std::mutex mutex_;
    std::optional<Block> block_;
    int reads_ = 0;
};

// file path -> section -> key -> value, section and key matched without regard
// to ASCII case; the file path matches exactly. Values are returned as stored.
class MapIni : public hostres::IIniReader {
public:
    std::u16string GetString(const std::string& filePath, std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue) override;

    void Set(const std::string& filePath, const std::u16string& section, const std::u16string& key,
             const std::u16string& value);
    void Erase(const std::string& filePath, const std::u16string& section, const std::u16string& key);
    void Clear();
    std::vector<std::string> FilesAsked() const;  // every GetString's path, in order

private:
    struct Entry {
        std::string file;
        std::u16string section;
        std::u16string key;
        std::u16string value;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> asked_;
};

// Installer products: index i of EnumProducts is products[i]; past the end 259.
// A scripted result for an index (or for every index) replaces the answer.
class ScriptedInstaller : public hostres::IInstallerUsage {
public:
    static constexpr uint32_t kUnknownProduct = 1605;
    struct Feature {
        std::u16string name;
        uint32_t count = 0;
        uint16_t dosDate = 0;
        uint32_t usageResult = 0;  // non-zero: GetFeatureUsage fails with it
    };
    struct Product {
        std::u16string code;
        std::u16string name;
        std::vector<Feature> features;
        uint32_t nameResult = 0;  // non-zero: GetProductName fails with it
    };

    uint32_t EnumProducts(uint32_t index, std::u16string& productCode) override;
    uint32_t GetProductName(const std::u16string& productCode, std::u16string& name) override;
    uint32_t EnumFeatures(const std::u16string& productCode, uint32_t index, std::u16string& feature) override;
    uint32_t GetFeatureUsage(const std::u16string& productCode, const std::u16string& feature, uint32_t& useCount,
                             uint16_t& lastUsedDosDate) override;

    void SetProducts(std::vector<Product> products);
    void SetEnumResult(uint32_t index, uint32_t result);      // EnumProducts(index) answers result, no code
    void SetEveryEnumResult(std::optional<uint32_t> result);  // every index; nullopt ends the script
    uint64_t EnumProductsCalls() const;

private:
    const Product* Find(const std::u16string& code) const;
    mutable std::mutex mutex_;
    std::vector<Product> products_;
    std::map<uint32_t, uint32_t> enumResults_;
    std::optional<uint32_t> everyEnumResult_;
    uint64_t enumCalls_ = 0;
};

// Answers what is set; a nullopt member makes its read fail.
class FakeProbe : public hostres::IHostProbe {
public:
    bool ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) override;
    std::optional<std::string> ReadSystemDiskSerial() override;
    bool ReadOsProduct(std::u16string& productName, std::u16string& servicePack) override;
    std::optional<int64_t> ReadOsInstallTime() override;

    void SetIdentify(std::optional<std::array<uint8_t, 512>> block);
    // What the kernel or udev keeps for the disk; nullopt (the default): nothing.
    void SetKeptDiskSerial(std::optional<std::string> serial);
    void SetOsProduct(std::optional<std::u16string> productName, std::u16string servicePack = u"");
    void SetInstallTime(std::optional<int64_t> seconds);

private:
    mutable std::mutex mutex_;
    std::optional<std::array<uint8_t, 512>> identify_;
    std::optional<std::string> keptDiskSerial_;
    std::optional<std::u16string> productName_;
    std::u16string servicePack_;
    std::optional<int64_t> installTime_;
};

// One of each, and the Env over them. The code page is the real iconv one for
// `ansiCodePage` ("UTF-8" or "GBK"); an unknown name throws std::runtime_error.
struct TestEnv {
    explicit TestEnv(const std::string& ansiCodePage = "UTF-8");
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    ManualClock clock;
    RecordingDebugOutput debug;
    FixedPaths paths;
    std::unique_ptr<hostres::ICodePage> codePage;
    MemoryStatusBlock statusBlock;
    MapIni ini;
    ScriptedInstaller installer;
    FakeProbe probe;
    hostres::Env env;
};

}  // namespace fakes
