#include "monitors/CHostSysEventLog.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "contract/abi.h"
#include "monitors/MonitorFramework.h"
#include "platform/HostLink.h"

hostres::SubscriberList<SysLogChangedFunc> g_SysLogChangedFuncs;

namespace {

struct LogSource {
    int32_t (*getter)(ResourceList**, uint32_t);
    const char16_t* key;
};
const LogSource kLogs[] = {
    {&CvnGetHostSysLogList, u"Runtime/HostSysLogNum"},
    {&CvnGetHostAppLogList, u"Runtime/HostAppLogNum"},
};

// Decimal text the way _wtoi64 reads it: optional blanks and sign, then digits
// up to the first other character; 0 without digits, saturated on overflow.
int64_t ParseStoredNumber(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - u'0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

struct ListDeleter {
    void operator()(ResourceList* list) const { CvnDestroyResourceList(list); }
};

}  // namespace

CHostSysEventLog::CHostSysEventLog() {
    hostres::HostLink::Register("HOST_RESOURCE_SYS/_LOG_CHANGED", &OnRegisterSysLogChangedFunc);
}

int32_t CHostSysEventLog::OnRegisterSysLogChangedFunc(intptr_t function) {
    if (function != 0) g_SysLogChangedFuncs.Append(reinterpret_cast<SysLogChangedFunc>(function));
    return 0;
}

void CHostSysEventLog::RegisterNotify(IHostSysEventLogChangedNotify* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void CHostSysEventLog::UnregisterNotify(IHostSysEventLogChangedNotify* listener) {
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
}

void CHostSysEventLog::CheckHostResChanged() {
    if (!hostres::PeriodDue(counter_, kPeriod)) return;
    for (uint32_t kind : {kSystemLog, kApplicationLog}) Deliver(kind, CollectNewEntries(kind));
}

std::vector<EventLogRecord> CHostSysEventLog::CollectNewEntries(uint32_t kind) {
    const LogSource& log = kLogs[kind];
    const std::optional<std::u16string> text = hostres::HostLink::GetAppInfo(log.key);
    const int64_t stored = text ? ParseStoredNumber(*text) : 0;
    const uint32_t start = stored == 0 ? 1u : static_cast<uint32_t>(stored);

    ResourceList* raw = nullptr;
    log.getter(&raw, start);
    const std::unique_ptr<ResourceList, ListDeleter> list(raw);  // released on every path
    if (!list || list->count <= 0 || list->items == nullptr) return {};

    const size_t count = static_cast<size_t>(list->count);
    std::vector<EventLogRecord> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (list->items[i] != nullptr) entries.push_back(*static_cast<const EventLogRecord*>(list->items[i]));
    if (entries.empty()) return {};

    const std::string newest = std::to_string(entries.back().RecordNumber);  // "%u"
    hostres::HostLink::SetAppInfo(log.key, std::u16string(newest.begin(), newest.end()));
    // The first run after installation only records where the log stands.
    if (stored == 0) return {};
    return entries;
}

void CHostSysEventLog::Deliver(uint32_t kind, const std::vector<EventLogRecord>& entries) {
    // The log kind stands where other listeners get the action code; an empty list is delivered too.
    if (!listeners_.empty()) listeners_.front()->OnHostResChanged(kind, entries);
    for (const EventLogRecord& entry : entries) {
        // A copy per entry: a subscriber appended meanwhile is served from the next entry on.
        for (SysLogChangedFunc fn : g_SysLogChangedFuncs.Snapshot()) {
            if (fn == nullptr) continue;
            try {
                fn(&entry, 0);
            } catch (...) {
                // One failing subscriber must not keep the entry from the others.
            }
        }
    }
}

HOSTRES_MONITOR_FACTORY(CHostSysEventLog)
