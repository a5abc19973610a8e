// The listener interfaces through which the monitors hand their changes to the
// report sink: one per resource type, one operation each.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/CollectorRecords.h"
#include "platform/RecordList.h"

// Process record of a listener that no monitor feeds; kept so the sink's
// interface set is complete.
struct _ProcessInfo {
    char Name[260];
};

#define HOSTRES_LIST_LISTENER(Interface, Record)                                      \
    class Interface {                                                                 \
    public:                                                                           \
        virtual void OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) = 0; \
                                                                                      \
    protected:                                                                        \
        ~Interface() = default;                                                       \
    };

HOSTRES_LIST_LISTENER(IHostSoftwareChangedNotify, _HostSoftware)
HOSTRES_LIST_LISTENER(IHostHardwareChangedNotify, _DeviceInfo)
HOSTRES_LIST_LISTENER(IHostPatchChangedNotify, _HostSystemPatch)
HOSTRES_LIST_LISTENER(IHostAccountInfoChangeNotify, _HostAccountInfo)
HOSTRES_LIST_LISTENER(IHostAccountGroupChangedNotify, _HostGroupInfo)
HOSTRES_LIST_LISTENER(IHostNetshareChangedNotify, _NetshareInfo)
HOSTRES_LIST_LISTENER(IHostServiceChangedNotify, _ServiceInfo)
HOSTRES_LIST_LISTENER(IHostJobsChangedNotify, _JobInfo)
HOSTRES_LIST_LISTENER(IHostDriverChangedNotify, _DriverInfo)
HOSTRES_LIST_LISTENER(IHostSPIChangedNotify, SPIInfo)
HOSTRES_LIST_LISTENER(IHostAutoRunChangedNotify, _AutoStartInfo)
HOSTRES_LIST_LISTENER(IHostProcessChangedNotify, _ProcessInfo)
HOSTRES_LIST_LISTENER(IHostARPTableChangedNotify, _ArpInfo)
HOSTRES_LIST_LISTENER(IHostSecureConfigChangedNotify, _SafeConfigInfo)
HOSTRES_LIST_LISTENER(IHostSecurePolicyChangedNotify, _SafeStrategyInfo)
HOSTRES_LIST_LISTENER(IHostUSBMediaChangedNotify, _UsbInfo)
HOSTRES_LIST_LISTENER(IHostIEPluginChangedNotify, _IEPluginInfo)
HOSTRES_LIST_LISTENER(IHostResUsageChangedNotify, _SysResource)
HOSTRES_LIST_LISTENER(IHostUnPatchChangedNotify, _PatchInstLeak)
HOSTRES_LIST_LISTENER(IHostHDInfoChangedNotify, _HostHardware)
HOSTRES_LIST_LISTENER(IHostLoginChangedNotify, _LoginInfo)

// The event-log listener receives the log kind in place of the action code.
HOSTRES_LIST_LISTENER(IHostSysEventLogChangedNotify, EventLogRecord)

#undef HOSTRES_LIST_LISTENER

// The base-information listener receives a change mask and the one record.
class IHostBaseInfoChangedNotify {
public:
    virtual void OnHostResChanged(uint32_t changeMask, const _HostBaseInfo* record) = 0;

protected:
    ~IHostBaseInfoChangedNotify() = default;
};
