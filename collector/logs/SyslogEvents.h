// The system log files of syslog (/var/log/syslog, else /var/log/messages,
// with the previous rotation when it is plain text) read as the application
// event log: one entry per line, its program as source, event identifier 0.
//
// Record numbers: an entry's number is its time in seconds. Lines follow the
// clock, so numbers do not decrease and survive the rotation of the files;
// several lines of one second share a number. A list asked for from a start
// number holds the lines of later seconds. The files are read from their end
// and only as far back as the start number (at most 16 MiB each), and a list
// holds at most the newest 1000 lines: a burst of more lines between two looks
// loses its oldest ones rather than making every look read the whole log.
// The journal is not read (binary); machines that keep only the journal have
// no application log here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct SyslogLine {
    int64_t seconds = 0;
    std::string source, message;
};

// A line in the traditional form ("Mar  5 10:23:45 host prog[12]: text"; the
// year is taken from `reference`, the file's time, and a date after it falls in
// the year before) or with an RFC 3339 time ("2024-03-05T10:23:45.123+01:00 host ...").
std::optional<SyslogLine> ParseSyslogLine(std::string_view line, int64_t reference);

constexpr size_t kMaxSyslogEntries = 1000;
constexpr size_t kSyslogReadLimit = size_t{16} << 20;

// Event records of the lines numbered after `startRecord`, the newest
// kMaxSyslogEntries of them; `lines` oldest first.
std::vector<EventLogRecord> SyslogRecords(const std::vector<SyslogLine>& lines, uint32_t startRecord);

// The complete lines of a file newer than `startRecord`, oldest first, read
// backwards from its end; `reachedStart` tells whether older lines were seen
// (the previous rotation need not be read).
std::vector<SyslogLine> ReadSyslogTail(const cfgio::Fs& fs, const std::string& path, uint32_t startRecord,
                                       bool& reachedStart);

bool CollectApplicationLogFrom(const cfgio::Fs& fs, uint32_t startRecord, std::vector<EventLogRecord>& out);

}  // namespace cvncollector::inventory
