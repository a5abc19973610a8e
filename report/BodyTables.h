// The report bodies as data: for each kind its container, its item element and
// one row per element, in the order they are written. ReportBodies.cpp walks
// these tables; nothing about a kind's elements lives anywhere else.
//
// Every row names its record field by member, so the row carries the field's
// offset and width: a text is read within its width even when its terminator
// is missing, and a number is read as the type the record declares (a row of
// the wrong kind for its field does not compile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "report/ChangeListeners.h"
#include "report/WholeTexts.h"

namespace hostres::body {

// Where a field lies in its record, and its member's name (which is also the
// column of the kind's snapshot table that stores it, where one does: the fleet
// and the tests read a table's columns as the report's elements through it).
struct Span {
    uint16_t offset = 0;
    uint16_t width = 0;  // 0: no field
    const char* member = nullptr;
};

template <class T>
constexpr Span TextField(size_t offset, const char* member) {
    static_assert(std::rank_v<T> == 1 && std::is_same_v<std::remove_extent_t<T>, char>,
                  "a text row needs a char array field");
    return Span{static_cast<uint16_t>(offset), static_cast<uint16_t>(sizeof(T)), member};
}

template <class T, class Declared>
constexpr Span NumberField(size_t offset, const char* member) {
    static_assert(std::is_same_v<T, Declared>, "the row's number kind must be the field's declared type");
    return Span{static_cast<uint16_t>(offset), static_cast<uint16_t>(sizeof(T)), member};
}

// A fixed word per code, and the word for every other code.
struct Word {
    uint32_t code;
    const char16_t* text;
};
struct Words {
    std::span<const Word> known;
    const char16_t* otherwise;
};

// A piece of a group's composed text (hardware summary).
enum class PartKind : uint8_t { Label, Text, Int64 };
struct Part {
    PartKind kind;
    Span field{};
    const char16_t* label = nullptr;
};

enum class Value : uint8_t {
    Text,   // the field escaped, then converted from the ANSI code page
    Int32,  // the field in decimal
    UInt32,
    Int64,
    Literal,    // a fixed text
    Composite,  // a printf-style composite of text fields in 260 bytes, then like Text
    Word,       // the word of a 32-bit code
    PatchDate,  // the field after FormatPatchDate, then like Text
    Group,      // <element><Item>parts back to back</Item></element>
    Whole,      // the whole text lent for the record (WholeTexts.h, by the name in `second`), else like Text
};

struct Row {
    const char16_t* element;
    Value value;
    Span field{};                  // the field read; the first argument of a composite
    Span second{};                 // the second argument of a composite
    const char* format = nullptr;  // Composite: "%s" stands for the next argument
    const char16_t* literal = nullptr;
    const Words* words = nullptr;
    std::span<const Part> parts{};
    const std::string WholeTexts::*whole = nullptr;  // Whole: which of the lent texts
};

// One kind's body. `Record` only binds the table to the overload that walks it.
template <class Record>
struct Table {
    const char16_t* container;  // opened by the body, closed by the envelope; null: none
    const char16_t* item;       // written around each record's rows; null: rows follow directly
    std::span<const Row> rows;
    Span skipWhenEmpty{};  // a record whose escaped text here is empty is left out
};

// The composites are formatted into buffers of this size (terminator included).
inline constexpr size_t kCompositeSize = 260;
inline constexpr const char* kPatchLabel = "%s(KB%s)";
inline constexpr const char* kKbLabel = "KB%s";
inline constexpr const char* kDeviceLabel = "%s(%s)";

// Service words.
inline constexpr Word kStatusCodes[] = {{4, u"1"}};
inline constexpr Words kServiceStatus{kStatusCodes, u"0"};
inline constexpr Word kStartCodes[] = {{2, u"自动"}, {3, u"手动"}, {4, u"已禁用"}};
inline constexpr Words kStartType{kStartCodes, u"未知类型"};
inline constexpr Word kTypeCodes[] = {
    {1, u"Driver service"},
    {2, u"File system driver service"},
    {16, u"Service that runs in its own process"},
    {32, u"Service that shares a process with other services"},
};
inline constexpr Words kServiceType{kTypeCodes, u"The service can interact with the desktop"};

// Row builders. Inside each kind's block `R` is that kind's record type.
#define TEXT_FIELD(field) ::hostres::body::TextField<decltype(R::field)>(offsetof(R, field), #field)
#define NUMBER_FIELD(field, type) ::hostres::body::NumberField<decltype(R::field), type>(offsetof(R, field), #field)

#define E(element, field) \
    Row { element, Value::Text, TEXT_FIELD(field) }
#define N(element, field) \
    Row { element, Value::Int32, NUMBER_FIELD(field, int32_t) }
#define N64(element, field) \
    Row { element, Value::Int64, NUMBER_FIELD(field, int64_t) }
#define LITERAL(element, text) \
    Row { element, Value::Literal, {}, {}, nullptr, text }
#define WHOLE(element, field, key, text) \
    Row { element, Value::Whole, TEXT_FIELD(field), TEXT_FIELD(key), nullptr, nullptr, nullptr, {}, &WholeTexts::text }
#define WORD(element, words, field) \
    Row { element, Value::Word, NUMBER_FIELD(field, uint32_t), {}, nullptr, nullptr, &words }
#define PATCH_DATE(element, field) \
    Row { element, Value::PatchDate, TEXT_FIELD(field) }
#define PATCH_LABEL(element, title, kb) \
    Row { element, Value::Composite, TEXT_FIELD(title), TEXT_FIELD(kb), kPatchLabel }
#define KB_LABEL(element, kb) \
    Row { element, Value::Composite, TEXT_FIELD(kb), {}, kKbLabel }
#define DEVICE_LABEL(element, pidVid, sn) \
    Row { element, Value::Composite, TEXT_FIELD(pidVid), TEXT_FIELD(sn), kDeviceLabel }
#define GROUP(element, parts) \
    Row { element, Value::Group, {}, {}, nullptr, nullptr, nullptr, parts }
#define LABEL(text) \
    Part { PartKind::Label, {}, text }
#define PART(field) \
    Part { PartKind::Text, TEXT_FIELD(field) }
#define PART64(field) \
    Part { PartKind::Int64, NUMBER_FIELD(field, int64_t) }

namespace software {
using R = _HostSoftware;
inline constexpr Row kRows[] = {
    E(u"Size", SoftwareSize),
    WHOLE(u"Name", SoftwareName, SoftwareName, name),
    E(u"InstallDate", InstallDate),
    E(u"InstallPath", InstallPath),
    E(u"State", SoftwareState),
    E(u"CompanyName", companyName),
    WHOLE(u"Version", version, SoftwareName, version),
    E(u"UseDate", useDate),
    E(u"Frequency", frequency),
};
}  // namespace software
inline constexpr Table<_HostSoftware> kSoftware{u"SoftwareInfo", u"Software", software::kRows};

namespace hardware {
using R = _DeviceInfo;
inline constexpr Row kRows[] = {
    LITERAL(u"DeviceID", u""),  E(u"Name", HardwareName),     E(u"Type", HardwareType),
    E(u"State", HardwareState), LITERAL(u"CompanyName", u""),
};
inline constexpr Span kName = TEXT_FIELD(HardwareName);
}  // namespace hardware
// A nameless device is left out; the container is written all the same.
inline constexpr Table<_DeviceInfo> kHardware{u"HardwareInfo", u"Hardware", hardware::kRows, hardware::kName};

// The same elements, with the device's slot and vendor where the fixed kind has empty texts.
namespace hardware_full {
using R = _DeviceInfoFull;
inline constexpr Row kRows[] = {
    E(u"DeviceID", DeviceID),          E(u"Name", Record.HardwareName), E(u"Type", Record.HardwareType),
    E(u"State", Record.HardwareState), E(u"CompanyName", Vendor),
};
inline constexpr Span kName = TEXT_FIELD(Record.HardwareName);
}  // namespace hardware_full
inline constexpr Table<_DeviceInfoFull> kHardwareFull{u"HardwareInfo", u"Hardware", hardware_full::kRows,
                                                      hardware_full::kName};

namespace patch {
using R = _HostSystemPatch;
inline constexpr Row kRows[] = {
    PATCH_LABEL(u"PatchName", Name, PatchName),
    E(u"PatchTitle", Name),
    KB_LABEL(u"PatchKBID", PatchName),
    E(u"PatchInfo", Information),
    E(u"PatchMsid", Msid),
    N(u"PatchLevel", Level),
    PATCH_DATE(u"PubDate", PubDate),
    LITERAL(u"PatchSize", u"0"),
    PATCH_DATE(u"InstallTime", InstalledOn),
    E(u"PatchDes", Comment),
};
}  // namespace patch
inline constexpr Table<_HostSystemPatch> kPatch{u"PatchInfo", u"Patch", patch::kRows};

namespace account {
using R = _HostAccountInfo;
inline constexpr Row kRows[] = {
    E(u"Name", AccountName),  E(u"Type", AccountType), E(u"Status", AccountStatus),
    E(u"FullName", FullName), E(u"Remark", Remark),    E(u"LastLoginTime", LoginTime),
};
}  // namespace account
inline constexpr Table<_HostAccountInfo> kAccount{u"HostAccountInfo", u"HostAccount", account::kRows};

namespace baseinfo {
using R = _HostBaseInfo;
inline constexpr Row kRows[] = {
    E(u"HostName", HostName),
    E(u"SystemVersion", SystemVersion),
    E(u"IP", IP),
    E(u"Mac", MAC),
    E(u"ManageUser", Username),
    E(u"Department", Department),
    E(u"DeviceType", DeviceType),
    E(u"NetState", Netstate),
    E(u"ClientVersion", ClientVer),
    E(u"SafeLevel", SafeLevel),
    LITERAL(u"DeviceID", u""),
    LITERAL(u"OsVersion", u""),
    LITERAL(u"OsType", u"1"),
    E(u"OsInstTime", OSInstallTime),
    LITERAL(u"IEVersion", u""),
    E(u"AntiVirusName", AntiVirusDisPlayName),
    E(u"AntiVirusCompany", AntiVirusCompanyName),
    E(u"AntiVirusVer", AntiVirusVer),
    E(u"AntiVirusDBVer", AntiVirusDBVer),
};
}  // namespace baseinfo
inline constexpr Table<_HostBaseInfo> kBaseInfo{u"BasicAssetsInfo", nullptr, baseinfo::kRows};

namespace group {
using R = _HostGroupInfo;
inline constexpr Row kRows[] = {
    E(u"Name", Name),
    E(u"Desc", Desc),
};
}  // namespace group
inline constexpr Table<_HostGroupInfo> kGroup{u"HostGroupInfo", u"HostGroup", group::kRows};

namespace netshare {
using R = _NetshareInfo;
inline constexpr Row kRows[] = {
    E(u"ShareName", Name),
    E(u"SharePath", Path),
    E(u"ShareMode", Mode),
};
}  // namespace netshare
inline constexpr Table<_NetshareInfo> kNetshare{u"NetshareInfo", u"Netshare", netshare::kRows};

namespace service {
using R = _ServiceInfo;
inline constexpr Row kRows[] = {
    E(u"ServiceName", Name),
    E(u"Describe", Description),
    E(u"Company", Company),
    WORD(u"ServiceStatus", kServiceStatus, Status),
    WORD(u"StartType", kStartType, StartType),
    WORD(u"LoginType", kServiceType, Type),
    E(u"DisplayName", DisplayName),
};
}  // namespace service
inline constexpr Table<_ServiceInfo> kService{u"ServiceInfo", u"Service", service::kRows};

namespace jobs {
using R = _JobInfo;
inline constexpr Row kRows[] = {
    E(u"PlanName", Name), E(u"IconBase64", Icon), E(u"ProcSign", Sign), E(u"Path", Path), E(u"Company", Company),
};
}  // namespace jobs
inline constexpr Table<_JobInfo> kJobs{u"Items", u"Item", jobs::kRows};

namespace driver {
using R = _DriverInfo;
inline constexpr Row kRows[] = {
    E(u"DriverName", Name),
    E(u"DriverSign", Sign),
    E(u"Path", Path),
    E(u"Company", Company),
};
}  // namespace driver
inline constexpr Table<_DriverInfo> kDriver{u"DriverInfo", u"Driver", driver::kRows};

namespace spi {
using R = SPIInfo;
inline constexpr Row kRows[] = {
    E(u"ServerName", Name),
    E(u"ServerSign", Sign),
    E(u"ServerPath", Path),
    E(u"Company", Company),
};
}  // namespace spi
inline constexpr Table<SPIInfo> kSPI{u"Items", u"Item", spi::kRows};

namespace autorun {
using R = _AutoStartInfo;
// The Icon field is not written.
inline constexpr Row kRows[] = {
    E(u"ProcName", Name),
    E(u"ProcSign", Sign),
    E(u"Path", Path),
    E(u"Company", Company),
};
}  // namespace autorun
inline constexpr Table<_AutoStartInfo> kAutoRun{u"Items", u"Item", autorun::kRows};

// No monitor feeds the process kind: its container stays empty.
inline constexpr Table<_ProcessInfo> kProcess{u"ProcessInfo", nullptr, {}};

namespace arp {
using R = _ArpInfo;
inline constexpr Row kRows[] = {
    E(u"IP", IP),
    E(u"MAC", MAC),
    E(u"State", State),
};
}  // namespace arp
inline constexpr Table<_ArpInfo> kArp{u"Items", u"Item", arp::kRows};

namespace safeconfig {
using R = _SafeConfigInfo;
inline constexpr Row kRows[] = {
    E(u"AccountOutDate", AccountOutDate),
    E(u"LastPwdSetTime", LastPwdSetTime),
    E(u"PwdOutDate", PwdOutDate),
    E(u"PwdChg", PwdChg),
    N(u"PwdState", PwdState),
};
}  // namespace safeconfig
// The <Item> of the one record is the container; the envelope closes only the type element.
inline constexpr Table<_SafeConfigInfo> kSafeConfig{nullptr, u"Item", safeconfig::kRows};

namespace safepolicy {
using R = _SafeStrategyInfo;
inline constexpr Row kRows[] = {
    N(u"CheckLevel", CheckLevel), N(u"PwdChgInterval", PwdChgInterval),
    N(u"PwdMinLen", PwdMinLen),   N(u"PwdHistoryNum", PwdHistoryNum),
    N(u"UseGuest", UseGuest),
};
}  // namespace safepolicy
inline constexpr Table<_SafeStrategyInfo> kSafePolicy{nullptr, u"Item", safepolicy::kRows};

namespace usb {
using R = _UsbInfo;
inline constexpr Row kRows[] = {
    E(u"Name", Name),
    E(u"Type", Type),
    DEVICE_LABEL(u"PIDVID", PID_VID, SN),
};
}  // namespace usb
inline constexpr Table<_UsbInfo> kUsb{u"USBDevice", u"Item", usb::kRows};

namespace ieplugin {
using R = _IEPluginInfo;
inline constexpr Row kRows[] = {
    E(u"Name", Name),
    E(u"Sign", Sign),
    E(u"Path", Path),
    E(u"Company", Company),
};
}  // namespace ieplugin
inline constexpr Table<_IEPluginInfo> kIEPlugin{u"Items", u"Item", ieplugin::kRows};

namespace resusage {
using R = _SysResource;
inline constexpr Row kRows[] = {
    E(u"CpuUsage", cpuUsage),       E(u"MemTotal", memTotal),         E(u"MemFree", memFree),
    E(u"DiskTotal", diskTotal),     E(u"DiskFree", diskFree),         E(u"SysDiskTotal", sysDiskTotal),
    E(u"SysDiskFree", sysDiskFree), E(u"NetworkUsage", networkUsage), E(u"Bandwidth", bandwidth),
};
}  // namespace resusage
inline constexpr Table<_SysResource> kResUsage{u"SysResourceInfo", nullptr, resusage::kRows};

namespace unpatch {
using R = _PatchInstLeak;
inline constexpr Row kRows[] = {
    PATCH_LABEL(u"LeakName", PatchName, PatchKBID),
    E(u"LeakTitle", PatchName),
    KB_LABEL(u"LeakKBID", PatchKBID),
    E(u"LeakInfo", PatchAffect),
    N64(u"LeakSize", Size),
    E(u"PubDate", PubDate),
    E(u"Msid", Msid),
    E(u"LeakDescript", Detail),
    N(u"LeakLevel", Level),
};
}  // namespace unpatch
inline constexpr Table<_PatchInstLeak> kUnPatch{u"LeakInfo", u"Leak", unpatch::kRows};

namespace hdinfo {
using R = _HostHardware;
// The colons of the labels are full-width (U+FF1A).
inline constexpr Part kCpu[] = {LABEL(u"型号："), PART(CPU), LABEL(u" 厂商："), PART(CPUText)};
inline constexpr Part kMemory[] = {PART(Mem), PART(MemText), PART64(MemNumber)};
inline constexpr Part kMainBoard[] = {PART(MainBord), PART(MainBordText)};
inline constexpr Part kHardDisk[] = {PART(HardDiskText1), PART(HardDiskText2), LABEL(u" 序列号："), PART(HDSN)};
inline constexpr Part kDisplayCard[] = {PART(DisplayCard), PART(DisplayCardText)};
inline constexpr Part kDisplay[] = {PART(Display), PART(DisplayText)};
inline constexpr Part kBios[] = {PART(Bios), PART(BiosText)};
inline constexpr Part kNetCard[] = {PART(NetCard), PART(NetCardText)};
inline constexpr Part kComputer[] = {PART(ComputerText1), PART(ComputerText2), PART(Computer)};
inline constexpr Row kRows[] = {
    GROUP(u"CPU", kCpu),           GROUP(u"Memory", kMemory),           GROUP(u"MainBoard", kMainBoard),
    GROUP(u"HardDisk", kHardDisk), GROUP(u"DisplayCard", kDisplayCard), GROUP(u"Display", kDisplay),
    GROUP(u"Bios", kBios),         GROUP(u"NetCard", kNetCard),         GROUP(u"Computer", kComputer),
};
}  // namespace hdinfo
inline constexpr Table<_HostHardware> kHDInfo{u"HardwareInfo", nullptr, hdinfo::kRows};

namespace login {
using R = _LoginInfo;
inline constexpr Row kRows[] = {
    E(u"LoginName", Name),
    E(u"LoginPath", Path),
    E(u"Company", Company),
};
}  // namespace login
inline constexpr Table<_LoginInfo> kLogin{u"Items", u"Item", login::kRows};

namespace netinterface {
using R = _NetInterfaceInfo;
inline constexpr Row kRows[] = {
    E(u"Name", Name),     E(u"MAC", MAC),     E(u"Addresses", Addresses), E(u"Gateway", Gateway),
    E(u"DNS", DNS),       E(u"State", State), N(u"Speed", Speed),         N(u"MTU", MTU),
    E(u"Driver", Driver), E(u"Type", Type),
};
}  // namespace netinterface
inline constexpr Table<_NetInterfaceInfo> kNetInterface{u"NetInterfaceInfo", u"NetInterface", netinterface::kRows};

namespace filesystem {
using R = _FileSystemInfo;
inline constexpr Row kRows[] = {
    E(u"Device", Device),         E(u"MountPoint", MountPoint), E(u"Type", Type),
    N64(u"TotalSize", TotalSize), N64(u"FreeSize", FreeSize),   N(u"ReadOnly", ReadOnly),
};
}  // namespace filesystem
inline constexpr Table<_FileSystemInfo> kFileSystem{u"FileSystemInfo", u"FileSystem", filesystem::kRows};

namespace listenport {
using R = _ListenPortInfo;
inline constexpr Row kRows[] = {
    E(u"Protocol", Protocol), E(u"Address", Address),      N(u"Port", Port),
    N(u"ProcId", Pid),        E(u"ProcName", ProcessName), E(u"ProcPath", ExePath),
};
}  // namespace listenport
inline constexpr Table<_ListenPortInfo> kListenPort{u"ListenPortInfo", u"ListenPort", listenport::kRows};

namespace virtualization {
using R = _VirtualizationInfo;
inline constexpr Row kRows[] = {
    E(u"Virtualization", Virtualization),
    E(u"Type", Type),
    E(u"Container", Container),
    E(u"Hypervisor", Hypervisor),
};
}  // namespace virtualization
// One record, as the security configuration: its elements inside one <Item>.
inline constexpr Table<_VirtualizationInfo> kVirtualization{nullptr, u"Item", virtualization::kRows};

namespace processor {
using R = _ProcessorInfo;
inline constexpr Row kRows[] = {
    N(u"SocketId", SocketId),
    E(u"Name", Name),
    E(u"Vendor", Vendor),
    E(u"Architecture", Architecture),
    N(u"Cores", Cores),
    N(u"Threads", Threads),
    E(u"Family", Family),
    E(u"Model", Model),
    E(u"Stepping", Stepping),
    N(u"SpeedMHz", SpeedMHz),
    E(u"SpeedSource", SpeedSource),
};
}  // namespace processor
inline constexpr Table<_ProcessorInfo> kProcessor{u"ProcessorInfo", u"Processor", processor::kRows};

#undef TEXT_FIELD
#undef NUMBER_FIELD
#undef E
#undef N
#undef N64
#undef LITERAL
#undef WORD
#undef WHOLE
#undef PATCH_DATE
#undef PATCH_LABEL
#undef KB_LABEL
#undef DEVICE_LABEL
#undef GROUP
#undef LABEL
#undef PART
#undef PART64

}  // namespace hostres::body
