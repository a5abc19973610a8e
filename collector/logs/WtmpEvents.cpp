#include "collector/logs/WtmpEvents.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

namespace {

// Offsets in the glibc record: type, pid, line[32], id[4], user[32], host[256],
// exit, session, tv (two 32-bit words), address, reserved.
constexpr size_t kType = 0, kPid = 4, kLine = 8, kId = 40, kUser = 44, kHost = 76, kSeconds = 340;

std::string FixedText(const char* p, size_t width) {
    const void* nul = std::memchr(p, 0, width);
    return std::string(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : width);
}

template <class T>
T Load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

std::vector<UtmpEntry> ParseUtmp(std::string_view bytes) {
    std::vector<UtmpEntry> out;
    out.reserve(bytes.size() / kUtmpRecordSize);
    for (size_t at = 0; at + kUtmpRecordSize <= bytes.size(); at += kUtmpRecordSize) {
        const char* r = bytes.data() + at;
        UtmpEntry e;
        e.type = Load<int16_t>(r + kType);
        e.pid = Load<int32_t>(r + kPid);
        e.line = FixedText(r + kLine, 32);
        e.id = FixedText(r + kId, 4);
        e.user = FixedText(r + kUser, 32);
        e.host = FixedText(r + kHost, 256);
        e.seconds = Load<int32_t>(r + kSeconds);
        out.push_back(std::move(e));
    }
    return out;
}

void WtmpFolder::Add(const std::vector<UtmpEntry>& entries) {
    for (const UtmpEntry& e : entries) {
        if (e.type == kUtmpBootTime) {
            if (pendingRunLevel_) events_.push_back(*pendingRunLevel_);
            pendingRunLevel_.reset();
            events_.push_back({e.seconds, kEventStart, e.host});
        } else if (e.type == kUtmpRunLevel && e.user == "shutdown") {
            pendingRunLevel_.reset();
            events_.push_back({e.seconds, kEventShutdown, ""});
        } else if (e.type == kUtmpRunLevel && e.user == "runlevel") {
            // sysvinit: pid = previous level * 256 + new level, as characters.
            const char level = static_cast<char>(e.pid & 0xff);
            if (level == '0' || level == '6') pendingRunLevel_ = PowerEvent{e.seconds, kEventShutdown, ""};
        } else if (e.type == kUtmpUserProcess && !e.user.empty() && e.seconds > 0) {
            auto [it, inserted] = lastLogin_.emplace(e.user, e.seconds);
            if (!inserted && it->second < e.seconds) it->second = e.seconds;
        }
    }
}

std::vector<PowerEvent> PowerEvents(const std::vector<UtmpEntry>& entries) {
    WtmpFolder folder;
    folder.Add(entries);
    return folder.Events();
}

void SetEventTexts(EventLogRecord& record, std::string_view source, std::string_view message) {
    static_assert(kEventSourceWidth + kEventMessageWidth == sizeof record.reserved0);
    char* base = reinterpret_cast<char*>(record.reserved0);
    PutAnsi(base, kEventSourceWidth, ToAnsi(source));
    PutAnsi(base + kEventSourceWidth, kEventMessageWidth, ToAnsi(message));
}

void SetEventTime(EventLogRecord& record, int64_t seconds) {
    SetText(record.EventTime, LocalTime(seconds));
    SetText(record.EventDate, LocalDate(seconds));
}

std::vector<EventLogRecord> PowerEventRecords(const std::vector<PowerEvent>& events, uint32_t startRecord) {
    std::vector<EventLogRecord> out;
    uint64_t previous = 0;
    for (const PowerEvent& e : events) {
        uint64_t number = e.seconds > 0 ? static_cast<uint64_t>(e.seconds) : 0;
        if (number <= previous) number = previous + 1;
        if (number > UINT32_MAX) break;  // numbers are 32-bit: nothing later fits
        previous = number;
        if (number <= startRecord) continue;
        EventLogRecord r{};
        SetEventTime(r, e.seconds);
        r.EventID = e.eventId;
        r.RecordNumber = static_cast<uint32_t>(number);
        if (e.eventId == kEventStart)
            SetEventTexts(r, "EventLog",
                          e.detail.empty() ? "事件日志服务已启动。" : "事件日志服务已启动。(" + e.detail + ")");
        else SetEventTexts(r, "EventLog", "事件日志服务已停止。");
        out.push_back(r);
    }
    return out;
}

namespace {

class WtmpCache {
public:
    std::optional<WtmpFolder> Read(const cfgio::Fs& fs, std::string_view path) {
        const std::string full = fs.At(path);
        const auto st = cfgio::Stat(fs, path);  // noted: the readers of the folded content depend on it
        if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
        const uint64_t size = static_cast<uint64_t>(st->st_size);
        std::lock_guard lock(mutex_);
        Entry& e = entries_[full];
        const bool rewritten =
            size == e.size && (st->st_mtim.tv_sec != e.mtime.tv_sec || st->st_mtim.tv_nsec != e.mtime.tv_nsec);
        if (!e.valid || e.inode != st->st_ino || e.device != st->st_dev || size < e.offset || rewritten) {
            // New, replaced or rewritten in place: start over, from the bounded end of a large file.
            e = Entry{};
            e.valid = true;
            e.inode = st->st_ino;
            e.device = st->st_dev;
            if (size > kWtmpLimit) e.offset = (size - kWtmpLimit) / kUtmpRecordSize * kUtmpRecordSize;
        }
        e.size = size;
        e.mtime = st->st_mtim;
        while (e.offset + kUtmpRecordSize <= size) {
            const uint64_t whole = (size - e.offset) / kUtmpRecordSize * kUtmpRecordSize;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(whole, kPiece));
            const auto bytes = cfgio::ReadRange(fs, path, e.offset, length);
            if (!bytes || bytes->size() < kUtmpRecordSize) break;
            const std::vector<UtmpEntry> records = ParseUtmp(*bytes);
            e.folder.Add(records);
            e.offset += records.size() * kUtmpRecordSize;
        }
        return e.folder;
    }

private:
    static constexpr size_t kPiece = 4096 * kUtmpRecordSize;
    struct Entry {
        bool valid = false;
        ino_t inode = 0;
        dev_t device = 0;
        uint64_t offset = 0;  // of the first record not yet folded
        uint64_t size = 0;    // of the file when last seen, and its time
        struct timespec mtime {};
        WtmpFolder folder;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

WtmpCache& Cache() {
    static WtmpCache* cache = new WtmpCache;  // outlives every collecting thread
    return *cache;
}

}  // namespace

std::optional<WtmpFolder> ReadWtmp(const cfgio::Fs& fs, std::string_view path) { return Cache().Read(fs, path); }

bool CollectSystemLogFrom(const cfgio::Fs& fs, uint32_t startRecord, std::vector<EventLogRecord>& out) {
    static const cache::CachedSource<EventLogRecord> systemLog;
    return systemLog.List(fs, "from " + std::to_string(startRecord), out, [&](std::vector<EventLogRecord>& records) {
        const auto wtmp = ReadWtmp(fs, "/var/log/wtmp");
        if (!wtmp) return false;
        records = PowerEventRecords(wtmp->Events(), startRecord);
        return true;
    });
}

}  // namespace cvncollector::inventory
