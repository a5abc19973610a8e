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

#define HOSTRES_LIST_LISTENER(Interface, Record)                                                        \
    class Interface {                                                                                   \
    public:                                                                                             \
        virtual void OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) = 0; \
                                                                                                        \
    protected:                                                                                          \
        ~Interface() = default;                                                                         \
    };

// One listener per list type of contract/ResourceTypes.def; the event-log
// listener receives the log kind in place of the action code.
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, ...) HOSTRES_LIST_LISTENER(Listener, Record)
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_EVENT_LOG_TYPE(Slot, index, Record, Listener, ...) HOSTRES_LIST_LISTENER(Listener, Record)
#define HOSTRES_REPORT_TYPE(Record, Listener, report) HOSTRES_LIST_LISTENER(Listener, Record)
#include "contract/ResourceTypes.def"

#undef HOSTRES_LIST_LISTENER

// The base-information listener receives a change mask and the one record.
class IHostBaseInfoChangedNotify {
public:
    virtual void OnHostResChanged(uint32_t changeMask, const _HostBaseInfo* record) = 0;

protected:
    ~IHostBaseInfoChangedNotify() = default;
};
