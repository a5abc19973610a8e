/*
 * Reads the system log from its end, parses the lines and turns them into event records numbered
 * by their time. CollectApplicationLogFrom hands a cached source the function that picks the log
 * file, gathers its lines through ReadSyslogTail, puts those of the rotated file before them if
 * needed and passes all to SyslogRecords. Since a record's number is a time in seconds,
 * startRecord is both a position and a time: it tells the reader where to stop and SyslogRecords
 * what to leave out. Lines travel oldest first between these steps.
 */
#include "collector/logs/SyslogEvents.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "collector/cache/SourceCache.h"
#include "collector/files/InventoryText.h"
#include "collector/logs/WtmpEvents.h"

namespace cvncollector::inventory {

namespace {

int Month(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (kMonths[i] == name) return i + 1;
    // No month has the number 0, so Valid refuses the line.
    return 0;
}

// On failure `value` may hold part of the number, so callers must check the result before using
// it.
bool Digits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Hour, minute and second need no lower bound, because Digits cannot produce a negative number.
// Second 60 is a leap second.
bool Valid(int month, int day, int hour, int minute, int second) {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// "host prog[pid]: message" after the time.
void SplitRest(std::string_view rest, SyslogLine& out) {
    rest = cfgio::Trim(rest);
    const size_t blank = rest.find(' ');
    rest = blank == std::string_view::npos ? std::string_view() : cfgio::Trim(rest.substr(blank + 1));  // host
    // "host sshd[812]: Accepted key" gives the source "sshd" and the message "Accepted key". In
    // "host started in 3 ms: ok" the text before the colon holds blanks, so it is no tag and the
    // source stays empty.
    const size_t colon = rest.find(": ");
    std::string_view tag = colon == std::string_view::npos ? std::string_view() : rest.substr(0, colon);
    if (tag.find(' ') != std::string_view::npos) tag = {};  // no tag: the whole rest is the message
    out.message = tag.empty() ? std::string(rest) : std::string(rest.substr(colon + 2));
    out.source = tag.substr(0, tag.find('['));
}

}  // namespace

// Takes two forms: an ISO time that carries its own offset, and the traditional time without a
// year, for which `reference` supplies the year. `reference` plays no part in the first form.
std::optional<SyslogLine> ParseSyslogLine(std::string_view line, int64_t reference) {
    SyslogLine out;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // 19 characters of date and time, and at least one more for the zone.
    if (line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T') {
        if (!Digits(line, 0, 4, year) || !Digits(line, 5, 2, month) || !Digits(line, 8, 2, day) ||
            !Digits(line, 11, 2, hour) || line[13] != ':' || !Digits(line, 14, 2, minute) || line[16] != ':' ||
            !Digits(line, 17, 2, second) || !Valid(month, day, hour, minute, second) || year < 1970)
            return std::nullopt;
        size_t at = 19;
        if (at < line.size() && line[at] == '.') {
            ++at;
            while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        }
        int64_t offset = 0;
        if (at < line.size() && line[at] == 'Z') {
            ++at;
        } else if (at + 6 <= line.size() && (line[at] == '+' || line[at] == '-') && line[at + 3] == ':') {
            int oh = 0, om = 0;
            if (!Digits(line, at + 1, 2, oh) || !Digits(line, at + 4, 2, om)) return std::nullopt;
            // A zone ahead of UTC has a positive offset, subtracted below: 12:00:00+02:00 has the
            // offset 7200 and becomes 10:00:00 UTC.
            offset = (line[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
            at += 6;
        } else {
            return std::nullopt;
        }
        std::tm parts{};
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        // timegm reads the parts as UTC, so the time zone of the process does not shift the
        // result.
        out.seconds = static_cast<int64_t>(timegm(&parts)) - offset;
        SplitRest(line.substr(at), out);
        return out;
    }
    // "Mmm dd hh:mm:ss": the day is padded with a blank.
    if (line.size() < 15 || line[3] != ' ' || line[9] != ':' || line[12] != ':') return std::nullopt;
    month = Month(line.substr(0, 3));
    // " 7" gives 0 tens and day 7, "17" gives 1 and 7; any other character falls outside 0 to 3
    // and is refused next.
    const int tens = line[4] == ' ' ? 0 : line[4] - '0';
    if (tens < 0 || tens > 3 || line[5] < '0' || line[5] > '9') return std::nullopt;
    day = tens * 10 + (line[5] - '0');
    if (line[6] != ' ' || !Digits(line, 7, 2, hour) || !Digits(line, 10, 2, minute) || !Digits(line, 13, 2, second) ||
        !Valid(month, day, hour, minute, second))
        return std::nullopt;
    const std::time_t ref = static_cast<std::time_t>(reference);
    std::tm now{};
    if (localtime_r(&ref, &now) == nullptr) return std::nullopt;
    // Tries the year of `reference` first, then the one before. With a reference of 2 January
    // 2024, "Dec 31" in 2024 lies almost a year ahead, so the second round settles on 2023.
    for (int back = 0; back < 2; ++back) {
        // Filled afresh in each round, because mktime rewrites the fields it is given.
        std::tm parts{};
        parts.tm_year = now.tm_year - back;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        parts.tm_isdst = -1;
        const std::time_t t = std::mktime(&parts);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        // A line written after the file's time belongs to the previous year (allow a day of skew).
        if (t <= ref + 86400 || back == 1) {
            out.seconds = static_cast<int64_t>(t);
            break;
        }
    }
    SplitRest(line.substr(15), out);
    return out;
}

// Expects the lines oldest first: both the cut to the newest entries and the rising record numbers
// rest on that order.
std::vector<EventLogRecord> SyslogRecords(const std::vector<SyslogLine>& lines, uint32_t startRecord) {
    std::vector<const SyslogLine*> wanted;
    for (const SyslogLine& l : lines)
        if (l.seconds > startRecord && l.seconds <= UINT32_MAX) wanted.push_back(&l);
    // Drops from the front, so the newest entries are the ones kept.
    if (wanted.size() > kMaxSyslogEntries) wanted.erase(wanted.begin(), wanted.end() - kMaxSyslogEntries);
    std::vector<EventLogRecord> out;
    out.reserve(wanted.size());
    uint32_t previous = 0;
    for (const SyslogLine* l : wanted) {
        EventLogRecord r{};
        SetEventTime(r, l->seconds);
        r.EventID = 0;
        // The monitor takes the last entry's number as the position reached: never step back.
        previous = std::max(previous, static_cast<uint32_t>(l->seconds));
        // Times 100, 98, 103 get the numbers 100, 100, 103; the event time set above stays the
        // line's own.
        r.RecordNumber = previous;
        SetEventTexts(r, l->source, l->message);
        out.push_back(r);
    }
    return out;
}

std::vector<SyslogLine> ReadSyslogTail(const cfgio::Fs& fs, const std::string& path, uint32_t startRecord,
                                       bool& reachedStart) {
    // Set to true once enough older lines were seen or the list is full. It stays false when the
    // file ends first or cannot be read, which tells the caller that earlier lines may be in the
    // rotated file.
    reachedStart = false;
    std::vector<SyslogLine> newestFirst;
    const auto size = cfgio::FileSize(fs, path);
    const auto mtime = cfgio::ModifiedTime(fs, path);
    if (!size || !mtime) return {};
    constexpr size_t kPiece = 64 * 1024;
    // Lines of one look may be out of order by a little; read a minute beyond the start.
    constexpr int64_t kSlack = 60;
    constexpr int kOlderLinesToStop = 20;
    int olderInARow = 0;
    uint64_t pos = *size;
    std::string partial;  // the start of a line whose end was read already
    bool lastLine = true;
    size_t read = 0;
    while (pos > 0 && read < kSyslogReadLimit && newestFirst.size() < kMaxSyslogEntries) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, pos));
        pos -= n;
        const auto piece = cfgio::ReadRange(fs, path, pos, n);
        // A failed or short read ends the look, and the lines gathered so far are still returned.
        if (!piece || piece->size() != n) break;
        read += n;
        // `partial` stood directly behind this piece in the file, so joining them restores the
        // line that was cut between two reads.
        std::string buffer = *piece + partial;
        // Everything after the first newline is whole lines (the part before may continue further back).
        const size_t first = pos > 0 ? buffer.find('\n') : std::string::npos;
        // At the start of the file nothing can come before, so the whole buffer counts as complete
        // lines.
        const size_t begin = first == std::string::npos ? 0 : first + 1;
        if (pos > 0 && first == std::string::npos) {
            partial = std::move(buffer);  // one line longer than the piece
            continue;
        }
        // Keeps its newline: from "ne1\nline2\n" the part "ne1\n" is held back and completed by a
        // piece that ends in "li".
        partial = buffer.substr(0, begin);
        std::string_view whole = std::string_view(buffer).substr(begin);
        if (lastLine) {
            // A last line without its newline is still being written: it comes next time.
            const size_t end = whole.rfind('\n');
            whole = end == std::string_view::npos ? std::string_view() : whole.substr(0, end + 1);
            lastLine = false;
        }
        std::vector<std::string_view> lines = cfgio::Lines(whole);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const auto parsed = ParseSyslogLine(*it, *mtime);
            if (!parsed) continue;
            // With a start of 1000, a line at 930 counts as older (930 + 60 < 1000), while one at
            // 950 is still kept; SyslogRecords drops it later by the exact time.
            if (parsed->seconds + kSlack < static_cast<int64_t>(startRecord)) {
                // One line with a time of its own (a message that carried it) does not end the look.
                if (++olderInARow >= kOlderLinesToStop) {
                    reachedStart = true;
                    break;
                }
                continue;
            }
            // Only an unbroken run of older lines ends the look; lines that do not parse neither
            // add to the run nor break it.
            olderInARow = 0;
            newestFirst.push_back(*parsed);
            if (newestFirst.size() >= kMaxSyslogEntries) break;
        }
        if (reachedStart) break;
    }
    // A full list needs nothing from further back, so the rotated file is not opened.
    if (newestFirst.size() >= kMaxSyslogEntries) reachedStart = true;
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

namespace {

// The first of the two files that exists decides, even if it yields no records. False means that
// neither exists.
bool ReadApplicationLog(const cfgio::Fs& fs, uint32_t startRecord, std::vector<EventLogRecord>& out) {
    for (const char* name : {"/var/log/syslog", "/var/log/messages"}) {
        const std::string path = name;
        if (!cfgio::IsFile(fs, path)) continue;
        bool reachedStart = false;
        std::vector<SyslogLine> lines = ReadSyslogTail(fs, path, startRecord, reachedStart);
        if (!reachedStart && startRecord > 1 && cfgio::IsFile(fs, path + ".1")) {
            // The file was rotated since the last look: the lines between are in the previous one.
            bool ignored = false;
            std::vector<SyslogLine> older = ReadSyslogTail(fs, path + ".1", startRecord, ignored);
            // The rotated file's lines go first to keep the order oldest to newest that
            // SyslogRecords needs.
            older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
            lines = std::move(older);
        }
        out = SyslogRecords(lines, startRecord);
        return true;
    }
    return false;
}

}  // namespace

bool CollectApplicationLogFrom(const cfgio::Fs& fs, uint32_t startRecord, std::vector<EventLogRecord>& out) {
    static const cache::CachedSource<EventLogRecord> applicationLog;
    // The start goes into the text passed along, because the records depend on it as well as on
    // the files.
    return applicationLog.List(
        fs, "from " + std::to_string(startRecord), out,
        [&](std::vector<EventLogRecord>& records) { return ReadApplicationLog(fs, startRecord, records); });
}

}  // namespace cvncollector::inventory
