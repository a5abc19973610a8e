// Binary contract between the plug-in, the host link, the client libraries and
// the collector. Other hosts and test rigs are built against these declarations:
// change nothing here without changing every peer.
#pragma once

#include <cstddef>
#include <cstdint>

#define CVN_EXPORT __attribute__((visibility("default")))

extern "C" {

// ---- Host link: libCvnPluginHost.so -------------------------------------
typedef int32_t (*HostCallback)(intptr_t argument);
typedef int32_t (*RegisterFuncFn)(const char* name, HostCallback callback);               // entry 6
typedef int32_t (*CallFuncFn)(const char* name, intptr_t argument1, intptr_t argument2);  // entry 9

struct TelkinPluginLink {
    void* const* table;
};
extern CVN_EXPORT struct TelkinPluginLink g_TelkinPluginLink;

enum { kHostLinkRegisterFunc = 6, kHostLinkCallFunc = 9, kHostLinkMinEntries = 10 };

struct ConfigChangeHeader {
    int32_t operation;
    int32_t itemKind;
};

struct ConfigChangeItem {
    int32_t itemKind;
    char text4[520];
    char text524[260];
    char text784[520];
    char text1304[532];
};

struct ConfigChangeBlock {
    uint32_t countLow;
    uint32_t countHigh;
    ConfigChangeItem** items;
    uint32_t unused;
};

// ---- Utility library: libCvnUtil.so --------------------------------------
CVN_EXPORT const char16_t* KM3316_GetTerminalId(void);
CVN_EXPORT const char16_t* KM3316_GetMACAddress(int32_t reserved);
CVN_EXPORT int32_t StrToUTF8(const char* source, char* destination, int32_t destinationSize);
CVN_EXPORT void _KM3316_Free(void* hostAllocated);

// ---- Identity library: libCvnUser.so -------------------------------------
CVN_EXPORT int32_t _GetIdentityID(char* buffer, int32_t size);

// ---- Audit library: libCvnAudit.so ---------------------------------------
CVN_EXPORT int32_t CorvaneWriteLogW(int32_t level, const char16_t* category, const char16_t* objectText,
                                    const char16_t* message, const char16_t* result, const char16_t* mark);
CVN_EXPORT int32_t CorvaneWrite3x1LogW(int32_t level, const char16_t* category, const char16_t* mark,
                                       const char16_t* text, int32_t one, const char16_t* oldTime, int32_t zero);

// ---- XML library: libCvnXml.so -------------------------------------------
CVN_EXPORT void* const* CvnGetXmlApi(void);
enum {
    kXmlRelease = 2,
    kXmlLoad = 3,
    kXmlChildCount = 9,
    kXmlChildByName = 12,
    kXmlNodeByPath = 14,
    kXmlNodeText = 18,
    kXmlApiEntries = 19
};
typedef void (*XmlReleaseFn)(void* document);
typedef void* (*XmlLoadFn)(const char16_t* text, intptr_t zero1, intptr_t zero2);
typedef int32_t (*XmlChildCountFn)(void* node);
typedef void* (*XmlChildByNameFn)(void* node, const char16_t* name, int32_t index);
typedef void* (*XmlNodeByPathFn)(void* document, const char16_t* path, intptr_t zero);
typedef const char16_t* (*XmlNodeTextFn)(void* node);

// ---- Message queue: libCvnMQApi.so ---------------------------------------
CVN_EXPORT int32_t Init(void);
CVN_EXPORT int32_t UnInit(void);
CVN_EXPORT int32_t MQPushMessage(const char16_t* messageType, const char16_t* data, uint32_t byteLength);

// Linux addition (docs/contract-additions.md): messages pushed together, each under
// a key; a key already taken is accepted again (0) without a second message.
struct MQKeyedMessage {
    const char16_t* messageType;
    const char16_t* data;
    uint32_t byteLength;
    const char* key;
};
CVN_EXPORT int32_t MQPushMessagesKeyed(const struct MQKeyedMessage* messages, uint32_t count);

// ---- Collector: libCvnHostResource.so ------------------------------------
struct ResourceList {
    int64_t count;
    void** items;
};

CVN_EXPORT int32_t CvnGetHostSoftwareList(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostDeviceInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostAccountInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostGroupInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostPatchInstSuccess(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostPatchInstLeak(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostAutoStartInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostDriverInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostPlanInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostIEPluginInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostSPIInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostLoginInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostServiceInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostNetshareInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostArpInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostUsbInfo(ResourceList** out);
CVN_EXPORT int32_t CvnGetHostSysLogList(ResourceList** out, uint32_t startRecord);
CVN_EXPORT int32_t CvnGetHostAppLogList(ResourceList** out, uint32_t startRecord);
CVN_EXPORT void CvnDestroyResourceList(ResourceList* list);

CVN_EXPORT int32_t CvnGetHostHardwareInfo(void** out);
CVN_EXPORT void CvnDestroyHardwareInfo(void* record);
CVN_EXPORT int32_t CvnGetHostBaseInfo(void** out);
CVN_EXPORT void CvnDestroyHostBaseInfo(void* record);
CVN_EXPORT int32_t CvnGetHostSysResource(void** out);
CVN_EXPORT void CvnDestoryHostSysResource(void* record);
CVN_EXPORT int32_t CvnGetHostSafeConfigInfo(void** out);
CVN_EXPORT void CvnDestroySafeConfigInfo(void* record);
CVN_EXPORT int32_t CvnGetHostSafeStrategyInfo(void** out);
CVN_EXPORT void CvnDestroySafeStrategyInfo(void* record);

// A Linux addition (docs/contract-additions.md): the software list with the full
// texts of each record, released with CvnDestroyResourceList. A library may lack it.
CVN_EXPORT int32_t CvnGetHostSoftwareListFull(ResourceList** out);
// A Linux addition: the records of that list whose SoftwareName or version the
// fixed record cuts, and only those (most machines: none).
CVN_EXPORT int32_t CvnGetHostSoftwareListCut(ResourceList** out);

// A Linux addition (docs/contract-additions.md): the device list with each
// device's slot, ids, vendor and driver, released with CvnDestroyResourceList.
// A library may lack it.
CVN_EXPORT int32_t CvnGetHostDeviceInfoFull(ResourceList** out);

// A Linux addition (docs/contract-additions.md): a number that changes whenever
// the list `getter` would hand out may have changed. 0 when told; any other
// result: the library cannot tell for that getter. A library may lack it.
CVN_EXPORT int32_t CvnGetHostListGeneration(int32_t (*getter)(ResourceList**), uint64_t* generation);
// A Linux addition: records [first, first + count) of the software list that
// `generation` (told for CvnGetHostSoftwareList) stands for, and in `*total`
// how many that list has; 2 when the list is another now. Released with
// CvnDestroyResourceList. A library may lack it.
CVN_EXPORT int32_t CvnGetHostSoftwareListPart(uint64_t generation, int64_t first, int64_t count, ResourceList** out,
                                              int64_t* total);

// Every list getter of the resource-type list, declared again from it: a getter
// that the list adds (a Linux addition, docs/contract-additions.md) needs no line
// here, and one that disagrees with a declaration above does not compile.
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, ...) CVN_EXPORT int32_t getter(ResourceList** out);
#include "contract/ResourceTypes.def"

// ---- The plug-in: libCvnHostResPlugin.so ---------------------------------
// The information record: its fields in order, natural alignment, native
// pointers (56 bytes on a 32-bit target, 88 on x86-64); the first word holds
// its real size. The identifier is a GUID in the Windows in-memory layout.
struct PluginInfoRecord {
    uint32_t size;
    const char* name;
    uint32_t version;
    const char* text12;
    const char* author;
    const char* text20;
    const char* copyright;
    const char* text28;
    uint32_t word32;
    uint32_t word36;
    uint8_t identifier[16];
};

CVN_EXPORT const void* TLKTerminalPluginInfoEx(void);
CVN_EXPORT const uint8_t* TLKTerminalPluginInterfaces(void);
CVN_EXPORT int32_t Load(intptr_t hostArgument);
CVN_EXPORT int32_t Unload(void);

}  // extern "C"

static_assert(sizeof(ConfigChangeHeader) == 8);
static_assert(sizeof(ConfigChangeItem) == 1836);
static_assert(offsetof(ConfigChangeItem, text4) == 4);
static_assert(offsetof(ConfigChangeItem, text524) == 524);
static_assert(offsetof(ConfigChangeItem, text784) == 784);
static_assert(offsetof(ConfigChangeItem, text1304) == 1304);
static_assert(offsetof(ResourceList, count) == 0);
static_assert(offsetof(ResourceList, items) == 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MQKeyedMessage) == 16);
static_assert(offsetof(MQKeyedMessage, data) == 4);
static_assert(offsetof(MQKeyedMessage, byteLength) == 8);
static_assert(offsetof(MQKeyedMessage, key) == 12);
static_assert(sizeof(PluginInfoRecord) == 56);
static_assert(offsetof(PluginInfoRecord, name) == 4);
static_assert(offsetof(PluginInfoRecord, version) == 8);
static_assert(offsetof(PluginInfoRecord, word32) == 32);
static_assert(offsetof(PluginInfoRecord, identifier) == 40);
#else
static_assert(sizeof(MQKeyedMessage) == 32);
static_assert(offsetof(MQKeyedMessage, data) == 8);
static_assert(offsetof(MQKeyedMessage, byteLength) == 16);
static_assert(offsetof(MQKeyedMessage, key) == 24);
static_assert(sizeof(PluginInfoRecord) == 88);
static_assert(offsetof(PluginInfoRecord, name) == 8);
static_assert(offsetof(PluginInfoRecord, version) == 16);
static_assert(offsetof(PluginInfoRecord, text12) == 24);
static_assert(offsetof(PluginInfoRecord, author) == 32);
static_assert(offsetof(PluginInfoRecord, text20) == 40);
static_assert(offsetof(PluginInfoRecord, copyright) == 48);
static_assert(offsetof(PluginInfoRecord, text28) == 56);
static_assert(offsetof(PluginInfoRecord, word32) == 64);
static_assert(offsetof(PluginInfoRecord, word36) == 68);
static_assert(offsetof(PluginInfoRecord, identifier) == 72);
#endif
