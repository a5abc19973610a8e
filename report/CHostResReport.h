// The report sink: turns every change notification into an XML asset report,
// hands it to the change subscribers where the kind has them, and pushes it to
// the message queue. It keeps nothing from one call to the next.
#pragma once

#include <functional>
#include <vector>

#include "platform/Env.h"
#include "report/ChangeListeners.h"

namespace hostres {
struct ReportKind;
}

// One listener per type of contract/ResourceTypes.def.
class CHostResReport :
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, ...) \
public                                                                \
    Listener,
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_EVENT_LOG_TYPE(Slot, index, Record, Listener, ...) \
public                                                             \
    Listener,
#define HOSTRES_REPORT_TYPE(Record, Listener, report) \
public                                                \
    Listener,
#include "contract/ResourceTypes.def"
    public IHostBaseInfoChangedNotify {
public:
    // New event-log entries go to this handler (the power-state watch); the
    // event-log kind writes no asset report of its own.
    using EventLogHandler = std::function<void(uint32_t logKind, const std::vector<EventLogRecord>& records)>;

    // Keeps a reference to the environment, which therefore has to outlive the sink.
    explicit CHostResReport(hostres::Env& env);
    virtual ~CHostResReport();

    void SetEventLogHandler(EventLogHandler handler) { eventLogHandler_ = std::move(handler); }

    // Each report type's records, written as its report.
#define HOSTRES_LIST_TYPE(Slot, index, Record, ...) \
    void OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) override;
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_REPORT_TYPE(Record, Listener, report) HOSTRES_LIST_TYPE(, , Record)
#include "contract/ResourceTypes.def"
    void OnHostResChanged(uint32_t changeMask, const _HostBaseInfo* record) override;
    void OnHostResChanged(uint32_t logKind, const hostres::RecordList<EventLogRecord>& records) override;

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
