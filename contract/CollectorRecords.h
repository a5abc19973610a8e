// Flat records that the collector library fills and the plug-in copies whole, by
// their fixed size: into monitor caches, change lists and report bodies. Texts are
// 8-bit, NUL-terminated inside their field, in the system ANSI code page; integers
// are little-endian. The layouts are a binary contract with the collector, so every
// byte is accounted for: bytes that this system does not read are spelt out as
// reserved members, and nothing may be padded implicitly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

// Every record must be copyable with memcpy and have no padding bytes, so that a
// byte-wise comparison of two records sees only their fields.
#define HOSTRES_RECORD_TRAITS(Record)                                 \
    static_assert(std::is_standard_layout_v<Record>);                 \
    static_assert(std::is_trivially_copyable_v<Record>);              \
    static_assert(std::is_trivially_default_constructible_v<Record>); \
    static_assert(std::has_unique_object_representations_v<Record>)

// One ARP table entry: which IP address a MAC address has.
struct _ArpInfo {
    char IP[32];
    char MAC[32];
    char State[32];
};
HOSTRES_RECORD_TRAITS(_ArpInfo);
static_assert(sizeof(_ArpInfo) == 96);
static_assert(offsetof(_ArpInfo, IP) == 0);
static_assert(offsetof(_ArpInfo, MAC) == 32);
static_assert(offsetof(_ArpInfo, State) == 64);

// One shared folder of the machine.
struct _NetshareInfo {
    char Name[256];
    char Path[256];
    char Mode[32];
};
HOSTRES_RECORD_TRAITS(_NetshareInfo);
static_assert(sizeof(_NetshareInfo) == 544);
static_assert(offsetof(_NetshareInfo, Name) == 0);
static_assert(offsetof(_NetshareInfo, Path) == 256);
static_assert(offsetof(_NetshareInfo, Mode) == 512);

// One USB storage medium seen on the machine, with its usage history.
struct _UsbInfo {
    char FirstUsedTime[32];
    char SN[256];
    char Name[256];
    char Type[32];
    int32_t UsedTimes;
    char LastUsedTime[32];
    char UsedMode[32];
    char PID_VID[32];
};
HOSTRES_RECORD_TRAITS(_UsbInfo);
static_assert(sizeof(_UsbInfo) == 676);
static_assert(offsetof(_UsbInfo, FirstUsedTime) == 0);
static_assert(offsetof(_UsbInfo, SN) == 32);
static_assert(offsetof(_UsbInfo, Name) == 288);
static_assert(offsetof(_UsbInfo, Type) == 544);
static_assert(offsetof(_UsbInfo, UsedTimes) == 576);
static_assert(offsetof(_UsbInfo, LastUsedTime) == 580);
static_assert(offsetof(_UsbInfo, UsedMode) == 612);
static_assert(offsetof(_UsbInfo, PID_VID) == 644);

// One installed system service with its type, start type and status codes.
struct _ServiceInfo {
    char DisplayName[256];
    char Name[256];
    char Description[256];
    char Company[256];
    char Path[256];
    uint32_t Type;
    uint32_t StartType;
    uint32_t Status;
};
HOSTRES_RECORD_TRAITS(_ServiceInfo);
static_assert(sizeof(_ServiceInfo) == 1292);
static_assert(offsetof(_ServiceInfo, DisplayName) == 0);
static_assert(offsetof(_ServiceInfo, Name) == 256);
static_assert(offsetof(_ServiceInfo, Description) == 512);
static_assert(offsetof(_ServiceInfo, Company) == 768);
static_assert(offsetof(_ServiceInfo, Path) == 1024);
static_assert(offsetof(_ServiceInfo, Type) == 1280);
static_assert(offsetof(_ServiceInfo, StartType) == 1284);
static_assert(offsetof(_ServiceInfo, Status) == 1288);

// One installed software product, with its last use and use frequency.
struct _HostSoftware {
    char SoftwareName[256];
    char InstallDate[64];
    char InstallPath[256];
    char SoftwareState[32];
    char SoftwareSize[32];
    char companyName[256];
    char version[32];
    char useDate[32];
    char frequency[32];
    char runIcon[256];
    char dispatcher[256];
    char remark[256];
    char softID[256];
    char contact[256];
    char readme[256];
    char location[256];
    char helpLink[256];
    uint32_t usageCount;
};
HOSTRES_RECORD_TRAITS(_HostSoftware);
static_assert(sizeof(_HostSoftware) == 3044);
static_assert(offsetof(_HostSoftware, SoftwareName) == 0);
static_assert(offsetof(_HostSoftware, InstallDate) == 256);
static_assert(offsetof(_HostSoftware, InstallPath) == 320);
static_assert(offsetof(_HostSoftware, SoftwareState) == 576);
static_assert(offsetof(_HostSoftware, SoftwareSize) == 608);
static_assert(offsetof(_HostSoftware, companyName) == 640);
static_assert(offsetof(_HostSoftware, version) == 896);
static_assert(offsetof(_HostSoftware, useDate) == 928);
static_assert(offsetof(_HostSoftware, frequency) == 960);
static_assert(offsetof(_HostSoftware, runIcon) == 992);
static_assert(offsetof(_HostSoftware, dispatcher) == 1248);
static_assert(offsetof(_HostSoftware, remark) == 1504);
static_assert(offsetof(_HostSoftware, softID) == 1760);
static_assert(offsetof(_HostSoftware, contact) == 2016);
static_assert(offsetof(_HostSoftware, readme) == 2272);
static_assert(offsetof(_HostSoftware, location) == 2528);
static_assert(offsetof(_HostSoftware, helpLink) == 2784);
static_assert(offsetof(_HostSoftware, usageCount) == 3040);

// A Linux addition (docs/contract-additions.md): the software record with the
// texts that its fixed fields would cut, and the package database it came from
// ("dpkg", "rpm", "snap", "flatpak"). `Record` is the record that
// CvnGetHostSoftwareList gives for the same package, byte for byte.
struct _HostSoftwareFull {
    _HostSoftware Record;
    char Source[32];
    char SoftwareName[1024];
    char version[256];
};
HOSTRES_RECORD_TRAITS(_HostSoftwareFull);
static_assert(sizeof(_HostSoftwareFull) == 4356);
static_assert(offsetof(_HostSoftwareFull, Record) == 0);
static_assert(offsetof(_HostSoftwareFull, Source) == 3044);
static_assert(offsetof(_HostSoftwareFull, SoftwareName) == 3076);
static_assert(offsetof(_HostSoftwareFull, version) == 4100);

// One hardware device: name, class and state.
struct _DeviceInfo {
    uint8_t reserved0[256];
    char HardwareName[256];
    char HardwareType[256];
    char HardwareState[10];
};
HOSTRES_RECORD_TRAITS(_DeviceInfo);
static_assert(sizeof(_DeviceInfo) == 778);
static_assert(offsetof(_DeviceInfo, reserved0) == 0);
static_assert(offsetof(_DeviceInfo, HardwareName) == 256);
static_assert(offsetof(_DeviceInfo, HardwareType) == 512);
static_assert(offsetof(_DeviceInfo, HardwareState) == 768);

// Summary of the machine's main hardware components.
struct _HostHardware {
    char CPU[256];
    uint8_t reserved256[8];
    char CPUText[256];
    char Mem[256];
    char MemText[256];
    int64_t MemNumber;
    char MainBord[256];
    char MainBordText[256];
    char HardDiskText1[256];
    char HardDiskText2[256];
    char HDSN[256];
    uint8_t reserved2320[16];
    char DisplayCard[32];
    char DisplayCardText[256];
    char Display[32];
    char DisplayText[256];
    char Bios[32];
    char BiosText[256];
    char NetCard[256];
    char NetCardText[256];
    char ComputerText1[256];
    char ComputerText2[50];
    char Computer[32];
    uint8_t reserved4050[6];
};
HOSTRES_RECORD_TRAITS(_HostHardware);
static_assert(sizeof(_HostHardware) == 4056);
static_assert(offsetof(_HostHardware, CPU) == 0);
static_assert(offsetof(_HostHardware, reserved256) == 256);
static_assert(offsetof(_HostHardware, CPUText) == 264);
static_assert(offsetof(_HostHardware, Mem) == 520);
static_assert(offsetof(_HostHardware, MemText) == 776);
static_assert(offsetof(_HostHardware, MemNumber) == 1032);
static_assert(offsetof(_HostHardware, MainBord) == 1040);
static_assert(offsetof(_HostHardware, MainBordText) == 1296);
static_assert(offsetof(_HostHardware, HardDiskText1) == 1552);
static_assert(offsetof(_HostHardware, HardDiskText2) == 1808);
static_assert(offsetof(_HostHardware, HDSN) == 2064);
static_assert(offsetof(_HostHardware, reserved2320) == 2320);
static_assert(offsetof(_HostHardware, DisplayCard) == 2336);
static_assert(offsetof(_HostHardware, DisplayCardText) == 2368);
static_assert(offsetof(_HostHardware, Display) == 2624);
static_assert(offsetof(_HostHardware, DisplayText) == 2656);
static_assert(offsetof(_HostHardware, Bios) == 2912);
static_assert(offsetof(_HostHardware, BiosText) == 2944);
static_assert(offsetof(_HostHardware, NetCard) == 3200);
static_assert(offsetof(_HostHardware, NetCardText) == 3456);
static_assert(offsetof(_HostHardware, ComputerText1) == 3712);
static_assert(offsetof(_HostHardware, ComputerText2) == 3968);
static_assert(offsetof(_HostHardware, Computer) == 4018);
static_assert(offsetof(_HostHardware, reserved4050) == 4050);

// The terminal as a whole: host, system, addresses, owner, client and antivirus.
struct _HostBaseInfo {
    char HostName[128];
    uint8_t reserved128[32];
    char SystemVersion[64];
    uint8_t reserved224[4];
    char OSInstallTime[192];
    char IP[32];
    char MAC[32];
    char Username[64];
    char Department[128];
    char Netstate[10];
    char DeviceType[10];
    uint8_t reserved696[96];
    char ClientVer[32];
    char SafeLevel[10];
    uint8_t reserved834[2];
    char AntiVirusDisPlayName[129];
    char AntiVirusCompanyName[128];
    char AntiVirusVer[32];
    char AntiVirusDBVer[32];
    uint8_t reserved1157[7];
};
HOSTRES_RECORD_TRAITS(_HostBaseInfo);
static_assert(sizeof(_HostBaseInfo) == 1164);
static_assert(offsetof(_HostBaseInfo, HostName) == 0);
static_assert(offsetof(_HostBaseInfo, reserved128) == 128);
static_assert(offsetof(_HostBaseInfo, SystemVersion) == 160);
static_assert(offsetof(_HostBaseInfo, reserved224) == 224);
static_assert(offsetof(_HostBaseInfo, OSInstallTime) == 228);
static_assert(offsetof(_HostBaseInfo, IP) == 420);
static_assert(offsetof(_HostBaseInfo, MAC) == 452);
static_assert(offsetof(_HostBaseInfo, Username) == 484);
static_assert(offsetof(_HostBaseInfo, Department) == 548);
static_assert(offsetof(_HostBaseInfo, Netstate) == 676);
static_assert(offsetof(_HostBaseInfo, DeviceType) == 686);
static_assert(offsetof(_HostBaseInfo, reserved696) == 696);
static_assert(offsetof(_HostBaseInfo, ClientVer) == 792);
static_assert(offsetof(_HostBaseInfo, SafeLevel) == 824);
static_assert(offsetof(_HostBaseInfo, reserved834) == 834);
static_assert(offsetof(_HostBaseInfo, AntiVirusDisPlayName) == 836);
static_assert(offsetof(_HostBaseInfo, AntiVirusCompanyName) == 965);
static_assert(offsetof(_HostBaseInfo, AntiVirusVer) == 1093);
static_assert(offsetof(_HostBaseInfo, AntiVirusDBVer) == 1125);
static_assert(offsetof(_HostBaseInfo, reserved1157) == 1157);

// One local user account.
struct _HostAccountInfo {
    char AccountName[256];
    char AccountType[32];
    char AccountStatus[32];
    char FullName[256];
    char Remark[256];
    char LoginTime[32];
    char PwdExpire[256];
};
HOSTRES_RECORD_TRAITS(_HostAccountInfo);
static_assert(sizeof(_HostAccountInfo) == 1120);
static_assert(offsetof(_HostAccountInfo, AccountName) == 0);
static_assert(offsetof(_HostAccountInfo, AccountType) == 256);
static_assert(offsetof(_HostAccountInfo, AccountStatus) == 288);
static_assert(offsetof(_HostAccountInfo, FullName) == 320);
static_assert(offsetof(_HostAccountInfo, Remark) == 576);
static_assert(offsetof(_HostAccountInfo, LoginTime) == 832);
static_assert(offsetof(_HostAccountInfo, PwdExpire) == 864);

// One local group with its member accounts.
struct _HostGroupInfo {
    char Name[256];
    char Desc[256];
    char Accounts[1024];
    char Attribute[32];
};
HOSTRES_RECORD_TRAITS(_HostGroupInfo);
static_assert(sizeof(_HostGroupInfo) == 1568);
static_assert(offsetof(_HostGroupInfo, Name) == 0);
static_assert(offsetof(_HostGroupInfo, Desc) == 256);
static_assert(offsetof(_HostGroupInfo, Accounts) == 512);
static_assert(offsetof(_HostGroupInfo, Attribute) == 1536);

// One installed operating-system patch, enriched from the patch knowledge table.
struct _HostSystemPatch {
    char Name[256];
    char PatchName[16];
    uint8_t reserved272[16];
    char Information[1024];
    char Comment[2048];
    int32_t Level;
    char InstalledOn[20];
    char PubDate[20];
    char Msid[50];
    char InstalledBy[256];
    uint8_t reserved3710[2];
    uint32_t ServicePack;
    uint32_t Valid;
};
HOSTRES_RECORD_TRAITS(_HostSystemPatch);
static_assert(sizeof(_HostSystemPatch) == 3720);
static_assert(offsetof(_HostSystemPatch, Name) == 0);
static_assert(offsetof(_HostSystemPatch, PatchName) == 256);
static_assert(offsetof(_HostSystemPatch, reserved272) == 272);
static_assert(offsetof(_HostSystemPatch, Information) == 288);
static_assert(offsetof(_HostSystemPatch, Comment) == 1312);
static_assert(offsetof(_HostSystemPatch, Level) == 3360);
static_assert(offsetof(_HostSystemPatch, InstalledOn) == 3364);
static_assert(offsetof(_HostSystemPatch, PubDate) == 3384);
static_assert(offsetof(_HostSystemPatch, Msid) == 3404);
static_assert(offsetof(_HostSystemPatch, InstalledBy) == 3454);
static_assert(offsetof(_HostSystemPatch, reserved3710) == 3710);
static_assert(offsetof(_HostSystemPatch, ServicePack) == 3712);
static_assert(offsetof(_HostSystemPatch, Valid) == 3716);

// One operating-system patch that the machine lacks.
struct _PatchInstLeak {
    char PatchKBID[16];
    char PatchName[256];
    char PubDate[20];
    int32_t Level;
    char PatchAffect[1024];
    char Detail[2048];
    char Suggestion[256];
    int64_t Size;
    char Msid[32];
};
HOSTRES_RECORD_TRAITS(_PatchInstLeak);
static_assert(sizeof(_PatchInstLeak) == 3664);
static_assert(offsetof(_PatchInstLeak, PatchKBID) == 0);
static_assert(offsetof(_PatchInstLeak, PatchName) == 16);
static_assert(offsetof(_PatchInstLeak, PubDate) == 272);
static_assert(offsetof(_PatchInstLeak, Level) == 292);
static_assert(offsetof(_PatchInstLeak, PatchAffect) == 296);
static_assert(offsetof(_PatchInstLeak, Detail) == 1320);
static_assert(offsetof(_PatchInstLeak, Suggestion) == 3368);
static_assert(offsetof(_PatchInstLeak, Size) == 3624);
static_assert(offsetof(_PatchInstLeak, Msid) == 3632);

// One autorun entry.
struct _AutoStartInfo {
    char Name[256];
    char Icon[256];
    char Sign[256];
    char Path[256];
    char Company[256];
};
HOSTRES_RECORD_TRAITS(_AutoStartInfo);
static_assert(sizeof(_AutoStartInfo) == 1280);
static_assert(offsetof(_AutoStartInfo, Name) == 0);
static_assert(offsetof(_AutoStartInfo, Icon) == 256);
static_assert(offsetof(_AutoStartInfo, Sign) == 512);
static_assert(offsetof(_AutoStartInfo, Path) == 768);
static_assert(offsetof(_AutoStartInfo, Company) == 1024);

// One installed driver.
struct _DriverInfo {
    char Name[256];
    char Sign[256];
    char Path[256];
    char Company[256];
    uint8_t reserved1024[256];
};
HOSTRES_RECORD_TRAITS(_DriverInfo);
static_assert(sizeof(_DriverInfo) == 1280);
static_assert(offsetof(_DriverInfo, Name) == 0);
static_assert(offsetof(_DriverInfo, Sign) == 256);
static_assert(offsetof(_DriverInfo, Path) == 512);
static_assert(offsetof(_DriverInfo, Company) == 768);
static_assert(offsetof(_DriverInfo, reserved1024) == 1024);

// One scheduled job.
struct _JobInfo {
    char Name[256];
    char Icon[256];
    char Sign[256];
    char Path[256];
    char Company[256];
};
HOSTRES_RECORD_TRAITS(_JobInfo);
static_assert(sizeof(_JobInfo) == 1280);
static_assert(offsetof(_JobInfo, Name) == 0);
static_assert(offsetof(_JobInfo, Icon) == 256);
static_assert(offsetof(_JobInfo, Sign) == 512);
static_assert(offsetof(_JobInfo, Path) == 768);
static_assert(offsetof(_JobInfo, Company) == 1024);

// One browser plug-in.
struct _IEPluginInfo {
    char Name[256];
    char Company[256];
    char Path[256];
    char Sign[256];
};
HOSTRES_RECORD_TRAITS(_IEPluginInfo);
static_assert(sizeof(_IEPluginInfo) == 1024);
static_assert(offsetof(_IEPluginInfo, Name) == 0);
static_assert(offsetof(_IEPluginInfo, Company) == 256);
static_assert(offsetof(_IEPluginInfo, Path) == 512);
static_assert(offsetof(_IEPluginInfo, Sign) == 768);

// One network service provider.
struct SPIInfo {
    char Name[256];
    char Sign[256];
    char Path[256];
    char Company[256];
};
HOSTRES_RECORD_TRAITS(SPIInfo);
static_assert(sizeof(SPIInfo) == 1024);
static_assert(offsetof(SPIInfo, Name) == 0);
static_assert(offsetof(SPIInfo, Sign) == 256);
static_assert(offsetof(SPIInfo, Path) == 512);
static_assert(offsetof(SPIInfo, Company) == 768);

// One logon item.
struct _LoginInfo {
    char Name[256];
    char Company[256];
    char Path[256];
};
HOSTRES_RECORD_TRAITS(_LoginInfo);
static_assert(sizeof(_LoginInfo) == 768);
static_assert(offsetof(_LoginInfo, Name) == 0);
static_assert(offsetof(_LoginInfo, Company) == 256);
static_assert(offsetof(_LoginInfo, Path) == 512);

// Resource usage of the machine: processor, memory, disks and network, as texts.
struct _SysResource {
    char cpuUsage[32];
    char memTotal[32];
    char memFree[32];
    char diskTotal[32];
    char diskFree[32];
    char sysDiskTotal[32];
    char sysDiskFree[32];
    char networkUsage[32];
    char bandwidth[32];
    char logicdisknum[32];
    char logicDiskTotal[32];
};
HOSTRES_RECORD_TRAITS(_SysResource);
static_assert(sizeof(_SysResource) == 352);
static_assert(offsetof(_SysResource, cpuUsage) == 0);
static_assert(offsetof(_SysResource, memTotal) == 32);
static_assert(offsetof(_SysResource, memFree) == 64);
static_assert(offsetof(_SysResource, diskTotal) == 96);
static_assert(offsetof(_SysResource, diskFree) == 128);
static_assert(offsetof(_SysResource, sysDiskTotal) == 160);
static_assert(offsetof(_SysResource, sysDiskFree) == 192);
static_assert(offsetof(_SysResource, networkUsage) == 224);
static_assert(offsetof(_SysResource, bandwidth) == 256);
static_assert(offsetof(_SysResource, logicdisknum) == 288);
static_assert(offsetof(_SysResource, logicDiskTotal) == 320);

// Account and password state of the machine.
struct _SafeConfigInfo {
    char AccountOutDate[32];
    char LastPwdSetTime[32];
    char PwdOutDate[32];
    char PwdChg[32];
    int32_t PwdState;
};
HOSTRES_RECORD_TRAITS(_SafeConfigInfo);
static_assert(sizeof(_SafeConfigInfo) == 132);
static_assert(offsetof(_SafeConfigInfo, AccountOutDate) == 0);
static_assert(offsetof(_SafeConfigInfo, LastPwdSetTime) == 32);
static_assert(offsetof(_SafeConfigInfo, PwdOutDate) == 64);
static_assert(offsetof(_SafeConfigInfo, PwdChg) == 96);
static_assert(offsetof(_SafeConfigInfo, PwdState) == 128);

// Password policy of the machine.
struct _SafeStrategyInfo {
    int32_t CheckLevel;
    int32_t PwdChgInterval;
    int32_t PwdMinLen;
    int32_t PwdHistoryNum;
    int32_t UseGuest;
};
HOSTRES_RECORD_TRAITS(_SafeStrategyInfo);
static_assert(sizeof(_SafeStrategyInfo) == 20);
static_assert(offsetof(_SafeStrategyInfo, CheckLevel) == 0);
static_assert(offsetof(_SafeStrategyInfo, PwdChgInterval) == 4);
static_assert(offsetof(_SafeStrategyInfo, PwdMinLen) == 8);
static_assert(offsetof(_SafeStrategyInfo, PwdHistoryNum) == 12);
static_assert(offsetof(_SafeStrategyInfo, UseGuest) == 16);

// One entry of the system or application event log.
struct EventLogRecord {
    uint8_t reserved0[564];
    char EventTime[32];
    char EventDate[544];
    uint32_t EventID;
    uint32_t RecordNumber;
};
HOSTRES_RECORD_TRAITS(EventLogRecord);
static_assert(sizeof(EventLogRecord) == 1148);
static_assert(offsetof(EventLogRecord, reserved0) == 0);
static_assert(offsetof(EventLogRecord, EventTime) == 564);
static_assert(offsetof(EventLogRecord, EventDate) == 596);
static_assert(offsetof(EventLogRecord, EventID) == 1140);
static_assert(offsetof(EventLogRecord, RecordNumber) == 1144);

// Linux additions (docs/contract-additions.md): interfaces, file systems,
// listening ports, virtualisation and processors.

// One network interface with its addresses.
struct _NetInterfaceInfo {
    char Name[64];
    char MAC[32];          // "02-FC-00-00-00-01"; "" when the interface has none
    char Addresses[1024];  // "address/prefix" of every address, IPv4 then IPv6, sorted, joined by ","
    char Gateway[256];     // the default gateways through this interface, IPv4 then IPv6, joined by ","
    char DNS[256];         // the resolver's name servers (/etc/resolv.conf), joined by ","
    char State[32];        // the kernel's operational state: "up", "down", "unknown" ...
    char Driver[64];       // "" for an interface without a device
    char Type[32];         // "physical" (backed by a device) or "virtual"
    int32_t Speed;         // Mb/s; -1 when the link does not tell
    int32_t MTU;
};
HOSTRES_RECORD_TRAITS(_NetInterfaceInfo);
static_assert(sizeof(_NetInterfaceInfo) == 1768);
static_assert(offsetof(_NetInterfaceInfo, Name) == 0);
static_assert(offsetof(_NetInterfaceInfo, MAC) == 64);
static_assert(offsetof(_NetInterfaceInfo, Addresses) == 96);
static_assert(offsetof(_NetInterfaceInfo, Gateway) == 1120);
static_assert(offsetof(_NetInterfaceInfo, DNS) == 1376);
static_assert(offsetof(_NetInterfaceInfo, State) == 1632);
static_assert(offsetof(_NetInterfaceInfo, Driver) == 1664);
static_assert(offsetof(_NetInterfaceInfo, Type) == 1728);
static_assert(offsetof(_NetInterfaceInfo, Speed) == 1760);
static_assert(offsetof(_NetInterfaceInfo, MTU) == 1764);

// One mounted file system that holds data (pseudo file systems without blocks are left out).
struct _FileSystemInfo {
    char Device[256];
    char MountPoint[512];
    char Type[32];
    int32_t ReadOnly;  // 1: mounted read-only
    uint8_t reserved0[4];
    int64_t TotalSize;  // bytes
    int64_t FreeSize;   // bytes available to unprivileged users
};
HOSTRES_RECORD_TRAITS(_FileSystemInfo);
static_assert(sizeof(_FileSystemInfo) == 824);
static_assert(offsetof(_FileSystemInfo, Device) == 0);
static_assert(offsetof(_FileSystemInfo, MountPoint) == 256);
static_assert(offsetof(_FileSystemInfo, Type) == 768);
static_assert(offsetof(_FileSystemInfo, ReadOnly) == 800);
static_assert(offsetof(_FileSystemInfo, reserved0) == 804);
static_assert(offsetof(_FileSystemInfo, TotalSize) == 808);
static_assert(offsetof(_FileSystemInfo, FreeSize) == 816);

// One listening TCP socket or bound, unconnected UDP socket.
struct _ListenPortInfo {
    char Protocol[8];  // "tcp", "tcp6", "udp", "udp6"
    char Address[64];  // the local address: "0.0.0.0", "::", "127.0.0.1" ...
    int32_t Port;
    int32_t Pid;  // 0 when no process of this machine's view holds the socket
    char ProcessName[64];
    char ExePath[512];
};
HOSTRES_RECORD_TRAITS(_ListenPortInfo);
static_assert(sizeof(_ListenPortInfo) == 656);
static_assert(offsetof(_ListenPortInfo, Protocol) == 0);
static_assert(offsetof(_ListenPortInfo, Address) == 8);
static_assert(offsetof(_ListenPortInfo, Port) == 72);
static_assert(offsetof(_ListenPortInfo, Pid) == 76);
static_assert(offsetof(_ListenPortInfo, ProcessName) == 80);
static_assert(offsetof(_ListenPortInfo, ExePath) == 144);

// What the machine runs in, in systemd-detect-virt's words ("none", "kvm", "docker" ...).
struct _VirtualizationInfo {
    char Virtualization[64];  // the container when in one, else the hypervisor, else "none"
    char Type[32];            // "container", "vm" or "none"
    char Container[64];
    char Hypervisor[64];
};
HOSTRES_RECORD_TRAITS(_VirtualizationInfo);
static_assert(sizeof(_VirtualizationInfo) == 224);
static_assert(offsetof(_VirtualizationInfo, Virtualization) == 0);
static_assert(offsetof(_VirtualizationInfo, Type) == 64);
static_assert(offsetof(_VirtualizationInfo, Container) == 96);
static_assert(offsetof(_VirtualizationInfo, Hypervisor) == 160);

// A hardware device with what the Linux collector adds (a Linux addition,
// docs/contract-additions.md): where it sits, its ids, its maker and its
// driver. `Record` is the record that CvnGetHostDeviceInfo gives for the same
// device, byte for byte.
struct _DeviceInfoFull {
    _DeviceInfo Record;
    char DeviceID[128];        // PCI slot "0000:00:03.0"; USB bus-port path "1-1.2", "usb1"
    char VendorProductID[32];  // "1af4:1000"
    char Vendor[256];          // from pci.ids / usb.ids, else the vendor id as sysfs gives it
    char Driver[64];           // the bound driver; "" when none is
};
HOSTRES_RECORD_TRAITS(_DeviceInfoFull);
static_assert(sizeof(_DeviceInfoFull) == 1258);
static_assert(offsetof(_DeviceInfoFull, Record) == 0);
static_assert(offsetof(_DeviceInfoFull, DeviceID) == 778);
static_assert(offsetof(_DeviceInfoFull, VendorProductID) == 906);
static_assert(offsetof(_DeviceInfoFull, Vendor) == 938);
static_assert(offsetof(_DeviceInfoFull, Driver) == 1194);

// One processor package (socket), its numbers as lscpu gives them.
struct _ProcessorInfo {
    int32_t SocketId;       // the package's number (physical_package_id); 0 when the machine does not tell
    int32_t Cores;          // physical cores of the package
    int32_t Threads;        // logical CPUs of the package, offline ones included
    int32_t SpeedMHz;       // 0 when unknown; what it is, SpeedSource tells
    char Name[128];         // "AMD EPYC", "Cortex-A72"
    char Vendor[64];        // "AMD", "Intel", "ARM" ... or the raw vendor text
    char Architecture[32];  // the kernel's machine name: "x86_64", "aarch64"
    char Family[16];        // decimal; "" where the processor has none (ARM)
    char Model[16];         // decimal
    char Stepping[16];      // decimal, "r0p3" on ARM
    char SpeedSource[16];   // "max" (cpufreq), "nominal" (the model name), "current" ("cpu MHz"), ""
};
HOSTRES_RECORD_TRAITS(_ProcessorInfo);
static_assert(sizeof(_ProcessorInfo) == 304);
static_assert(offsetof(_ProcessorInfo, SocketId) == 0);
static_assert(offsetof(_ProcessorInfo, Cores) == 4);
static_assert(offsetof(_ProcessorInfo, Threads) == 8);
static_assert(offsetof(_ProcessorInfo, SpeedMHz) == 12);
static_assert(offsetof(_ProcessorInfo, Name) == 16);
static_assert(offsetof(_ProcessorInfo, Vendor) == 144);
static_assert(offsetof(_ProcessorInfo, Architecture) == 208);
static_assert(offsetof(_ProcessorInfo, Family) == 240);
static_assert(offsetof(_ProcessorInfo, Model) == 256);
static_assert(offsetof(_ProcessorInfo, Stepping) == 272);
static_assert(offsetof(_ProcessorInfo, SpeedSource) == 288);

#undef HOSTRES_RECORD_TRAITS

namespace hostres {

// The text of a fixed-width field: up to its first NUL, or the whole field when
// the terminator is missing. Never reads past the field.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    const void* nul = std::memchr(field, '\0', N);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N;
    return std::string_view(field, length);
}

// Stores text into a fixed-width field: at most N-1 bytes, always terminated, the
// rest zero-filled so that records compare byte for byte. A longer text is cut at
// the byte limit. The source may lie inside the field itself.
template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t length = std::min(text.size(), N - 1);
    if (length > 0) {
        std::memmove(field, text.data(), length);
    }
    std::memset(field + length, 0, N - length);
}

}  // namespace hostres
