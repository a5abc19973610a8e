// The system event-log monitor: hands every entry added to the system and the
// application log since it last looked, once, to its listener and to every
// function subscribed through "HOST_RESOURCE_SYS/_LOG_CHANGED". It keeps no
// table: the position reached in each log lives in an AppInfo key.
#pragma once

#include <cstdint>
#include <vector>

#include "monitors/IHostResMonitor.h"
#include "platform/SubscriberList.h"

// An event-log subscriber: called with (entry, 0); the entry is valid only
// during the call and the result is not used.
typedef int32_t (*SysLogChangedFunc)(const void* eventRecord, int32_t zero);

// Subscribers added through "HOST_RESOURCE_SYS/_LOG_CHANGED"; lives as long as the module.
extern hostres::SubscriberList<SysLogChangedFunc> g_SysLogChangedFuncs;

class CHostSysEventLog : public IHostSysEventLogMonitor {
public:
    enum : uint32_t { kSystemLog = 0, kApplicationLog = 1 };
    static constexpr int kPeriod = 60;

    // Registers the subscription function with the host, once per construction.
    CHostSysEventLog();
    ~CHostSysEventLog() override = default;

    int InitHostResDBTable() override { return 1; }
    void CheckHostResChanged() override;
    void RegisterNotify(IHostSysEventLogChangedNotify* listener) override;
    void UnregisterNotify(IHostSysEventLogChangedNotify* listener) override;

    // The host callback: appends a non-null argument to g_SysLogChangedFuncs; always 0.
    static int32_t OnRegisterSysLogChangedFunc(intptr_t function);

private:
    static std::vector<EventLogRecord> CollectNewEntries(uint32_t kind);
    void Deliver(uint32_t kind, const std::vector<EventLogRecord>& entries);

    std::vector<IHostSysEventLogChangedNotify*> listeners_;
    int32_t counter_ = 0;
};
