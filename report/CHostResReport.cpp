#include "report/CHostResReport.h"

#include "contract/abi.h"
#include "report/Outbox.h"
#include "report/ReportBodies.h"
#include "report/ReportText.h"

namespace hostres {

enum class Sending { PerCall, PerRecord, FirstRecord, Always };
enum class ActionText { Code, FixedUpdate, FixedAdd, InOpening };

// The envelope of one kind and how it travels.
struct ReportKind {
    const char16_t* opening;
    ActionText action;
    const char16_t* closing;
    const char16_t* messageType;
    Sending sending;
    bool subscribers;
    bool echoToDebug = false;  // the whole text goes to the debugger after the push
};

namespace {

#define MQ_TYPE(suffix) u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-" suffix

constexpr ReportKind kSoftware{u"<SoftewareInfoType action=\"", ActionText::Code,
                               u"</SoftwareInfo></SoftewareInfoType>", MQ_TYPE(u"SOFTWARE"), Sending::PerCall, false};
constexpr ReportKind kHardware{u"<DeviceInfoType action=\"", ActionText::Code, u"</HardwareInfo></DeviceInfoType>",
                               MQ_TYPE(u"HARDWARE"), Sending::PerCall, false};
constexpr ReportKind kPatch{u"<PatchInfoType action=\"", ActionText::Code, u"</PatchInfo></PatchInfoType>",
                            MQ_TYPE(u"SYSTEMPATCH"), Sending::PerCall, false, true};
constexpr ReportKind kAccount{u"<HostAccountInfoType action=\"", ActionText::Code,
                              u"</HostAccountInfo></HostAccountInfoType>", MQ_TYPE(u"ACCOUNT"), Sending::PerCall, true};
constexpr ReportKind kBaseInfo{u"<BasicAssetsType action=\"", ActionText::FixedUpdate,
                               u"</BasicAssetsInfo></BasicAssetsType>", MQ_TYPE(u"BASE"), Sending::Always, true};
constexpr ReportKind kAccountGroup{u"<HostAccountInfoType action= \"Update\">", ActionText::InOpening,
                                   u"</HostGroupInfo></HostAccountInfoType>", MQ_TYPE(u"ACCOUNTGROUP"),
                                   Sending::PerCall, false};
constexpr ReportKind kNetshare{u"<NetshareInfoType action=\"", ActionText::Code, u"</NetshareInfo></NetshareInfoType>",
                               MQ_TYPE(u"NETSHARE"), Sending::PerCall, true};
constexpr ReportKind kService{u"<RunTimeServiceType action=\"", ActionText::Code,
                              u"</ServiceInfo></RunTimeServiceType>", MQ_TYPE(u"SERVICE"), Sending::PerRecord, true};
// The job report shares the missing-patch report's identifier.
constexpr ReportKind kJobs{u"<PlanType action=\"", ActionText::Code, u"</Items></PlanType>",
                           MQ_TYPE(u"SYSTEMUNPATCH"), Sending::PerCall, false};
constexpr ReportKind kDriver{u"<ConfigDriverType action=\"", ActionText::Code, u"</DriverInfo></ConfigDriverType>",
                             MQ_TYPE(u"DRIVER"), Sending::PerCall, true};
constexpr ReportKind kSPI{u"<SPIType action=\"", ActionText::Code, u"</Items></SPIType>", MQ_TYPE(u"SPI"),
                          Sending::PerCall, false};
constexpr ReportKind kAutoRun{u"<AutoStartType  action=\"", ActionText::Code, u"</Items></AutoStartType>",
                              MQ_TYPE(u"AUTORUN"), Sending::PerCall, false};
constexpr ReportKind kProcess{u"<RunTimeProcessType action=\"", ActionText::Code,
                              u"</ProcessInfo></RunTimeProcessType>", MQ_TYPE(u"PROCESS"), Sending::PerCall, true};
constexpr ReportKind kArp{u"<ArpType action=\"", ActionText::Code, u"</Items></ArpType>", MQ_TYPE(u"ARP"),
                          Sending::PerCall, false};
constexpr ReportKind kSafeConfig{u"<SafeConfigType action=\"", ActionText::Code, u"</SafeConfigType>",
                                 MQ_TYPE(u"SAFECONFIG"), Sending::FirstRecord, true};
constexpr ReportKind kSafePolicy{u"<SafePolicyType action=\"", ActionText::Code, u"</SafePolicyType>",
                                 MQ_TYPE(u"SAFEPOLICY"), Sending::FirstRecord, true};
constexpr ReportKind kUsb{u"<USBDeviceType  action=\"", ActionText::Code, u"</USBDevice></USBDeviceType>",
                          MQ_TYPE(u"USB"), Sending::PerCall, false};
constexpr ReportKind kIEPlugin{u"<IEPluginType  action=\"", ActionText::Code, u"</Items></IEPluginType>",
                               MQ_TYPE(u"IEPLUGIN"), Sending::PerCall, false};
constexpr ReportKind kResUsage{u"<SysResourceType action=\"", ActionText::Code,
                               u"</SysResourceInfo></SysResourceType>", MQ_TYPE(u"SYSRESOURCE"), Sending::FirstRecord,
                               false};
constexpr ReportKind kUnPatch{u"<LeakInfoType action=\"", ActionText::Code, u"</LeakInfo></LeakInfoType>",
                              MQ_TYPE(u"SYSTEMUNPATCH"), Sending::PerRecord, false};
constexpr ReportKind kHDInfo{u"<HardwareInfoType action=\"", ActionText::Code, u"</HardwareInfo></HardwareInfoType>",
                             MQ_TYPE(u"KEYINFO"), Sending::FirstRecord, false};
constexpr ReportKind kLogin{u"<LoginType action=\"", ActionText::Code, u"</Items></LoginType>", MQ_TYPE(u"WINLOGON"),
                            Sending::PerCall, false};
// The two direct reports share identifiers with the hardware and hardware-summary reports.
constexpr ReportKind kHistory{u"<HistoryInfoType action=\"", ActionText::FixedAdd, u"</HistoryInfo></HistoryInfoType>",
                              MQ_TYPE(u"HARDWARE"), Sending::Always, true};
constexpr ReportKind kUserAssets{u"<UserAssetsType action=\"", ActionText::FixedAdd, u"</UserInfo></UserAssetsType>",
                                 MQ_TYPE(u"KEYINFO"), Sending::Always, true};

#undef MQ_TYPE

// Writes envelope parts 1 to 3, the body, then parts 5 and 6, and sends the report.
template <class WriteBodyFn>
void BuildAndSend(Env& env, const ReportKind& kind, uint32_t action, const char16_t* reporter, WriteBodyFn writeBody) {
    ReportWriter w(env);
    w.Literal(u"<CorvaneTelkin><AssetsReport>");
    w.Literal(kind.opening);
    switch (kind.action) {
        case ActionText::Code: w.Literal(GetActionName(action)); break;
        case ActionText::FixedUpdate: w.Literal(u"Update"); break;
        case ActionText::FixedAdd: w.Literal(u"Add"); break;
        case ActionText::InOpening: break;
    }
    if (kind.action != ActionText::InOpening) w.Literal(u"\">");
    w.Literal(u"<Reporter>");
    w.Wide(reporter);
    w.Literal(u"</Reporter>");
    writeBody(w);
    w.Literal(kind.closing);
    w.Literal(u"</AssetsReport></CorvaneTelkin>");

    const std::u16string& text = w.text();
    if (Outbox* outbox = ActiveOutbox()) {
        outbox->AddReport(kind.messageType, text, kind.subscribers, kind.echoToDebug);
        return;
    }
    if (kind.subscribers) NotifyChangedFuncs(text.c_str());
    MQPushMessage(kind.messageType, text.c_str(), static_cast<uint32_t>(text.size() * sizeof(char16_t)));
    if (kind.echoToDebug) env.debug.WriteW(text.c_str());
}

}  // namespace
}  // namespace hostres

using hostres::ReportKind;
using hostres::Sending;

CHostResReport::CHostResReport(hostres::Env& env) : env_(env) {}
CHostResReport::~CHostResReport() = default;

template <class Record>
void CHostResReport::Deliver(const ReportKind& kind, uint32_t action, const hostres::RecordList<Record>& records) {
    if (records.empty()) return;
    auto send = [&](const hostres::RecordList<Record>& part) {
        // The terminal identifier is fetched anew for every report.
        hostres::BuildAndSend(env_, kind, action, KM3316_GetTerminalId(),
                              [&](hostres::ReportWriter& w) { hostres::WriteBody(w, part); });
    };
    switch (kind.sending) {
        case Sending::PerRecord:
            for (size_t i = 0; i < records.size(); ++i) send(records.Part(i, 1));
            break;
        case Sending::FirstRecord: send(records.Part(0, 1)); break;
        case Sending::PerCall:
        case Sending::Always: send(records); break;
    }
}

#define HOSTRES_DELIVER(Record, kind)                                                         \
    void CHostResReport::OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) { \
        Deliver(hostres::kind, action, records);                                              \
    }

HOSTRES_DELIVER(_HostSoftware, kSoftware)
HOSTRES_DELIVER(_DeviceInfo, kHardware)
HOSTRES_DELIVER(_HostSystemPatch, kPatch)
HOSTRES_DELIVER(_HostAccountInfo, kAccount)
HOSTRES_DELIVER(_HostGroupInfo, kAccountGroup)
HOSTRES_DELIVER(_NetshareInfo, kNetshare)
HOSTRES_DELIVER(_ServiceInfo, kService)
HOSTRES_DELIVER(_JobInfo, kJobs)
HOSTRES_DELIVER(_DriverInfo, kDriver)
HOSTRES_DELIVER(SPIInfo, kSPI)
HOSTRES_DELIVER(_AutoStartInfo, kAutoRun)
HOSTRES_DELIVER(_ProcessInfo, kProcess)
HOSTRES_DELIVER(_ArpInfo, kArp)
HOSTRES_DELIVER(_SafeConfigInfo, kSafeConfig)
HOSTRES_DELIVER(_SafeStrategyInfo, kSafePolicy)
HOSTRES_DELIVER(_UsbInfo, kUsb)
HOSTRES_DELIVER(_IEPluginInfo, kIEPlugin)
HOSTRES_DELIVER(_SysResource, kResUsage)
HOSTRES_DELIVER(_PatchInstLeak, kUnPatch)
HOSTRES_DELIVER(_HostHardware, kHDInfo)
HOSTRES_DELIVER(_LoginInfo, kLogin)

#undef HOSTRES_DELIVER

void CHostResReport::OnHostResChanged(uint32_t /*changeMask*/, const _HostBaseInfo* record) {
    hostres::BuildAndSend(env_, hostres::kBaseInfo, 0, KM3316_GetTerminalId(),
                          [&](hostres::ReportWriter& w) { hostres::WriteBody(w, record); });
}

void CHostResReport::OnHostResChanged(uint32_t logKind, const hostres::RecordList<EventLogRecord>& records) {
    if (eventLogHandler_) eventLogHandler_(logKind, records.ToVector());
}

void CHostResReport::ReportHistoryInfo(const char16_t* hdSerial, const char16_t* osVersion,
                                       const char16_t* osInstallTime) {
    hostres::BuildAndSend(env_, hostres::kHistory, 0, KM3316_GetTerminalId(), [&](hostres::ReportWriter& w) {
        hostres::WriteHistoryBody(w, hdSerial, osVersion, osInstallTime);
    });
}

void CHostResReport::ReportUserAssets(const char16_t* reporter, const char16_t* mac, const char16_t* userIdentity) {
    hostres::BuildAndSend(env_, hostres::kUserAssets, 0, reporter, [&](hostres::ReportWriter& w) {
        hostres::WriteUserAssetsBody(w, mac, userIdentity);
    });
}
