// The login accounting (/var/log/wtmp) read as the system event log: every
// boot record is a start of the machine (event 6005) and every shutdown record
// a shutdown (event 6006), the events the power watch audits.
//
// Record numbers: an entry's number is its time in seconds, raised where
// needed to one more than the number before it, so numbers increase strictly
// in file order and survive the rotation of wtmp (a new file starts after the
// times of the old one). A list asked for from a start number holds the
// entries numbered after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

// One record of a utmp/wtmp file (the 384-byte glibc layout of every 64- and
// 32-bit Linux target).
struct UtmpEntry {
    int16_t type = 0;  // 1 run level, 2 boot, 7 user process, 8 dead process, ...
    int32_t pid = 0;
    std::string line, id, user, host;
    int64_t seconds = 0;
};
constexpr size_t kUtmpRecordSize = 384;
constexpr int16_t kUtmpRunLevel = 1;
constexpr int16_t kUtmpBootTime = 2;
constexpr int16_t kUtmpUserProcess = 7;

// Whole records only: a record cut short at the end of the file is left out.
std::vector<UtmpEntry> ParseUtmp(std::string_view bytes);

constexpr uint32_t kEventStart = 6005;
constexpr uint32_t kEventShutdown = 6006;

struct PowerEvent {
    int64_t seconds = 0;
    uint32_t eventId = 0;
    std::string detail;  // the kernel release of a boot record
};
// Boots and shutdowns in file order. A shutdown is the record that shutdown
// writes ("shutdown" on the line "~"); where only the change to run level 0
// or 6 was recorded before the next boot, that change stands for it.
std::vector<PowerEvent> PowerEvents(const std::vector<UtmpEntry>& entries);

// What the system log and the accounts need of wtmp, folded record by record,
// so that a file that only grows is read once and then by its new records.
class WtmpFolder {
public:
    void Add(const std::vector<UtmpEntry>& entries);
    const std::vector<PowerEvent>& Events() const { return events_; }
    // The last login of every user seen (USER_PROCESS records).
    const std::map<std::string, int64_t>& LastLogins() const { return lastLogin_; }

private:
    std::vector<PowerEvent> events_;
    std::optional<PowerEvent> pendingRunLevel_;
    std::map<std::string, int64_t> lastLogin_;
};

// The events as event-log records, numbered as above, those numbered after
// `startRecord` only.
std::vector<EventLogRecord> PowerEventRecords(const std::vector<PowerEvent>& events, uint32_t startRecord);

// What an event record carries besides the fields the plug-in reads: the
// first 64 bytes hold the source, the next 500 the message (ANSI, terminated).
constexpr size_t kEventSourceWidth = 64;
constexpr size_t kEventMessageWidth = 500;
void SetEventTexts(EventLogRecord& record, std::string_view source, std::string_view message);
// Time and date of an entry as the power watch reads them: "HH:MM:SS", "YYYY-MM-DD".
void SetEventTime(EventLogRecord& record, int64_t seconds);

// A wtmp file beyond this size is read from this far before its end.
constexpr size_t kWtmpLimit = size_t{32} << 20;
// The folded content of a wtmp file, kept per file: a call reads only the
// records added since the last one, and the whole (bounded) file again only
// when it was replaced, cut (rotation) or rewritten in place (same size, new
// time). nullopt when the file is absent.
std::optional<WtmpFolder> ReadWtmp(const cfgio::Fs& fs, std::string_view path);

// false when there is no wtmp.
bool CollectSystemLogFrom(const cfgio::Fs& fs, uint32_t startRecord, std::vector<EventLogRecord>& out);

}  // namespace cvncollector::inventory
