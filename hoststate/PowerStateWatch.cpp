#include "hoststate/PowerStateWatch.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "contract/abi.h"
#include "platform/TimeRange.h"
#include "report/CHostResAudit.h"
#include "report/Outbox.h"

namespace hostres {

namespace {

// The shared status block as its writer lays it out.
struct HostStatusMapping {
    // The window text that follows counts only while this holds kStartWindowKind; with any other
    // value no start window is published.
    int32_t startTag;
    char startWindow[256];
    int32_t shutdownTag;
    char shutdownWindow[256];
};
// The block is filled by a plain memcpy, so size and offsets must match byte for byte: 4 + 256 + 4
// + 256 = 520, with no padding.
static_assert(sizeof(HostStatusMapping) == IStatusBlock::kSize);
static_assert(offsetof(HostStatusMapping, startTag) == 0);
static_assert(offsetof(HostStatusMapping, startWindow) == 4);
static_assert(offsetof(HostStatusMapping, shutdownTag) == 260);
static_assert(offsetof(HostStatusMapping, shutdownWindow) == 264);

// The last audited entry, kept for the life of the module. Only the scan
// thread audits; the lock covers a second manager living in the same process.
struct LastPowerRecord {
    std::mutex mutex;
    EventLogRecord record{};
};
LastPowerRecord g_LastPowerRecord;  // every thread that audits has ended before the module is unloaded

// A small cursor over the text of a time or date.
class Cursor {
public:
    explicit Cursor(std::u16string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ == text_.size(); }
    void SkipBlanks() {
        while (!AtEnd() && (text_[pos_] == u' ' || text_[pos_] == u'\t')) ++pos_;
    }
    bool Take(char16_t c) {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // The zero returned at the end matches no blank or separator, so callers need no separate end
    // check.
    char16_t Peek() const { return AtEnd() ? u'\0' : text_[pos_]; }
    // Between minDigits and maxDigits decimal digits.
    std::optional<int32_t> Number(size_t minDigits, size_t maxDigits) {
        // The callers ask for at most four digits, so the value cannot overflow; a much larger
        // maxDigits would need a check.
        int32_t value = 0;
        size_t digits = 0;
        while (digits < maxDigits && !AtEnd() && text_[pos_] >= u'0' && text_[pos_] <= u'9') {
            value = value * 10 + (text_[pos_] - u'0');
            ++pos_;
            ++digits;
        }
        if (digits < minDigits) return std::nullopt;
        return value;
    }

private:
    std::u16string_view text_;
    size_t pos_ = 0;
};

// "YYYY-M-D" or "YYYY/M/D".
bool SkipDate(Cursor& c) {
    if (!c.Number(4, 4)) return false;
    const char16_t separator = c.Peek();
    if (separator != u'-' && separator != u'/') return false;
    // The same separator has to come back after the month: "2024-3/1" is refused.
    c.Take(separator);
    const auto month = c.Number(1, 2);
    if (!month || !c.Take(separator)) return false;
    const auto day = c.Number(1, 2);
    // The day is not checked against the month, so "2024-2-31" passes; the date is dropped anyway.
    return day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31;
}

std::u16string Widen(Env& env, std::string_view ansi) { return env.codePage.AnsiToWide(ansi); }

}  // namespace

std::optional<int32_t> ParseTimeOfDay(std::u16string_view text) {
    // A dash or slash anywhere means that a date must come first, since a bare time contains
    // neither.
    const bool hasDate = text.find_first_of(u"-/") != std::u16string_view::npos;
    Cursor c(text);
    c.SkipBlanks();
    if (hasDate) {
        if (!SkipDate(c)) return std::nullopt;
        // Without a required blank, "2024-3-108:00" would be read as day 10 followed by 8:00.
        if (c.Peek() != u' ' && c.Peek() != u'\t') return std::nullopt;
        c.SkipBlanks();
    }
    const auto hour = c.Number(1, 2);
    if (!hour || !c.Take(u':')) return std::nullopt;
    const auto minute = c.Number(1, 2);
    if (!minute) return std::nullopt;
    int32_t second = 0;
    if (c.Take(u':')) {
        const auto s = c.Number(1, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    c.SkipBlanks();
    // The whole text must be used up, so trailing words are refused, and so is "24:00". "2024/3/1
    // 08:05" gives 8 * 3600 + 5 * 60 = 29100.
    if (!c.AtEnd() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    return *hour * 3600 + *minute * 60 + second;
}

int ClassifyPowerEvent(Env& env, std::string_view timeText, int32_t kind) {
    // An unreadable block reads as zeros: no window of either kind.
    HostStatusMapping block{};
    if (const auto read = env.statusBlock.Read()) std::memcpy(&block, read->data(), sizeof block);

    std::string_view window;
    // A view into the local block, valid only as long as `block` is.
    if (kind == kStartWindowKind && block.startTag == kStartWindowKind) window = FieldText(block.startWindow);
    else if (kind == kShutdownWindowKind && block.shutdownTag == kShutdownWindowKind)
        window = FieldText(block.shutdownWindow);
    else return kNoWindowPublished;

    const std::u16string wideWindow = Widen(env, window);
    char16_t begin[hostres::kTimeRangeBeginUnits];
    char16_t end[hostres::kTimeRangeEndUnits];
    // From here on a window is published, so whatever cannot be parsed counts as inside: an
    // unreadable range or time never raises the audit level.
    if (hostres::ParseTimeRange(wideWindow.c_str(), begin, end) == 0) return kInsideWindow;
    const std::u16string_view beginText(begin), endText(end);
    if (beginText == u"00:00" && endText == beginText) return kInsideWindow;  // no restriction

    const auto from = ParseTimeOfDay(beginText);
    const auto to = ParseTimeOfDay(endText);
    const auto at = ParseTimeOfDay(Widen(env, timeText));
    if (!from || !to || !at) return kInsideWindow;
    // Both ends belong to the window. For 08:00 to 18:00 (28800 to 64800), an event at 18:00:00 is
    // inside and one at 18:00:01 is outside.
    return (*at < *from || *at > *to) ? kOutsideWindow : kInsideWindow;
}

int WritePowerAudit(Env& env, const EventLogRecord& entry, int classification) {
    // Held across the comparison, the write and the update, so two managers handed the same entry
    // cannot both pass the check.
    std::lock_guard lock(g_LastPowerRecord.mutex);
    EventLogRecord& last = g_LastPowerRecord.record;
    // The event-log monitor can hand the entry at its stored position over again.
    if (FieldText(entry.EventTime) == FieldText(last.EventTime) &&
        FieldText(entry.EventDate) == FieldText(last.EventDate) && entry.EventID == last.EventID)
        return 0;

    const std::u16string time = Widen(env, FieldText(entry.EventTime));
    const std::u16string date = Widen(env, FieldText(entry.EventDate));
    const std::u16string object = CHostResAudit::BuildAuditObject(u"开关机监视", time);
    const std::u16string description =
        u"计算机在【" + date + u" " + time + u"】被" + (entry.EventID == kPowerOnEventId ? u"开启" : u"关闭");
    // Only an event outside its window gets level 1; a missing or unusable window is recorded like
    // a normal event.
    const int32_t level = classification == kOutsideWindow ? 1 : 6;
    WriteAudit(level, u"zjzt", object.c_str(), description.c_str(), u"成功", u"a");
    last = entry;
    return 1;
}

void ResetPowerStateForTest() {
    std::lock_guard lock(g_LastPowerRecord.mutex);
    g_LastPowerRecord.record = EventLogRecord{};
}

void PowerStateWatch::OnEventLogChanged(uint32_t /*logKind: both logs are examined*/,
                                        const std::vector<EventLogRecord>& entries) {
    // One flag per kind, because one window can be published without the other. Both start false
    // for each delivery, so the next one waits again.
    bool startGaveUp = false;
    bool shutdownGaveUp = false;
    for (const EventLogRecord& entry : entries) {
        // A false result means stop was signalled, and the remaining entries are left unaudited.
        if (entry.EventID == kPowerOnEventId && !AuditEntry(entry, kStartWindowKind, startGaveUp)) return;
        if (entry.EventID == kPowerOffEventId && !AuditEntry(entry, kShutdownWindowKind, shutdownGaveUp)) return;
    }
}

bool PowerStateWatch::AuditEntry(const EventLogRecord& entry, int32_t kind, bool& gaveUp) {
    const std::string_view time = FieldText(entry.EventTime);
    const uint32_t waitStart = env_.clock.TickCount();
    for (;;) {
        // Classified before the flag and the time are looked at, so a window already published
        // costs no wait, and even after giving up each entry gets one look at the block.
        const int classification = ClassifyPowerEvent(env_, time, kind);
        if (classification != kNoWindowPublished) {
            WritePowerAudit(env_, entry, classification);
            return true;
        }
        // Once one entry of this kind has waited in vain, the others of the
        // same delivery do not wait again.
        if (gaveUp || static_cast<uint32_t>(env_.clock.TickCount() - waitStart) >= kWindowGiveUpMs) {
            gaveUp = true;
            WritePowerAudit(env_, entry, kInsideWindow);
            return true;
        }
        if (!env_.clock.Sleep(kWindowPollMs, stop_)) return false;
    }
}

}  // namespace hostres
