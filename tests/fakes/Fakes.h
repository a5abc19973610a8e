// Test doubles of the host link, the six client libraries and the collector.
// They define the same C functions as the real libraries (contract/abi.h), so
// the core links against them instead; a test programs and inspects them here.
// All functions are thread-safe: the plug-in's threads call the doubles while a
// test reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/abi.h"

namespace fakes {

// Clears every double below to its initial state (host link installed, empty
// AppInfo, no registrations, collector getters failing with result 1).
void ResetAll();

namespace host {
// Installs or removes the host-link table (g_TelkinPluginLink.table).
void SetLinkPresent(bool present);

void SetAppInfo(const std::u16string& key, const std::u16string& value);
void EraseAppInfo(const std::u16string& key);
std::optional<std::u16string> AppInfo(const std::u16string& key);
// Every "Telkin_AppInfo/SetAppInfoW" call in order (key, value).
std::vector<std::pair<std::u16string, std::u16string>> AppInfoWrites();
// Texts handed out by GetAppInfoW and not yet released with _KM3316_Free.
int OutstandingAllocations();

// Answers of "Telkin_AppInfo/GetDeviceList" / "GetLevelList": result and list text.
void SetDeviceList(int32_t result, const std::u16string& list);
void SetLevelList(int32_t result, const std::u16string& list);

// What RegisterFunc received, by name (the last registration wins; all are counted).
HostCallback Registered(const std::string& name);
int RegistrationCount(const std::string& name);
// Calls the callback registered under `name`; -1 when there is none.
int32_t InvokeRegistered(const std::string& name, intptr_t argument);

// Every CallFunc call other than the AppInfo ones, in order.
struct Call {
    std::string name;
    intptr_t argument1;
    intptr_t argument2;
    std::string text1;  // argument 1 read as an 8-bit text where the name takes one
    std::string text2;  // argument 2 likewise
};
std::vector<Call> Calls();

// "HostConfig/ConfigChanged": each hand-off copied whole, and the answer to give.
struct ConfigChange {
    ConfigChangeHeader header;
    uint32_t countLow;
    uint32_t countHigh;
    std::vector<ConfigChangeItem> items;
};
std::vector<ConfigChange> ConfigChanges();
void SetConfigChangedAnswer(std::function<int32_t(const ConfigChange&)> answer);  // default: 0

// Removes or restores one entry of the installed table (a null entry means no host for it).
void SetEntryPresent(int index, bool present);
// Every key asked for through "Telkin_AppInfo/GetAppInfoW", in order.
std::vector<std::u16string> AppInfoReads();
// _KM3316_Free calls with a pointer that GetAppInfoW never handed out (not freed).
int InvalidFrees();
}  // namespace host

namespace util {
void SetTerminalId(const char16_t* id);  // null makes KM3316_GetTerminalId return null
void SetMacAddress(const std::u16string& mac);
int MacAddressCalls();
// Defaults after ResetAll: terminal identifier u"fake-terminal-id", MAC u"00-11-22-33-44-55".
// StrToUTF8 converts from $CVN_ANSI_CODEPAGE (default UTF-8) like the stand-in.
}  // namespace util

namespace user {
void SetIdentityId(const std::string& id);  // ANSI text copied into the caller's buffer
int IdentityCalls();
}  // namespace user

namespace audit {
struct Record {
    int kind;  // 1: CorvaneWriteLogW, 3: CorvaneWrite3x1LogW
    int32_t level;
    std::vector<std::u16string> texts;  // the text arguments in order
    std::vector<int32_t> numbers;       // the integer arguments after the level, in order
};
std::vector<Record> Records();
// While refusing, both functions answer 1 and keep nothing (a full disk).
void SetRefusing(bool refusing);
int RefusedRecords();
}  // namespace audit

namespace mq {
struct Message {
    std::u16string type;
    std::u16string text;  // the pushed bytes read as UTF-16
    uint32_t byteLength;
    std::string key = {};  // MQPushMessagesKeyed: its key; empty for MQPushMessage
};
std::vector<Message> Messages();
int InitCalls();
int UnInitCalls();
// Pushes refused because the type or the data pointer was null (not recorded).
int RejectedPushes();
// While refusing, a push answers 1 and is not recorded (a spool that cannot be written).
void SetRefusing(bool refusing);
int RefusedPushes();
// MQPushMessagesKeyed: the calls (each one push of a batch) and the messages it
// accepted again because their key was taken (not recorded twice).
int KeyedCalls();
int RepeatedKeys();
// Called after a keyed push has stored its batch, before it returns: a test may
// throw from it to stand for a host that died before the caller saw the result.
void SetAfterKeyedPush(std::function<void()> hook);
}  // namespace mq

namespace collector {
// One getter per list type of contract/ResourceTypes.def, by its function's
// name, then the event logs and the single-record getters.
enum class Getter {
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) getter,
#include "contract/ResourceTypes.def"
    SysLog,
    AppLog,
    DeviceFull,  // the devices with details, a Linux addition: DeviceInfoFull below
    Hardware,
    BaseInfo,
    SysResource,
    SafeConfig,
    SafeStrategy,
    // The list getters by the short names the tests use.
    Software = CvnGetHostSoftwareList,
    Device = CvnGetHostDeviceInfo,
    Account = CvnGetHostAccountInfo,
    Group = CvnGetHostGroupInfo,
    PatchInstSuccess = CvnGetHostPatchInstSuccess,
    PatchInstLeak = CvnGetHostPatchInstLeak,
    AutoStart = CvnGetHostAutoStartInfo,
    Driver = CvnGetHostDriverInfo,
    Plan = CvnGetHostPlanInfo,
    IEPlugin = CvnGetHostIEPluginInfo,
    SPI = CvnGetHostSPIInfo,
    Login = CvnGetHostLoginInfo,
    Service = CvnGetHostServiceInfo,
    Netshare = CvnGetHostNetshareInfo,
    Arp = CvnGetHostArpInfo,
    Usb = CvnGetHostUsbInfo,
};
// A list getter answers `result` and, when `records` is set, a list of these
// raw records (each copied into its own allocation of exactly its size).
void SetList(Getter getter, int32_t result, std::optional<std::vector<std::vector<uint8_t>>> records);
template <class Record>
void SetRecords(Getter getter, const std::vector<Record>& records) {
    std::vector<std::vector<uint8_t>> raw;
    for (const Record& r : records) {
        std::vector<uint8_t> bytes(sizeof(Record));
        std::memcpy(bytes.data(), &r, sizeof(Record));
        raw.push_back(std::move(bytes));
    }
    SetList(getter, 0, std::move(raw));
}
// A single-record getter answers `result` and, when `record` is set, that record.
void SetSingle(Getter getter, int32_t result, std::optional<std::vector<uint8_t>> record);
template <class Record>
void SetSingleRecord(Getter getter, const Record& record) {
    std::vector<uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    SetSingle(getter, 0, std::move(bytes));
}
void SetFailure(Getter getter, int32_t result);  // no list or record
// Event-log getters: the list answered for a given start record is computed.
void SetLogSource(Getter getter,
                  std::function<std::optional<std::vector<std::vector<uint8_t>>>(uint32_t start)> source);
std::vector<uint32_t> LogStartRecords(Getter getter);

// The devices with details (Getter::DeviceFull), for
// CHostHardware::SetDetailedListForTest: the fakes leave the library's own
// CvnGetHostDeviceInfoFull undefined, as a collector without it would.
int32_t DeviceInfoFull(ResourceList** out);
// The software list in parts (for CHostSoftware::SetPartListForTest, as the
// library's CvnGetHostSoftwareListPart): records [first, first + count) of
// Getter::Software's answer while `generation` is its generation, else 2.
int32_t SoftwareListPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out, int64_t* total);
int PartCalls();

int Calls(Getter getter);
// Whether CvnGetHostListGeneration tells the list getters' generations (off
// after ResetAll: the library cannot tell). A getter's generation is new at
// every SetList, SetSingle or SetFailure.
void OfferGenerations(bool offered);
int GenerationCalls();
// Lists and records handed out and not yet destroyed.
int Outstanding();
// Destroy calls with a pointer not handed out, or with the destroy function of
// another getter (the object is still freed by its real kind).
int InvalidDestroys();
// The record size of a getter's records in bytes; SetList/SetSingle throw
// std::invalid_argument for records of another size or the wrong getter kind.
size_t RecordSize(Getter getter);
}  // namespace collector

}  // namespace fakes
