// The report sink: turns every change notification into an XML asset report,
// hands it to the change subscribers where the kind has them, and pushes it to
// the message queue. It keeps nothing from one call to the next.
#pragma once

#include <functional>
#include <vector>

#include "platform/Env.h"
#include "report/ChangeListeners.h"

namespace hostres {
// Deliver only takes a reference to it, so a declaration is enough and the definition can stay
// with the constants in the source file.
struct ReportKind;
}

// One object serves all the monitors: each base declares OnHostResChanged for its own record type,
// and the overloads below implement them. The bases have protected destructors, so a monitor
// holding an interface pointer cannot delete the sink through it; the owner deletes it as
// CHostResReport.
class CHostResReport : public IHostSoftwareChangedNotify,
                       public IHostHardwareChangedNotify,
                       public IHostPatchChangedNotify,
                       public IHostAccountInfoChangeNotify,
                       public IHostBaseInfoChangedNotify,
                       public IHostAccountGroupChangedNotify,
                       public IHostNetshareChangedNotify,
                       public IHostServiceChangedNotify,
                       public IHostJobsChangedNotify,
                       public IHostDriverChangedNotify,
                       public IHostSPIChangedNotify,
                       public IHostAutoRunChangedNotify,
                       public IHostProcessChangedNotify,
                       public IHostARPTableChangedNotify,
                       public IHostSecureConfigChangedNotify,
                       public IHostSysEventLogChangedNotify,
                       public IHostSecurePolicyChangedNotify,
                       public IHostUSBMediaChangedNotify,
                       public IHostIEPluginChangedNotify,
                       public IHostResUsageChangedNotify,
                       public IHostUnPatchChangedNotify,
                       public IHostHDInfoChangedNotify,
                       public IHostLoginChangedNotify {
public:
    // New event-log entries go to this handler (the power-state watch); the
    // event-log kind writes no asset report of its own.
    using EventLogHandler = std::function<void(uint32_t logKind, const std::vector<EventLogRecord>& records)>;

    // Keeps a reference to the environment, which therefore has to outlive the sink.
    explicit CHostResReport(hostres::Env& env);
    virtual ~CHostResReport();

    // Replaces the earlier handler; an empty function switches event-log forwarding off. The
    // member has no lock, so set it before other threads start to deliver notifications.
    void SetEventLogHandler(EventLogHandler handler) { eventLogHandler_ = std::move(handler); }

    // Here and in the list overloads below, the record type alone picks the report. An empty list
    // sends nothing.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostSoftware>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_DeviceInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostSystemPatch>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostAccountInfo>& records) override;
    // The implementation does not read the mask; each call sends one report.
    void OnHostResChanged(uint32_t changeMask, const _HostBaseInfo* record) override;
    // The action is ignored, and the report always says Update.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostGroupInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_NetshareInfo>& records) override;
    // Sends a separate report for each service in the list.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_ServiceInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_JobInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_DriverInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<SPIInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_AutoStartInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_ProcessInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_ArpInfo>& records) override;
    // Only the first record is reported. The same holds for the security policy, resource usage
    // and hardware-summary overloads.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_SafeConfigInfo>& records) override;
    // Passes the log kind on unchanged and sends nothing itself.
    void OnHostResChanged(uint32_t logKind, const hostres::RecordList<EventLogRecord>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_SafeStrategyInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_UsbInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_IEPluginInfo>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_SysResource>& records) override;
    // Sends a separate report for each missing patch.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_PatchInstLeak>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostHardware>& records) override;
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_LoginInfo>& records) override;

    // Sends one report with the action Add on every call, without comparing it to an earlier one.
    void ReportHistoryInfo(const char16_t* hdSerial, const char16_t* osVersion, const char16_t* osInstallTime);
    // The reporter argument fills the Reporter element in place of the terminal identifier.
    void ReportUserAssets(const char16_t* reporter, const char16_t* mac, const char16_t* userIdentity);

private:
    // The body is in the source file, so only code there can instantiate it. A new list kind needs
    // its override generated there as well.
    template <class Record>
    void Deliver(const hostres::ReportKind& kind, uint32_t action, const hostres::RecordList<Record>& records);

    // Not owned. Each report's writer is built on it, and the debug echo goes through it.
    hostres::Env& env_;
    // Empty until set, and tested before each use.
    EventLogHandler eventLogHandler_;
};
