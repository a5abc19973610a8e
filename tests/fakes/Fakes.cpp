// Test doubles of the host link, the client libraries and the collector: the C
// functions of contract/abi.h over one recorded, programmable state. One mutex
// guards the state; callbacks, answers and log sources that a test supplies are
// called without it, so they may call back into the doubles.
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/Text.h"
#include "common/XmlTable.h"
#include "contract/CollectorRecords.h"

namespace fakes {
namespace {

using collector::Getter;
using Records = std::vector<std::vector<uint8_t>>;

// Tied to SafeStrategy being the last getter. This count sizes the record-size table, the name
// table and the state array, all indexed by the enum value, so a getter added after it would fall
// outside all three.
constexpr size_t kGetterCount = static_cast<size_t>(Getter::SafeStrategy) + 1;

// Indexed by getter, so the order must be that of the enum: first the types of ResourceTypes.def,
// then the logs and the full device list, then the single records. One entry too many does not
// compile, but one too few would silently leave a size of 0 at the end.
constexpr std::array<size_t, kGetterCount> kRecordSizes = {
#define HOSTRES_LIST_TYPE(Slot, index, Record, ...) sizeof(Record),
#include "contract/ResourceTypes.def"
    1148,  // SysLog
    1148,  // AppLog
    sizeof(_DeviceInfoFull),
    4056,  // Hardware
    1164,  // BaseInfo
    352,   // SysResource
    132,   // SafeConfig
    20,    // SafeStrategy
};

constexpr const char16_t* kDefaultTerminalId = u"fake-terminal-id";
constexpr const char16_t* kDefaultMac = u"00-11-22-33-44-55";

size_t Index(Getter g) { return static_cast<size_t>(g); }
// Relies on the enum order: Hardware and every getter after it answer one record, those before it
// a list. SetList and SetSingle use this to turn away the wrong kind, so a new list getter must go
// before Hardware.
bool IsSingle(Getter g) { return Index(g) >= Index(Getter::Hardware); }
bool IsLog(Getter g) { return g == Getter::SysLog || g == Getter::AppLog; }

// The names appear only in the texts of thrown exceptions. They must keep the same order as
// kRecordSizes, because both tables are read with the same index.
const char* GetterName(Getter g) {
    static constexpr const char* kNames[kGetterCount] = {
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) #getter,
#include "contract/ResourceTypes.def"
        "SysLog", "AppLog", "DeviceInfoFull", "Hardware", "BaseInfo", "SysResource", "SafeConfig", "SafeStrategy"};
    return kNames[Index(g)];
}

// The defaults describe a getter that no test has programmed: it returns 1 and hands out null.
struct GetterState {
    int32_t result = 1;
    // No value and an empty vector differ: without a value the caller gets a null pointer, with an
    // empty vector a list getter hands out a real list of count 0.
    std::optional<Records> records;
    // While set, it decides both the result and the records of a log getter, and the two fields
    // above are not used.
    std::function<std::optional<Records>(uint32_t)> logSource;
    int calls = 0;
    std::vector<uint32_t> starts;
    uint64_t generation = 0;  // new at every answer set, never reused in the process
};

// What a handed-out pointer is: a list, or a single record of a getter.
struct Handout {
    // When true, the getter below is informative only, since one destroy function serves the lists
    // of all getters.
    bool isList = false;
    Getter getter = Getter::Software;
};

// ResetAll restores the fields one by one, so a new field needs a line there too. The kept texts,
// the retired pointers and the last generation deliberately outlive a reset.
struct State {
    std::mutex mutex;

    // host link
    std::array<void*, kHostLinkMinEntries> entries{};
    std::map<std::u16string, std::u16string> appInfo;
    std::vector<std::pair<std::u16string, std::u16string>> appInfoWrites;
    std::vector<std::u16string> appInfoReads;
    // Copies that GetAppInfoW allocated and _KM3316_Free has not yet taken back; a non-empty set
    // at the end of a test means the caller still owns texts.
    std::set<void*> liveTexts;
    std::set<void*> retiredTexts;  // handed out before the last ResetAll
    int invalidFrees = 0;
    int32_t deviceResult = 1;
    std::u16string deviceList;
    int32_t levelResult = 1;
    std::u16string levelList;
    std::map<std::string, HostCallback> registered;
    std::map<std::string, int> registrationCounts;
    std::vector<host::Call> calls;
    std::vector<host::ConfigChange> configChanges;
    std::function<int32_t(const host::ConfigChange&)> configAnswer;

    // utility and identity; texts handed out stay alive for the process
    std::deque<std::u16string> keptTexts;
    // Null or a pointer into keptTexts, so it can be handed out without an owner and stays
    // readable after the value is changed.
    const char16_t* terminalId = nullptr;
    const char16_t* mac = nullptr;
    int macCalls = 0;
    std::string identity;
    int identityCalls = 0;

    std::vector<audit::Record> auditRecords;

    std::vector<mq::Message> messages;
    int initCalls = 0;
    int unInitCalls = 0;
    int rejectedPushes = 0;
    bool refusingPushes = false;
    int refusedPushes = 0;
    // Keys of the keyed messages accepted since the last ResetAll; a key found here is accepted
    // again but its message is not stored a second time.
    std::set<std::string> takenKeys;
    int keyedCalls = 0;
    int repeatedKeys = 0;
    std::function<void()> afterKeyedPush;
    bool refusingAudits = false;
    int refusedAudits = 0;

    std::array<GetterState, kGetterCount> getters{};
    bool generationsOffered = false;
    uint64_t lastGeneration = 0;
    int generationCalls = 0;
    int partCalls = 0;
    // Every list or record handed out and not yet destroyed, by address. Destroy looks a pointer
    // up here, or in the retired map, before it touches the memory.
    std::map<void*, Handout> live;
    std::map<void*, Handout> retired;
    int invalidDestroys = 0;
};

State& S() {
    static State* state = new State;  // never destroyed: threads may still call in during exit
    return *state;
}

// Appending to a deque does not move its elements, so earlier c_str() pointers stay valid even for
// short texts stored inside the string object; a vector would break them. The caller holds the
// mutex and passes a non-null text.
const char16_t* Keep(State& s, const char16_t* text) {
    s.keptTexts.emplace_back(text);
    return s.keptTexts.back().c_str();
}

// Each part is released the way NewList or HandOutSingle obtained it: the records with free, the
// item array and the list itself with delete. Mixing the two would be undefined behaviour.
void FreeHandout(void* p, const Handout& h) {
    if (h.isList) {
        auto* list = static_cast<ResourceList*>(p);
        for (int64_t i = 0; i < list->count; ++i) std::free(list->items[i]);
        delete[] list->items;
        delete list;
    } else {
        std::free(p);
    }
}

// ---- host link ----------------------------------------------------------

int32_t FakeRegisterFunc(const char* name, HostCallback callback) {
    if (name == nullptr) return -1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Registering a name again replaces its callback, so Registered gives the latest one, while
    // the count beside it reveals the repetition.
    s.registered[name] = callback;
    ++s.registrationCounts[name];
    return 0;
}

std::string TextOrEmpty(intptr_t p) {
    const auto* text = reinterpret_cast<const char*>(p);
    return text == nullptr ? std::string() : std::string(text);
}

int32_t GetAppInfoW(State& s, intptr_t a1, intptr_t a2) {
    const auto* key = reinterpret_cast<const char16_t*>(a1);
    auto** out = reinterpret_cast<char16_t**>(a2);
    if (key == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Noted before the lookup, so a read of a key that is not set also shows in AppInfoReads. Such
    // a read returns 1 and leaves the caller's pointer as it was.
    s.appInfoReads.emplace_back(key);
    const auto it = s.appInfo.find(key);
    if (it == s.appInfo.end()) return 1;
    // Counts the terminator: a value of 2 characters needs 3 units, which is 6 bytes.
    const size_t bytes = (it->second.size() + 1) * sizeof(char16_t);
    // Allocated with malloc because _KM3316_Free ends in std::free. The address goes into
    // liveTexts below; without that the later free would be counted as invalid and the memory
    // kept.
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    std::memcpy(copy, it->second.c_str(), bytes);
    s.liveTexts.insert(copy);
    *out = copy;
    return 0;
}

int32_t SetAppInfoW(State& s, intptr_t a1, intptr_t a2) {
    const auto* key = reinterpret_cast<const char16_t*>(a1);
    const auto* value = reinterpret_cast<const char16_t*>(a2);
    if (key == nullptr || value == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Both the log and the map are updated: the log keeps every write in order, the map only the
    // latest value, which the next GetAppInfoW then returns.
    s.appInfoWrites.emplace_back(key, value);
    s.appInfo[key] = value;
    return 0;
}

int32_t GetList(State& s, bool device, intptr_t a1, intptr_t a2) {
    auto* buffer = reinterpret_cast<char16_t*>(a1);
    auto* capacity = reinterpret_cast<int32_t*>(a2);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (buffer == nullptr || capacity == nullptr || *capacity <= 0) return -1;
    const std::u16string& list = device ? s.deviceList : s.levelList;
    // The capacity counts characters, with one reserved for the terminator: with a capacity of 4
    // and a list of 10 characters, 3 are copied and buffer[3] becomes 0. A cut is not reported,
    // since the programmed result is returned either way.
    const size_t n = std::min(list.size(), static_cast<size_t>(*capacity) - 1);
    std::memcpy(buffer, list.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    return device ? s.deviceResult : s.levelResult;
}

int32_t ConfigChanged(State& s, intptr_t a1, intptr_t a2) {
    const auto* block = reinterpret_cast<const ConfigChangeBlock*>(a1);
    const auto* header = reinterpret_cast<const ConfigChangeHeader*>(a2);
    host::ConfigChange change{};
    // Without a header or a block the change keeps zeros in those fields and is still recorded and
    // answered.
    if (header != nullptr) change.header = *header;
    if (block != nullptr) {
        change.countLow = block->countLow;
        change.countHigh = block->countHigh;
        // Only a count that fits the low word is walked; a null item is not copied.
        if (block->countHigh == 0 && block->items != nullptr) {
            for (uint32_t i = 0; i < block->countLow; ++i) {
                if (block->items[i] != nullptr) change.items.push_back(*block->items[i]);
            }
        }
    }
    // The answer is copied under the lock and called after it is released. Called inside, an
    // answer that used any locking function of the doubles would deadlock, as the mutex is not
    // recursive.
    std::function<int32_t(const host::ConfigChange&)> answer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.configChanges.push_back(change);
        answer = s.configAnswer;
    }
    return answer ? answer(change) : 0;
}

int32_t FakeCallFunc(const char* name, intptr_t a1, intptr_t a2) {
    if (name == nullptr) return -1;
    State& s = S();
    const std::string n = name;
    // The two app-info calls return before the recording below, so they do not appear in Calls();
    // they have their own logs, AppInfoReads and AppInfoWrites.
    if (n == "Telkin_AppInfo/GetAppInfoW") return GetAppInfoW(s, a1, a2);
    if (n == "Telkin_AppInfo/SetAppInfoW") return SetAppInfoW(s, a1, a2);

    // The raw arguments are stored for every other name, known or not. For the interface
    // registration the texts are copied as well, because the caller's pointers need not be valid
    // any more when a test looks at the call.
    host::Call call{n, a1, a2, {}, {}};
    if (n == "CvnTelkin/PlyRegisterInterface") {
        call.text1 = TextOrEmpty(a1);
        call.text2 = TextOrEmpty(a2);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(call);
    }
    if (n == "Telkin_AppInfo/GetDeviceList") return GetList(s, true, a1, a2);
    if (n == "Telkin_AppInfo/GetLevelList") return GetList(s, false, a1, a2);
    if (n == "HostConfig/ConfigChanged") return ConfigChanged(s, a1, a2);
    if (n == "CvnTelkin/PlyRegisterInterface") return 0;
    return -1;
}

// The table that callers see through the link. State::entries holds the full set of functions, so
// SetEntryPresent can blank a slot here and later restore it from there. Slots are written
// atomically because a reader of the table does not take the mutex.
void* g_table[kHostLinkMinEntries] = {};

void InstallTable(State& s) {
    for (size_t i = 0; i < s.entries.size(); ++i) {
        __atomic_store_n(&g_table[i], s.entries[i], __ATOMIC_RELEASE);
    }
}

// The static_cast to the contract's function type makes the compiler check each double's
// signature; the reinterpret_cast to void* alone would accept any function.
void FillEntries(State& s) {
    s.entries.fill(nullptr);
    s.entries[kHostLinkRegisterFunc] = reinterpret_cast<void*>(static_cast<RegisterFuncFn>(&FakeRegisterFunc));
    s.entries[kHostLinkCallFunc] = reinterpret_cast<void*>(static_cast<CallFuncFn>(&FakeCallFunc));
}

// The table is ready before any test runs, even without a ResetAll.
struct TableInit {
    TableInit() {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        FillEntries(s);
        InstallTable(s);
        s.terminalId = Keep(s, kDefaultTerminalId);
        s.mac = Keep(s, kDefaultMac);
    }
} g_tableInit;

// ---- collector ------------------------------------------------------------

void CheckRecords(Getter g, const Records& records) {
    // Throws at the first record of the wrong size. The setters call it before they lock or change
    // anything, so a rejected answer leaves the previous one in force.
    for (const auto& r : records) {
        if (r.size() != kRecordSizes[Index(g)]) {
            throw std::invalid_argument(std::string("fakes::collector: a record of ") + std::to_string(r.size()) +
                                        " bytes for " + GetterName(g) + ", expected " +
                                        std::to_string(kRecordSizes[Index(g)]));
        }
    }
}

// A list of `g` holding a copy of each record, known as handed out.
ResourceList* NewList(Getter g, const Records& records) {
    auto* list = new ResourceList;
    list->count = static_cast<int64_t>(records.size());
    list->items = new void*[records.size()];
    for (size_t i = 0; i < records.size(); ++i) {
        // Exactly the record's size, so a read past a record is caught by ASan.
        list->items[i] = std::malloc(records[i].size());
        std::memcpy(list->items[i], records[i].data(), records[i].size());
    }
    // Takes the mutex itself, so no caller may hold it here. That is why HandOutList and
    // SoftwareListPart first copy their records under the lock and build the list after releasing
    // it.
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.live[list] = Handout{true, g};
    return list;
}

int32_t HandOutList(Getter g, ResourceList** out, uint32_t start) {
    State& s = S();
    std::function<std::optional<Records>(uint32_t)> source;
    int32_t result;
    std::optional<Records> records;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        GetterState& gs = s.getters[Index(g)];
        // Counted before the check of the out pointer, so a call with a null pointer also shows in
        // Calls(), and for a log getter its start record is noted too.
        ++gs.calls;
        if (IsLog(g)) gs.starts.push_back(start);
        source = gs.logSource;
        result = gs.result;
        records = gs.records;
    }
    if (out == nullptr) return -1;
    *out = nullptr;
    if (source) {
        // A log source replaces the programmed answer entirely: records mean result 0, no value
        // means result 1 and a null list.
        records = source(start);
        result = records ? 0 : 1;
        if (records) {
            // Thrown here it would be swallowed by the plug-in's thread boundary: stop loudly instead.
            try {
                CheckRecords(g, *records);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::abort();
            }
        }
    }
    // Records and result are independent: a getter programmed with records and a non-zero result
    // hands out the list and still returns that result, so the caller has something to destroy
    // after a failure.
    if (!records) return result;
    *out = NewList(g, *records);
    return result;
}

int32_t HandOutSingle(Getter g, void** out) {
    State& s = S();
    int32_t result;
    std::optional<Records> records;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        GetterState& gs = s.getters[Index(g)];
        ++gs.calls;
        result = gs.result;
        records = gs.records;
    }
    if (out == nullptr) return -1;
    *out = nullptr;
    // Both no value and an empty set leave the caller's pointer null and return the programmed
    // result, which may be 0.
    if (!records || records->empty()) return result;
    void* record = std::malloc(records->front().size());
    std::memcpy(record, records->front().data(), records->front().size());
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The getter is noted with the address so that Destroy can tell whether the matching
        // destroy function was used.
        s.live[record] = Handout{false, g};
    }
    *out = record;
    return result;
}

// `expectList` / `expected` say which destroy function was called.
void Destroy(void* p, bool expectList, Getter expected) {
    if (p == nullptr) return;
    State& s = S();
    std::optional<Handout> handout;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Pointers from before the last ResetAll are looked up second. The entry is erased in
        // either case, so a second destroy of the same pointer finds nothing and is counted
        // instead of freeing twice.
        auto it = s.live.find(p);
        if (it != s.live.end()) {
            handout = it->second;
            s.live.erase(it);
        } else if ((it = s.retired.find(p)) != s.retired.end()) {
            handout = it->second;
            s.retired.erase(it);
        }
        if (!handout) {
            ++s.invalidDestroys;  // not ours: leave it alone
            return;
        }
        // A list fits the list destroy function whichever getter made it; a single record must go
        // to its own. A Hardware record given to CvnDestroyHostBaseInfo is counted as invalid, yet
        // its memory is still freed below, as it is known to be ours.
        const bool matches = expectList ? handout->isList : (!handout->isList && handout->getter == expected);
        if (!matches) ++s.invalidDestroys;
    }
    FreeHandout(p, *handout);
}

}  // namespace

// ---- programming and inspection ---------------------------------------------

void ResetAll() {
    log::Start();  // the plug-in's log records go to the capture, not to an unconfigured console
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    FillEntries(s);
    InstallTable(s);
    // Undoes a SetLinkPresent(false) of an earlier test. It comes after InstallTable so that the
    // link is not put back while its slots are still being filled.
    __atomic_store_n(&g_TelkinPluginLink.table, static_cast<void* const*>(g_table), __ATOMIC_RELEASE);
    s.appInfo.clear();
    s.appInfoWrites.clear();
    s.appInfoReads.clear();
    // Texts still held by code of an earlier test stop counting as outstanding but stay known, so
    // a late _KM3316_Free releases them without raising invalidFrees in the next test.
    s.retiredTexts.insert(s.liveTexts.begin(), s.liveTexts.end());
    s.liveTexts.clear();
    s.invalidFrees = 0;
    s.deviceResult = 1;
    s.deviceList.clear();
    s.levelResult = 1;
    s.levelList.clear();
    s.registered.clear();
    s.registrationCounts.clear();
    s.calls.clear();
    s.configChanges.clear();
    s.configAnswer = nullptr;
    s.terminalId = Keep(s, kDefaultTerminalId);
    s.mac = Keep(s, kDefaultMac);
    s.macCalls = 0;
    s.identity.clear();
    s.identityCalls = 0;
    s.auditRecords.clear();
    s.messages.clear();
    s.initCalls = 0;
    s.unInitCalls = 0;
    s.rejectedPushes = 0;
    s.refusingPushes = false;
    s.refusedPushes = 0;
    s.takenKeys.clear();
    s.keyedCalls = 0;
    s.repeatedKeys = 0;
    s.afterKeyedPush = nullptr;
    s.refusingAudits = false;
    s.refusedAudits = 0;
    // This puts every generation back to 0, but lastGeneration is left alone: if it stood at 7,
    // the next answer set gets 8, so a caller that remembers an old number cannot mistake the new
    // list for the one it knows.
    for (GetterState& gs : s.getters) gs = GetterState{};
    s.generationsOffered = false;
    s.generationCalls = 0;
    s.partCalls = 0;
    // Same idea as for the texts: late destroys stay valid without counting in Outstanding. The
    // insert cannot meet an address already in the map, because retired memory is not freed until
    // it is destroyed and so cannot have been handed out again.
    s.retired.insert(s.live.begin(), s.live.end());
    s.live.clear();
    s.invalidDestroys = 0;
}

namespace host {

void SetLinkPresent(bool present) {
    __atomic_store_n(&g_TelkinPluginLink.table, present ? static_cast<void* const*>(g_table) : nullptr,
                     __ATOMIC_RELEASE);
}

void SetEntryPresent(int index, bool present) {
    if (index < 0 || index >= kHostLinkMinEntries) throw std::out_of_range("fakes::host: no such table entry");
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the visible slot in g_table changes; the function stays in entries, so a later call
    // with true brings it back.
    void* saved = s.entries[static_cast<size_t>(index)];
    if (!present) {
        __atomic_store_n(&g_table[index], nullptr, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&g_table[index], saved, __ATOMIC_RELEASE);
    }
}

void SetAppInfo(const std::u16string& key, const std::u16string& value) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.appInfo[key] = value;
}

void EraseAppInfo(const std::u16string& key) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.appInfo.erase(key);
}

std::optional<std::u16string> AppInfo(const std::u16string& key) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.appInfo.find(key);
    if (it == s.appInfo.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::u16string, std::u16string>> AppInfoWrites() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The inspection functions return copies made under the lock, so a test can walk the result
    // while other threads go on calling the doubles.
    return s.appInfoWrites;
}

std::vector<std::u16string> AppInfoReads() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.appInfoReads;
}

int OutstandingAllocations() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.liveTexts.size());
}

int InvalidFrees() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.invalidFrees;
}

void SetDeviceList(int32_t result, const std::u16string& list) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceResult = result;
    s.deviceList = list;
}

void SetLevelList(int32_t result, const std::u16string& list) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.levelResult = result;
    s.levelList = list;
}

HostCallback Registered(const std::string& name) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.registered.find(name);
    return it == s.registered.end() ? nullptr : it->second;
}

int RegistrationCount(const std::string& name) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.registrationCounts.find(name);
    return it == s.registrationCounts.end() ? 0 : it->second;
}

int32_t InvokeRegistered(const std::string& name, intptr_t argument) {
    // Registered releases the lock before the callback runs, so the callback may register or call
    // back into the doubles. A result of -1 can mean that nothing is registered or be the
    // callback's own answer.
    const HostCallback callback = Registered(name);
    if (callback == nullptr) return -1;
    return callback(argument);
}

std::vector<Call> Calls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<ConfigChange> ConfigChanges() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.configChanges;
}

void SetConfigChangedAnswer(std::function<int32_t(const ConfigChange&)> answer) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty function restores the default, where every configuration change is answered with 0.
    s.configAnswer = std::move(answer);
}

}  // namespace host

namespace util {

void SetTerminalId(const char16_t* id) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Null makes KM3316_GetTerminalId return null. Any other text is copied, so the caller's
    // buffer may go away, and pointers handed out earlier keep showing the old text.
    s.terminalId = id == nullptr ? nullptr : Keep(s, id);
}

void SetMacAddress(const std::u16string& mac) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mac = Keep(s, mac.c_str());
}

int MacAddressCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.macCalls;
}

}  // namespace util

namespace user {

void SetIdentityId(const std::string& id) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.identity = id;
}

int IdentityCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.identityCalls;
}

}  // namespace user

namespace audit {

std::vector<Record> Records() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.auditRecords;
}

void SetRefusing(bool refusing) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refusingAudits = refusing;
}

int RefusedRecords() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.refusedAudits;
}

}  // namespace audit

namespace mq {

std::vector<Message> Messages() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.messages;
}

int InitCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initCalls;
}

int UnInitCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.unInitCalls;
}

int RejectedPushes() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Rejected pushes had bad arguments; refused ones came while SetRefusing(true) was in force. A
    // keyed call adds 1 here for the whole call, but adds its number of messages to the refused
    // count.
    return s.rejectedPushes;
}

void SetRefusing(bool refusing) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refusingPushes = refusing;
}

int RefusedPushes() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.refusedPushes;
}

int KeyedCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.keyedCalls;
}

int RepeatedKeys() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.repeatedKeys;
}

void SetAfterKeyedPush(std::function<void()> hook) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.afterKeyedPush = std::move(hook);
}

}  // namespace mq

namespace collector {

size_t RecordSize(Getter getter) { return kRecordSizes[Index(getter)]; }

void SetList(Getter getter, int32_t result, std::optional<std::vector<std::vector<uint8_t>>> records) {
    if (IsSingle(getter)) {
        throw std::invalid_argument(std::string("fakes::collector: ") + GetterName(getter) +
                                    " answers a single record: use SetSingle");
    }
    if (records) CheckRecords(getter, *records);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    GetterState& gs = s.getters[Index(getter)];
    // Every answer gets a new number even if its records equal the old ones, so a caller comparing
    // generations sees a change.
    gs.generation = ++s.lastGeneration;
    gs.result = result;
    gs.records = std::move(records);
    // A log source left in place would take precedence in HandOutList and hide the records just
    // set.
    gs.logSource = nullptr;
}

void SetSingle(Getter getter, int32_t result, std::optional<std::vector<uint8_t>> record) {
    if (!IsSingle(getter)) {
        throw std::invalid_argument(std::string("fakes::collector: ") + GetterName(getter) +
                                    " answers a list: use SetList");
    }
    std::optional<Records> records;
    if (record) {
        records = Records{std::move(*record)};
        CheckRecords(getter, *records);
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    GetterState& gs = s.getters[Index(getter)];
    gs.generation = ++s.lastGeneration;
    gs.result = result;
    gs.records = std::move(records);
}

// Accepts list and single getters alike, since it only removes the records. The caller then gets
// null with this result, even if the result is 0.
void SetFailure(Getter getter, int32_t result) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    GetterState& gs = s.getters[Index(getter)];
    gs.generation = ++s.lastGeneration;
    gs.result = result;
    gs.records.reset();
    gs.logSource = nullptr;
}

void SetLogSource(Getter getter,
                  std::function<std::optional<std::vector<std::vector<uint8_t>>>(uint32_t start)> source) {
    if (!IsLog(getter)) {
        throw std::invalid_argument(std::string("fakes::collector: ") + GetterName(getter) +
                                    " is not an event-log getter");
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stays in force until SetList, SetFailure or ResetAll removes it, and does not change the
    // getter's generation. An empty function brings the programmed answer back.
    s.getters[Index(getter)].logSource = std::move(source);
}

std::vector<uint32_t> LogStartRecords(Getter getter) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.getters[Index(getter)].starts;
}

int32_t DeviceInfoFull(ResourceList** out) { return HandOutList(Getter::DeviceFull, out, 0); }

int32_t SoftwareListPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out, int64_t* total) {
    State& s = S();
    Records part;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.partCalls;
        // Bad arguments return 1 and leave both outputs untouched, but the call has already been
        // counted.
        if (out == nullptr || total == nullptr || first < 0 || count < 0) return 1;
        *out = nullptr;
        const GetterState& gs = s.getters[Index(Getter::Software)];
        // The caller names the generation it is reading. If it began with 7 and SetList has since
        // made it 8, it gets 2 and a null list, so parts of two different lists are never joined.
        if (gs.generation != generation) return 2;
        // A failed getter passes its own result on; result 0 without records becomes 1, so that 0
        // from this function means a list was handed out.
        if (gs.result != 0 || !gs.records) return gs.result != 0 ? gs.result : 1;
        const auto size = static_cast<int64_t>(gs.records->size());
        // Takes the records from first up to first + count, cut at the end: of 5 records, first 3
        // and count 4 give records 3 and 4, with a total of 5. A start at or past the end gives an
        // empty list and the same total.
        for (int64_t i = first; i < size && i < first + count; ++i)
            part.push_back((*gs.records)[static_cast<size_t>(i)]);
        *total = size;
    }
    *out = NewList(Getter::Software, part);
    return 0;
}

int PartCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.partCalls;
}

void OfferGenerations(bool offered) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.generationsOffered = offered;
}

int GenerationCalls() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.generationCalls;
}

int Calls(Getter getter) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counts the getter's own calls only; SoftwareListPart does not add to Software here but has
    // its own counter, PartCalls.
    return s.getters[Index(getter)].calls;
}

int Outstanding() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.live.size());
}

int InvalidDestroys() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.invalidDestroys;
}

}  // namespace collector
}  // namespace fakes

// ---- the C functions of the contract ------------------------------------------

using fakes::collector::Getter;

extern "C" {

TelkinPluginLink g_TelkinPluginLink = {fakes::g_table};

const char16_t* KM3316_GetTerminalId(void) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.terminalId;
}

const char16_t* KM3316_GetMACAddress(int32_t) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.macCalls;
    return s.mac;
}

int32_t StrToUTF8(const char* source, char* destination, int32_t destinationSize) {
    if (destination == nullptr || destinationSize <= 0) return -1;
    // Emptied first, so a null source or a failed conversion leaves a terminated empty string
    // behind the -1.
    destination[0] = 0;
    if (source == nullptr) return -1;
    const auto utf8 = cvnclient::Convert(cvnclient::AnsiCodePageName().c_str(), "UTF-8", source);
    if (!utf8) return -1;
    const std::string_view fit = cvnclient::Utf8Prefix(*utf8, static_cast<size_t>(destinationSize) - 1);
    std::memcpy(destination, fit.data(), fit.size());
    destination[fit.size()] = 0;
    // A text that does not fit is still written up to the cut, but reported as -1. With 10 UTF-8
    // bytes and a buffer of 8, at most 7 bytes and the terminator are stored.
    return fit.size() == utf8->size() ? static_cast<int32_t>(fit.size()) : -1;
}

void _KM3316_Free(void* hostAllocated) {
    if (hostAllocated == nullptr) return;
    fakes::State& s = fakes::S();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The second erase runs only when the first finds nothing. Removing the address here,
        // before the memory is freed, means that a repeated free is counted and ignored.
        if (s.liveTexts.erase(hostAllocated) == 0 && s.retiredTexts.erase(hostAllocated) == 0) {
            ++s.invalidFrees;  // not ours: freeing it could corrupt the heap
            return;
        }
    }
    std::free(hostAllocated);
}

int32_t _GetIdentityID(char* buffer, int32_t size) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.identityCalls;
    if (buffer == nullptr || size <= 0) return -1;
    // Keeps one byte for the terminator: with a size of 5, "abcdefg" is stored as "abcd". The cut
    // is not reported; the result is 1 only for an empty identity.
    const size_t n = std::min(s.identity.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, s.identity.data(), n);
    buffer[n] = 0;
    return s.identity.empty() ? 1 : 0;
}

int32_t CorvaneWriteLogW(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                         const char16_t* result, const char16_t* mark) {
    // The 1 marks a record of this function and the 3 below one of CorvaneWrite3x1LogW. The texts
    // are stored in parameter order, so a test reads them by position.
    fakes::audit::Record record{1, level, {}, {}};
    for (const char16_t* t : {category, objectText, message, result, mark}) {
        record.texts.emplace_back(cvnclient::U16View(t));
    }
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.refusingAudits) {
        ++s.refusedAudits;
        return 1;
    }
    s.auditRecords.push_back(std::move(record));
    return 0;
}

int32_t CorvaneWrite3x1LogW(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text,
                            int32_t one, const char16_t* oldTime, int32_t zero) {
    // The two integer parameters go into the record's numbers, while the four texts keep their
    // parameter order and skip over them.
    fakes::audit::Record record{3, level, {}, {one, zero}};
    for (const char16_t* t : {category, mark, text, oldTime}) record.texts.emplace_back(cvnclient::U16View(t));
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.refusingAudits) {
        ++s.refusedAudits;
        return 1;
    }
    s.auditRecords.push_back(std::move(record));
    return 0;
}

void* const* CvnGetXmlApi(void) { return cvnclient::XmlApiTable(); }

int32_t Init(void) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.initCalls;
    return 0;
}

int32_t UnInit(void) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.unInitCalls;
    return 0;
}

int32_t MQPushMessage(const char16_t* messageType, const char16_t* data, uint32_t byteLength) {
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked before the refusal, so a push with a null argument counts as rejected even while
    // pushes are being refused.
    if (messageType == nullptr || data == nullptr) {
        ++s.rejectedPushes;
        return 1;
    }
    if (s.refusingPushes) {
        ++s.refusedPushes;
        return 1;
    }
    // Exactly the bytes given: byteLength / 2 units, whatever they hold.
    s.messages.push_back(fakes::mq::Message{std::u16string(cvnclient::U16View(messageType)),
                                            std::u16string(data, byteLength / sizeof(char16_t)), byteLength});
    return 0;
}

// Like the real library: all or nothing per call here, a taken key accepted again.
int32_t MQPushMessagesKeyed(const MQKeyedMessage* messages, uint32_t count) {
    fakes::State& s = fakes::S();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.keyedCalls;
        // An empty call succeeds even with a null array or while pushes are refused, and it does
        // not run the hook; only keyedCalls shows it.
        if (count == 0) return 0;
        // Every message is checked before any is stored, which keeps the call all or nothing.
        // Setting messages to null marks the whole call as bad and also ends the loop.
        for (uint32_t i = 0; messages != nullptr && i < count; ++i) {
            if (messages[i].messageType == nullptr || messages[i].data == nullptr || messages[i].key == nullptr ||
                messages[i].key[0] == 0)
                messages = nullptr;
        }
        if (messages == nullptr) {
            ++s.rejectedPushes;
            return 1;
        }
        if (s.refusingPushes) {
            s.refusedPushes += static_cast<int>(count);
            return 1;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const MQKeyedMessage& m = messages[i];
            // A key is taken as soon as its message is stored, so repeats inside one call count
            // too: keys A, B, A store two messages and add 1 to repeatedKeys, and the call still
            // returns 0.
            if (!s.takenKeys.insert(m.key).second) {
                ++s.repeatedKeys;
                continue;
            }
            s.messages.push_back(fakes::mq::Message{std::u16string(cvnclient::U16View(m.messageType)),
                                                    std::u16string(m.data, m.byteLength / sizeof(char16_t)),
                                                    m.byteLength, m.key});
        }
        hook = s.afterKeyedPush;
    }
    // Runs after the messages are stored and the lock is released, so the hook can already see
    // them and may call the doubles. It also runs when every key was a repeat.
    if (hook) hook();
    return 0;
}

// Defines one exported getter for each type of ResourceTypes.def, each using the enum value of its
// own name, so a type added there gets its double without a change here.
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) \
    int32_t getter(ResourceList** out) { return fakes::HandOutList(Getter::getter, out, 0); }
#include "contract/ResourceTypes.def"
int32_t CvnGetHostSysLogList(ResourceList** out, uint32_t startRecord) {
    return fakes::HandOutList(Getter::SysLog, out, startRecord);
}
int32_t CvnGetHostAppLogList(ResourceList** out, uint32_t startRecord) {
    return fakes::HandOutList(Getter::AppLog, out, startRecord);
}
// The getter argument is only a filler, as Destroy does not compare it for lists.
void CvnDestroyResourceList(ResourceList* list) { fakes::Destroy(list, true, Getter::Software); }

int32_t CvnGetHostListGeneration(int32_t (*getter)(ResourceList**), uint64_t* generation) {
    // The getter is recognised by its function address. Only the types of ResourceTypes.def are
    // compared, so a log getter leaves this empty and the call returns 1.
    std::optional<Getter> which;
#define HOSTRES_LIST_TYPE(Slot, index, Record, name, ...) \
    if (getter == &name) which = Getter::name;
#include "contract/ResourceTypes.def"
    fakes::State& s = fakes::S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted even when generations are not offered, so a test can see that the caller asked and
    // had to fall back.
    ++s.generationCalls;
    if (!s.generationsOffered || !which || generation == nullptr) return 1;
    *generation = s.getters[fakes::Index(*which)].generation;
    return 0;
}

// Each getter below is paired with the destroy function that names the same enum value; a wrong
// pairing would show up in InvalidDestroys.
int32_t CvnGetHostHardwareInfo(void** out) { return fakes::HandOutSingle(Getter::Hardware, out); }
void CvnDestroyHardwareInfo(void* record) { fakes::Destroy(record, false, Getter::Hardware); }
int32_t CvnGetHostBaseInfo(void** out) { return fakes::HandOutSingle(Getter::BaseInfo, out); }
void CvnDestroyHostBaseInfo(void* record) { fakes::Destroy(record, false, Getter::BaseInfo); }
int32_t CvnGetHostSysResource(void** out) { return fakes::HandOutSingle(Getter::SysResource, out); }
void CvnDestoryHostSysResource(void* record) { fakes::Destroy(record, false, Getter::SysResource); }
int32_t CvnGetHostSafeConfigInfo(void** out) { return fakes::HandOutSingle(Getter::SafeConfig, out); }
void CvnDestroySafeConfigInfo(void* record) { fakes::Destroy(record, false, Getter::SafeConfig); }
int32_t CvnGetHostSafeStrategyInfo(void** out) { return fakes::HandOutSingle(Getter::SafeStrategy, out); }
void CvnDestroySafeStrategyInfo(void* record) { fakes::Destroy(record, false, Getter::SafeStrategy); }

}  // extern "C"
