/*
 * Keeps the operating environment of a test in memory, so that time, paths, debug texts, settings,
 * installer data and host facts are what the test says they are. A test sets values through the
 * setters, the code under test meets them through the interface calls, and the test then reads
 * back what was slept, written or asked. Each double guards its state with its own plain mutex,
 * which must not be locked twice by one thread, so a method calls another locking method only
 * while it holds no lock. Results leave as copies taken under the lock. TestEnv builds a real
 * iconv code page and joins it with the doubles into one Env.
 */
#include "tests/fakes/TestEnv.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/CodePage.h"

namespace fakes {

// ---- ManualClock ----------------------------------------------------------

ManualClock::ManualClock(uint32_t tick, int64_t wallClockSeconds) : tick_(tick), wallMs_(wallClockSeconds * 1000) {}

uint32_t ManualClock::TickCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tick_;
}

// The stop is looked at once, before the clock moves: a refused sleep leaves tick, wall clock,
// total and durations as they were and does not call the hook. A null stop means the sleep cannot
// be refused.
bool ManualClock::Sleep(uint32_t ms, hostres::StopSignal* stop) {
    if (stop != nullptr && stop->Raised()) return false;
    uint32_t now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For example, tick 4294967290 plus 10 ms gives 4, while the 64-bit wall clock and total
        // simply grow by 10.
        tick_ += ms;  // unsigned: wraps like GetTickCount
        wallMs_ += ms;
        sleptMs_ += ms;
        durations_.push_back(ms);
        // Copied under the lock, so the hook gets the tick this sleep reached even if another
        // thread moves the clock before the hook runs.
        now = tick_;
    }
    // Must stay outside the locked block: a hook that calls TickCount or Advance would otherwise
    // lock the same mutex again and hang.
    if (onSleep) onSleep(now, ms);
    // Lets the other threads of a test run between the steps of a sleeping loop.
    std::this_thread::yield();
    return true;
}

hostres::LocalTime ManualClock::Now() {
    // Only the copy needs the lock; the conversion below works on this one value, so seconds and
    // milliseconds belong to the same moment.
    int64_t ms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ms = wallMs_;
    }
    // The wall clock splits into whole seconds and a rest: 1700000000123 gives 1700000000 here and
    // 123 for the milliseconds below.
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    localtime_r(&seconds, &parts);
    hostres::LocalTime t;
    // tm counts years from 1900 and months from 0, so 123 and 10 become 2023 and 11. The weekday
    // needs no shift and runs from 0 for Sunday.
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.dayOfWeek = parts.tm_wday;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.milliseconds = static_cast<int>(ms % 1000);
    return t;
}

// Moves the tick alone. Wall clock and sleep records stay, so a test can start just below the wrap
// without changing the date.
void ManualClock::SetTick(uint32_t tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = tick;
}

// Leaves the slept total and the durations alone, so time moved by the test is not counted as a
// sleep of the code under test.
void ManualClock::Advance(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ += ms;
    wallMs_ += ms;
}

// The tick count does not follow, so code that measures intervals by ticks sees no time pass
// during the jump.
void ManualClock::SetWallClock(int64_t epochSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    wallMs_ = epochSeconds * 1000;
}

void ManualClock::SetLocalTime(const hostres::LocalTime& local) {
    tm parts{};
    parts.tm_year = local.year - 1900;
    parts.tm_mon = local.month - 1;
    parts.tm_mday = local.day;
    parts.tm_hour = local.hour;
    parts.tm_min = local.minute;
    parts.tm_sec = local.second;
    // A negative value makes mktime work out from the time zone whether daylight saving time
    // applies; 0 would claim standard time and could shift a summer time by an hour.
    parts.tm_isdst = -1;
    // SetWallClock takes the lock, so this method must not hold it here.
    SetWallClock(static_cast<int64_t>(mktime(&parts)));
}

int64_t ManualClock::WallClockMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wallMs_;
}

uint64_t ManualClock::SleptMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleptMs_;
}

uint64_t ManualClock::SleepCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return durations_.size();
}

std::vector<uint32_t> ManualClock::SleepDurations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return durations_;
}

// ---- RecordingDebugOutput -------------------------------------------------

void RecordingDebugOutput::WriteA(const char* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
}

void RecordingDebugOutput::WriteW(const char16_t* text) {
    if (text == nullptr) return;
    // Converted before the lock is taken, so other writers wait only for the append.
    std::string utf8 = hostres::Utf16ToUtf8(text);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(utf8));
}

std::vector<std::string> RecordingDebugOutput::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Takes no lock of its own because Count does.
bool RecordingDebugOutput::Contains(const std::string& substring) const { return Count(substring) > 0; }

// Counts lines, not occurrences: "a a" adds 1 for "a". An empty substring matches every line kept.
size_t RecordingDebugOutput::Count(const std::string& substring) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) {
        if (line.find(substring) != std::string::npos) ++n;
    }
    return n;
}

void RecordingDebugOutput::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// ---- FixedPaths -----------------------------------------------------------

FixedPaths::FixedPaths(std::string directory) : directory_(std::move(directory)) {}

std::string FixedPaths::HostDirectory() {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_;
}

void FixedPaths::SetDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    directory_ = std::move(directory);
}

// ---- MemoryStatusBlock ----------------------------------------------------

MemoryStatusBlock::MemoryStatusBlock() : block_(Block{}) {}

std::optional<MemoryStatusBlock::Block> MemoryStatusBlock::Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the answer is known, so reads that get nullopt count too.
    ++reads_;
    return block_;
}

void MemoryStatusBlock::Set(std::optional<Block> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = block;
}

void MemoryStatusBlock::SetWindows(const std::optional<std::string>& startWindow,
                                   const std::optional<std::string>& shutdownWindow) {
    // Starts from zeros and replaces the whole block at the end, so nothing of an earlier Set or
    // SetWindows remains.
    Block block{};
    auto put = [&block](size_t tagOffset, uint32_t tag, const std::string& text) {
        std::memcpy(block.data() + tagOffset, &tag, sizeof tag);
        // The cut at 255 keeps a zero byte after the longest text: a start text fills at most
        // bytes 4 to 258, byte 259 stays zero, and the next tag begins at 260.
        std::memcpy(block.data() + tagOffset + 4, text.data(), std::min<size_t>(text.size(), 255));
    };
    if (startWindow) put(0, 2, *startWindow);
    if (shutdownWindow) put(260, 3, *shutdownWindow);
    Set(block);
}

int MemoryStatusBlock::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

// ---- MapIni ---------------------------------------------------------------

namespace {

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97); other characters must match exactly,
// whatever the locale.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

std::u16string MapIni::GetString(const std::string& filePath, std::u16string_view section, std::u16string_view key,
                                 std::u16string_view defaultValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the search, so a lookup that ends in the default is recorded as well. A stored
    // empty value is still a match and is returned instead of the default.
    asked_.push_back(filePath);
    for (const Entry& e : entries_) {
        if (e.file == filePath && EqualNoCase(e.section, section) && EqualNoCase(e.key, key)) return e.value;
    }
    return std::u16string(defaultValue);
}

void MapIni::Set(const std::string& filePath, const std::u16string& section, const std::u16string& key,
                 const std::u16string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwriting a match keeps one entry for each file, section and key, which is why GetString
    // can stop at its first match.
    for (Entry& e : entries_) {
        if (e.file == filePath && EqualNoCase(e.section, section) && EqualNoCase(e.key, key)) {
            e.value = value;
            return;
        }
    }
    entries_.push_back({filePath, section, key, value});
}

// Later lookups get their default again. The record of files asked is kept, and erasing an absent
// key changes nothing.
void MapIni::Erase(const std::string& filePath, const std::u16string& section, const std::u16string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
        return e.file == filePath && EqualNoCase(e.section, section) && EqualNoCase(e.key, key);
    });
}

void MapIni::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    asked_.clear();
}

std::vector<std::string> MapIni::FilesAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

// ---- ScriptedInstaller ----------------------------------------------------

const ScriptedInstaller::Product* ScriptedInstaller::Find(const std::u16string& code) const {
    // The caller must hold the mutex and use the pointer only while holding it, since SetProducts
    // replaces the vector it points into. Codes compare exactly, and the first of two equal codes
    // wins.
    for (const Product& p : products_) {
        if (p.code == code) return &p;
    }
    return nullptr;
}

uint32_t ScriptedInstaller::EnumProducts(uint32_t index, std::u16string& productCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++enumCalls_;
    productCode.clear();
    // The result for every index goes before the one for a single index, and both before the
    // product list. A scripted index does not shift the others: with index 1 scripted, index 2
    // still gives products_[2].
    if (everyEnumResult_) return *everyEnumResult_;
    if (auto it = enumResults_.find(index); it != enumResults_.end()) return it->second;
    if (index >= products_.size()) return kNoMoreItems;
    productCode = products_[index].code;
    return kSuccess;
}

uint32_t ScriptedInstaller::GetProductName(const std::u16string& productCode, std::u16string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name.clear();
    const Product* p = Find(productCode);
    if (p == nullptr) return kUnknownProduct;
    if (p->nameResult != 0) return p->nameResult;
    name = p->name;
    return kSuccess;
}

uint32_t ScriptedInstaller::EnumFeatures(const std::u16string& productCode, uint32_t index, std::u16string& feature) {
    std::lock_guard<std::mutex> lock(mutex_);
    feature.clear();
    const Product* p = Find(productCode);
    if (p == nullptr) return kUnknownProduct;
    if (index >= p->features.size()) return kNoMoreItems;
    feature = p->features[index].name;
    return kSuccess;
}

uint32_t ScriptedInstaller::GetFeatureUsage(const std::u16string& productCode, const std::u16string& feature,
                                            uint32_t& useCount, uint16_t& lastUsedDosDate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zeroed first, so a failing call never leaves the values of an earlier feature in the
    // caller's variables.
    useCount = 0;
    lastUsedDosDate = 0;
    const Product* p = Find(productCode);
    if (p == nullptr) return kUnknownProduct;
    for (const Feature& f : p->features) {
        if (f.name != feature) continue;
        if (f.usageResult != 0) return f.usageResult;
        useCount = f.count;
        lastUsedDosDate = f.dosDate;
        return kSuccess;
    }
    return kUnknownProduct;
}

// Scripted results and the call count survive a change of products.
void ScriptedInstaller::SetProducts(std::vector<Product> products) {
    std::lock_guard<std::mutex> lock(mutex_);
    products_ = std::move(products);
}

void ScriptedInstaller::SetEnumResult(uint32_t index, uint32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumResults_[index] = result;
}

void ScriptedInstaller::SetEveryEnumResult(std::optional<uint32_t> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    everyEnumResult_ = result;
}

uint64_t ScriptedInstaller::EnumProductsCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumCalls_;
}

// ---- FakeProbe ------------------------------------------------------------

bool FakeProbe::ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!identify_) return false;
    block = *identify_;
    return true;
}

std::optional<std::string> FakeProbe::ReadSystemDiskSerial() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptDiskSerial_;
}

bool FakeProbe::ReadOsProduct(std::u16string& productName, std::u16string& servicePack) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a product name the read fails as a whole: both outputs stay untouched, even if a
    // service pack was set.
    if (!productName_) return false;
    productName = *productName_;
    servicePack = servicePack_;
    return true;
}

std::optional<int64_t> FakeProbe::ReadOsInstallTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return installTime_;
}

void FakeProbe::SetIdentify(std::optional<std::array<uint8_t, 512>> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    identify_ = block;
}

void FakeProbe::SetKeptDiskSerial(std::optional<std::string> serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    keptDiskSerial_ = std::move(serial);
}

void FakeProbe::SetOsProduct(std::optional<std::u16string> productName, std::u16string servicePack) {
    std::lock_guard<std::mutex> lock(mutex_);
    productName_ = std::move(productName);
    servicePack_ = std::move(servicePack);
}

void FakeProbe::SetInstallTime(std::optional<int64_t> seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    installTime_ = seconds;
}

// ---- TestEnv --------------------------------------------------------------

namespace {

// Throws instead of returning null, because the TestEnv constructor dereferences the result at
// once.
std::unique_ptr<hostres::ICodePage> RequireCodePage(const std::string& name) {
    auto codePage = hostres::MakeIconvCodePage(name);
    if (!codePage) throw std::runtime_error("iconv does not know the code page " + name);
    return codePage;
}

}  // namespace

// Members are initialised in the order the struct declares them, not the order written here. env
// is declared last, so everything it is built from already exists; moving it up would break that.
TestEnv::TestEnv(const std::string& ansiCodePage)
    : codePage(RequireCodePage(ansiCodePage)),
      env{clock, debug, paths, *codePage, statusBlock, ini, installer, probe} {}

}  // namespace fakes
