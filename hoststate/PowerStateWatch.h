// The audit of machine starts and shutdowns against the power windows that
// another component of the client publishes in the shared status block.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "contract/CollectorRecords.h"
#include "platform/Env.h"

namespace hostres {

constexpr uint32_t kPowerOnEventId = 6005;
constexpr uint32_t kPowerOffEventId = 6006;

// Window kinds as the block tags them.
constexpr int32_t kStartWindowKind = 2;
constexpr int32_t kShutdownWindowKind = 3;

// Results of ClassifyPowerEvent.
enum PowerClass : int {
    kInsideWindow = 0,  // inside the window, or no usable window
    kOutsideWindow = 1,
    kNoWindowPublished = 2,
};

// A time of day as seconds since midnight: "8:00", "08:00:00", optionally
// after a date ("2024-03-01 08:00:00", "2024/3/1 08:00"). The date is checked
// and then dropped, as only times of day are compared. Blanks around the text
// are allowed; anything else unparsable gives nullopt.
std::optional<int32_t> ParseTimeOfDay(std::u16string_view text);

// Where the entry's time lies against the window of `kind` published in the block.
int ClassifyPowerEvent(Env& env, std::string_view timeText, int32_t kind);

// Writes the power audit record of the entry at the level its classification
// gives; 0 without writing when the entry is the last one audited.
int WritePowerAudit(Env& env, const EventLogRecord& entry, int classification);

// The process keeps the last audited entry for the life of the module; tests
// start from a fresh one.
void ResetPowerStateForTest();

// The report sink's event-log listener: audits every 6005 and 6006 entry.
class PowerStateWatch {
public:
    // While no window of the event's kind is published the entry is looked at
    // again every kWindowPollMs; after kWindowGiveUpMs it is audited as having
    // no usable window, so a machine whose block is never written keeps scanning.
    static constexpr uint32_t kWindowPollMs = 200;
    static constexpr uint32_t kWindowGiveUpMs = 60000;

    // `stop` (may be null) ends a wait at once; the remaining entries are then left alone.
    PowerStateWatch(Env& env, StopSignal* stop) : env_(env), stop_(stop) {}

    void OnEventLogChanged(uint32_t logKind, const std::vector<EventLogRecord>& entries);

private:
    // False when the stop ended the wait.
    bool AuditEntry(const EventLogRecord& entry, int32_t kind, bool& gaveUp);

    Env& env_;
    StopSignal* stop_;
};

}  // namespace hostres
