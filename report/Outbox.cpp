#include "report/Outbox.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "contract/abi.h"
#include "report/PluginLog.h"
#include "report/ReportText.h"
#include "store/ThreadConnection.h"

// A weak reference: a host whose queue library lacks the keyed push still loads the plug-in.
#pragma weak MQPushMessagesKeyed

namespace hostres {
namespace {

constexpr int32_t kSubscribers = 1;
constexpr int32_t kEchoToDebug = 2;
constexpr int32_t kSubscribersTold = 4;  // set when a refused report was already handed to them
constexpr int kRelayBatch = 64;
// Entries up to this many bytes come with the rows; larger ones are read from their pages.
constexpr int kReadInline = 64 << 10;

// Does not own the outbox. Clear it before the outbox is destroyed.
std::atomic<Outbox*> g_activeOutbox{nullptr};

// Entries are texts back to back, each ending in a NUL unit (no text of the
// host's functions holds one).
void AppendPart(std::u16string& parts, std::u16string_view text) {
    // The texts "ab" and "c" become a, b, NUL, c, NUL: five units, ten bytes.
    parts.append(text);
    parts.push_back(u'\0');
}
// A null text becomes an empty part rather than a missing one, so the parts after it keep the
// positions Deliver reads them from.
std::u16string_view View(const char16_t* text) { return text == nullptr ? std::u16string_view() : text; }

// Entries up to this size are copied into one value; larger ones are written in place.
constexpr size_t kCopiedEntryBytes = 64 * 1024;

// The most texts an entry holds (an audit record's five); what follows them is not read.
constexpr size_t kMostParts = 5;
struct Parts {
    size_t count = 0;
    const char16_t* texts[kMostParts] = {};
    size_t lengths[kMostParts] = {};
};

// Where the next NUL unit is at or after `from` (`units` when none is):
// four units a time, since a report entry is millions of them.
size_t NextNul(const char16_t* data, size_t from, size_t units) {
    constexpr uint64_t kLow = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    size_t i = from;
    for (; i + 4 <= units; i += 4) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (((word - kLow) & ~word & kHigh) != 0) break;
    }
    for (; i < units; ++i)
        if (data[i] == u'\0') return i;
    return units;
}

Parts Split(const char16_t* data, size_t units) {
    Parts parts;
    for (size_t start = 0; parts.count < kMostParts;) {
        const size_t end = NextNul(data, start, units);
        if (end == units) break;
        parts.texts[parts.count] = data + start;
        parts.lengths[parts.count] = end - start;
        ++parts.count;
        start = end + 1;
    }
    return parts;
}

constexpr char kNewIdentifierSql[] = "lower(hex(randomblob(16)))";

// The outbox's identifier, made when the database has none.
std::string Identifier(HostResDB& db) {
    for (int attempt = 0;; ++attempt) {
        try {
            HostResQuery row = db.execQuery("SELECT Identifier FROM tlkHostResOutboxKey LIMIT 1;");
            if (!row.eof()) return row.getStringField(0);
        } catch (const HostResDBException&) {
            if (attempt > 0) throw;
        }
        if (attempt > 0) throw HostResDBException(1, "the outbox has no identifier", false);
        db.execDML(Outbox::kCreateKeySql);
        db.execDML((std::string("INSERT INTO tlkHostResOutboxKey (Identifier) SELECT ") + kNewIdentifierSql +
                    " WHERE NOT EXISTS (SELECT 1 FROM tlkHostResOutboxKey);")
                       .c_str());
    }
}

// After entries were removed: an empty outbox numbers its entries from 1 again,
// so its keys need a new identifier (in the same transaction as the removal).
void RenewIdentifierIfEmpty(HostResDB& db) {
    bool empty = false;
    HostResStatement& count = db.cachedStatement("SELECT count(*) FROM (SELECT 1 FROM tlkHostResOutbox LIMIT 1);");
    {
        HostResQuery any = count.execQuery();
        empty = any.getInt64Field(0) == 0;
    }
    count.reset();
    if (empty)
        db.execDML((std::string("UPDATE tlkHostResOutboxKey SET Identifier = ") + kNewIdentifierSql + ";").c_str());
}

// What the relay removes was handed to the host, which keeps it in the clear
// (the audit log, the spool). Zeroing the pages it frees as well would write
// every entry once more (a first inventory's report and audit records are tens
// of megabytes), so while the relay runs a removal zeroes only what it writes
// anyway; the connection's own setting is back after it.
class FastSecureDelete {
public:
    explicit FastSecureDelete(HostResDB& db) : db_(db) {
        {
            HostResQuery current = db_.execQuery("PRAGMA secure_delete;");
            if (!current.eof()) previous_ = current.getIntField(0);
        }
        db_.execDML("PRAGMA secure_delete=FAST;");
    }
    FastSecureDelete(const FastSecureDelete&) = delete;
    FastSecureDelete& operator=(const FastSecureDelete&) = delete;
    ~FastSecureDelete() {
        static constexpr const char* kRestore[] = {"PRAGMA secure_delete=OFF;", "PRAGMA secure_delete=ON;",
                                                   "PRAGMA secure_delete=FAST;"};
        try {
            db_.execDML(kRestore[previous_ >= 0 && previous_ <= 2 ? previous_ : 1]);
        } catch (const HostResDBException&) {
            // The connection is failing anyway; its next user finds that out.
        }
    }

private:
    HostResDB& db_;
    int previous_ = 1;
};

}  // namespace

struct Outbox::Entry {
    int64_t id;
    Kind kind;
    int32_t level;
    int32_t flags;
    // Not zeroed first: every unit is read from the row (a report entry is tens of megabytes).
    std::unique_ptr<char16_t[]> parts;
    size_t units = 0;
};

Outbox::KeyedPush Outbox::HostKeyedPush() noexcept { return &MQPushMessagesKeyed; }

Outbox::Outbox(Env& env, std::string dbPath, Bounds bounds, KeyedPush keyedPush)
    : env_(env), dbPath_(std::move(dbPath)), bounds_(bounds), keyedPush_(keyedPush) {}

void Outbox::EnsureTable() {
    HostResDB& db = ThreadConnection(dbPath_);
    db.execDML(kCreateSql);
    Identifier(db);
}

void Outbox::Add(Kind kind, int32_t level, int32_t flags, std::initializer_list<std::u16string_view> texts) {
    size_t units = 0;
    for (std::u16string_view text : texts) units += text.size() + 1;
    const size_t bytes = units * sizeof(char16_t);
    const auto deliverNow = [&] {
        std::u16string parts;
        for (std::u16string_view text : texts) AppendPart(parts, text);
        int32_t unusedFlags = flags;
        Deliver(kind, level, unusedFlags, parts.data(), parts.size());
    };
    if (bytes > kCopiedEntryBytes) {
        // A large report (a first inventory of thousands of packages) is
        // written into its row in place rather than copied whole twice more.
        const bool stored = AddInPlace(kind, level, flags, units, [&](const Put& put) {
            for (std::u16string_view text : texts) {
                put(text);
                put(std::u16string_view(u"", 1));
            }
        });
        if (!stored) deliverNow();
        return;
    }
    HostResDB* db = nullptr;
    try {
        db = &ThreadConnection(dbPath_);
        std::u16string parts;
        parts.reserve(units);
        for (std::u16string_view text : texts) AppendPart(parts, text);
        HostResStatement& insert =
            db->cachedStatement("INSERT INTO tlkHostResOutbox (Kind, Level, Flags, Parts) VALUES (?, ?, ?, ?);");
        insert.bind(1, static_cast<int>(kind));
        insert.bind(2, static_cast<int>(level));
        insert.bind(3, static_cast<int>(flags));
        insert.bind(4, reinterpret_cast<const unsigned char*>(parts.data()), static_cast<int>(bytes));
        insert.execDML();
        return;
    } catch (const HostResDBException&) {
        // Inside a transaction the change it belongs to fails with it and is
        // found again; outside one nothing else holds the entry.
        if (db != nullptr && db->inTransaction()) throw;
    }
    deliverNow();
}

bool Outbox::AddInPlace(Kind kind, int32_t level, int32_t flags, size_t units,
                        const std::function<void(const Put&)>& write) {
    const size_t bytes = units * sizeof(char16_t);
    HostResDB* db = nullptr;
    try {
        db = &ThreadConnection(dbPath_);
        HostResStatement& insert = db->cachedStatement(
            "INSERT INTO tlkHostResOutbox (Kind, Level, Flags, Parts) VALUES (?, ?, ?, zeroblob(?));");
        insert.bind(1, static_cast<int>(kind));
        insert.bind(2, static_cast<int>(level));
        insert.bind(3, static_cast<int>(flags));
        insert.bind(4, static_cast<int64_t>(bytes));
        insert.execDML();
        HostResBlobWriter blob(*db, "tlkHostResOutbox", "Parts", db->lastRowId());
        size_t offset = 0;
        write([&](std::u16string_view text) {
            const size_t length = text.size() * sizeof(char16_t);
            if (length > bytes - offset) throw HostResDBException(1, "an outbox entry outgrew its row", false);
            blob.write(static_cast<int>(offset), text.data(), static_cast<int>(length));
            offset += length;
        });
        if (offset != bytes) throw HostResDBException(1, "an outbox entry fell short of its row", false);
        return true;
    } catch (const HostResDBException&) {
        if (db != nullptr && db->inTransaction()) throw;
    }
    return false;
}

void Outbox::AddStreamedReport(const char16_t* messageType, size_t units, bool subscribers, bool echoToDebug,
                               const Produce& produce) {
    const std::u16string_view type = View(messageType);
    const std::u16string_view nul(u"", 1);
    const int32_t flags = (subscribers ? kSubscribers : 0) | (echoToDebug ? kEchoToDebug : 0);
    const bool stored = AddInPlace(kReport, 0, flags, type.size() + 1 + units + 1, [&](const Put& put) {
        put(type);
        put(nul);
        produce(put);
        put(nul);
    });
    if (stored) return;
    std::u16string text;
    text.reserve(units);
    produce([&](std::u16string_view piece) { text += piece; });
    AddReport(messageType, text, subscribers, echoToDebug);
}

size_t Outbox::CarryFrom(const std::string& damagedPath) {
    struct Entry {
        int32_t kind, level, flags;
        std::string parts;
    };
    std::vector<Entry> entries;
    int64_t bytes = 0;
    try {
        HostResDB damaged;
        damaged.openReadOnly(damagedPath.c_str());
        HostResQuery rows = damaged.execQuery("SELECT Kind, Level, Flags, Parts FROM tlkHostResOutbox ORDER BY ID;");
        for (; !rows.eof() && static_cast<int64_t>(entries.size()) < bounds_.entries && bytes < bounds_.bytes;
             rows.nextRow()) {
            int length = 0;
            const unsigned char* parts = rows.getBlobField(3, length);
            if (parts == nullptr || length <= 0) continue;
            entries.push_back({rows.getIntField(0), rows.getIntField(1), rows.getIntField(2),
                               std::string(reinterpret_cast<const char*>(parts), static_cast<size_t>(length))});
            bytes += length;
        }
    } catch (const HostResDBException&) {
        // What was read before the damage is carried; the rest is lost with the file's pages.
    }
    if (entries.empty()) return 0;
    HostResDB& db = ThreadConnection(dbPath_);
    db.execDML("BEGIN TRANSACTION;");
    try {
        HostResStatement& insert =
            db.cachedStatement("INSERT INTO tlkHostResOutbox (Kind, Level, Flags, Parts) VALUES (?, ?, ?, ?);");
        for (const Entry& entry : entries) {
            insert.bind(1, static_cast<int>(entry.kind));
            insert.bind(2, static_cast<int>(entry.level));
            insert.bind(3, static_cast<int>(entry.flags));
            insert.bind(4, reinterpret_cast<const unsigned char*>(entry.parts.data()),
                        static_cast<int>(entry.parts.size()));
            insert.execDML();
            insert.reset();
        }
        db.execDML("COMMIT TRANSACTION;");
    } catch (const HostResDBException&) {
        db.execDML("ROLLBACK TRANSACTION;");
        throw;
    }
    return entries.size();
}

void Outbox::AddReport(const char16_t* messageType, std::u16string_view text, bool subscribers, bool echoToDebug) {
    // Deliver reads the message type as part 0 and the text as part 1, so this order is fixed for
    // stored rows too.
    Add(kReport, 0, (subscribers ? kSubscribers : 0) | (echoToDebug ? kEchoToDebug : 0), {View(messageType), text});
}

void Outbox::AddAudit(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                      const char16_t* result, const char16_t* mark) {
    Add(kAudit, level, 0, {View(category), View(objectText), View(message), View(result), View(mark)});
}

// Packs one into the low 16 bits and zero into the high 16: 2 and 3 give 196610, which Deliver
// splits into 2 and 3 again. So one must lie in 0 to 65535, and zero must fit a signed 16-bit
// number.
void Outbox::AddAudit3x1(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text,
                         int32_t one, const char16_t* oldTime, int32_t zero) {
    // The two numbers of this record are fixed by its callers; they travel in the flags.
    Add(kAudit3x1, level, (one & 0xffff) | (zero << 16), {View(category), View(mark), View(text), View(oldTime)});
}

int32_t Outbox::Deliver(Kind kind, int32_t level, int32_t& flags, const char16_t* data, size_t units) {
    const Parts parts = Split(data, units);
    switch (kind) {
        case kReport: {
            if (parts.count < 2) return 0;  // unreadable entry: nothing to hand on
            const char16_t* text = parts.texts[1];
            if ((flags & kSubscribers) && !(flags & kSubscribersTold)) {
                NotifyChangedFuncs(text);
                flags |= kSubscribersTold;
            }
            const int32_t result =
                MQPushMessage(parts.texts[0], text, static_cast<uint32_t>(parts.lengths[1] * sizeof(char16_t)));
            if (result == 0 && (flags & kEchoToDebug)) env_.debug.WriteW(text);
            return result;
        }
        case kAudit:
            if (parts.count < 5) return 0;
            return CorvaneWriteLogW(level, parts.texts[0], parts.texts[1], parts.texts[2], parts.texts[3],
                                    parts.texts[4]);
        case kAudit3x1:
            if (parts.count < 4) return 0;
            return CorvaneWrite3x1LogW(level, parts.texts[0], parts.texts[1], parts.texts[2], flags & 0xffff,
                                       parts.texts[3], flags >> 16);
    }
    return 0;
}

int32_t Outbox::DeliverKeyed(Entry* first, Entry* last, const std::string& identifier) {
    std::vector<MQKeyedMessage> messages;
    std::vector<std::string> keys;
    std::vector<const Entry*> echoed;
    keys.reserve(static_cast<size_t>(last - first));
    for (Entry* entry = first; entry != last; ++entry) {
        const Parts parts = Split(entry->parts.get(), entry->units);
        if (parts.count < 2) continue;  // unreadable entry: nothing to hand on
        if ((entry->flags & kSubscribers) && !(entry->flags & kSubscribersTold)) {
            NotifyChangedFuncs(parts.texts[1]);
            entry->flags |= kSubscribersTold;
        }
        keys.push_back(identifier + "-" + std::to_string(entry->id));
        messages.push_back({parts.texts[0], parts.texts[1], static_cast<uint32_t>(parts.lengths[1] * sizeof(char16_t)),
                            keys.back().c_str()});
        if (entry->flags & kEchoToDebug) echoed.push_back(entry);
    }
    if (messages.empty()) return 0;
    const int32_t result = keyedPush_(messages.data(), static_cast<uint32_t>(messages.size()));
    if (result != 0) return result;
    for (const Entry* entry : echoed) env_.debug.WriteW(Split(entry->parts.get(), entry->units).texts[1]);
    return 0;
}

bool Outbox::Relay() {
    std::lock_guard<std::mutex> relay(relayMutex_);
    try {
        HostResDB& db = ThreadConnection(dbPath_);
        const FastSecureDelete fastRemoval(db);
        const std::string identifier = keyedPush_ != nullptr ? Identifier(db) : std::string();
        // A large entry (a first inventory's report) is read from its pages
        // into its own string, not first into a copy of SQLite's.
        HostResStatement& select = db.cachedStatement(
            "SELECT ID, Kind, Level, Flags, length(Parts), CASE WHEN typeof(Parts) <> 'blob' OR length(Parts) <= ? "
            "THEN Parts END FROM tlkHostResOutbox WHERE ID > ? ORDER BY ID LIMIT ?;");
        // The entries taken are removed a batch at a time (one commit per batch,
        // not one per entry); a crash in between hands that batch on again.
        HostResStatement& remove = db.cachedStatement("DELETE FROM tlkHostResOutbox WHERE ID <= ?;");
        const auto removeTaken = [&](int64_t taken) {
            if (taken == 0) return;
            const bool own = !db.inTransaction();
            if (own) db.execDML("BEGIN IMMEDIATE TRANSACTION;");
            try {
                remove.bind(1, taken);
                remove.execDML();
                if (keyedPush_ != nullptr) RenewIdentifierIfEmpty(db);
                if (own) db.execDML("COMMIT TRANSACTION;");
            } catch (const HostResDBException&) {
                if (own) db.execDML("ROLLBACK TRANSACTION;");
                throw;
            }
        };
        HostResStatement& mark = db.cachedStatement("UPDATE tlkHostResOutbox SET Flags = ? WHERE ID = ?;");
        int64_t after = 0;
        for (;;) {
            std::vector<Entry> batch;
            select.bind(1, kReadInline);
            select.bind(2, after);
            select.bind(3, kRelayBatch);
            {
                HostResQuery rows = select.execQuery();
                for (; !rows.eof(); rows.nextRow()) {
                    Entry entry{rows.getInt64Field(0),
                                static_cast<Kind>(rows.getIntField(1)),
                                rows.getIntField(2),
                                rows.getIntField(3),
                                nullptr,
                                0};
                    if (rows.fieldIsNull(5) && !rows.fieldIsNull(4)) {
                        const int bytes = rows.getIntField(4);
                        entry.units = static_cast<size_t>(bytes) / sizeof(char16_t);
                        entry.parts.reset(new char16_t[entry.units]);
                        db.readBlob("tlkHostResOutbox", "Parts", entry.id, entry.parts.get(),
                                    static_cast<int>(entry.units * sizeof(char16_t)));
                    } else {
                        int bytes = 0;
                        const unsigned char* blob = rows.getBlobField(5, bytes);
                        entry.units = static_cast<size_t>(bytes) / sizeof(char16_t);
                        entry.parts.reset(new char16_t[entry.units]);
                        if (bytes > 0) std::memcpy(entry.parts.get(), blob, entry.units * sizeof(char16_t));
                    }
                    batch.push_back(std::move(entry));
                }
            }
            select.reset();
            if (batch.empty()) break;
            int64_t taken = 0;
            // The entries whose flags changed in a refused hand-off: [refusedFrom, refusedTo).
            size_t refusedFrom = batch.size(), refusedTo = batch.size();
            std::vector<int32_t> before;
            for (const Entry& entry : batch) before.push_back(entry.flags);
            for (size_t i = 0; i < batch.size();) {
                size_t end = i + 1;
                int32_t result = 0;
                if (keyedPush_ != nullptr && batch[i].kind == kReport) {
                    // The reports up to the next audit record go in one push (one sync in the library).
                    while (end < batch.size() && batch[end].kind == kReport) ++end;
                    result = DeliverKeyed(batch.data() + i, batch.data() + end, identifier);
                } else {
                    Entry& entry = batch[i];
                    result = Deliver(entry.kind, entry.level, entry.flags, entry.parts.get(), entry.units);
                }
                if (result != 0) {
                    refusedFrom = i;
                    refusedTo = end;
                    break;
                }
                taken = batch[end - 1].id;
                i = end;
            }
            removeTaken(taken);
            if (refusedFrom < batch.size()) {
                for (size_t i = refusedFrom; i < refusedTo; ++i) {
                    if (batch[i].flags == before[i]) continue;
                    mark.bind(1, static_cast<int>(batch[i].flags));
                    mark.bind(2, batch[i].id);
                    mark.execDML();
                }
                {
                    std::lock_guard<std::mutex> state(stateMutex_);
                    refused_ = true;
                    failing_ = false;
                }
                EnforceBounds();
                return false;
            }
            after = batch.back().id;
        }
        std::lock_guard<std::mutex> state(stateMutex_);
        refused_ = false;
        failing_ = false;
        return true;
    } catch (const HostResDBException& e) {
        LogOnce("outbox relay failed: ", e.errorMessage());
    } catch (...) {
        LogOnce("outbox relay failed", "");
    }
    return false;
}

bool Outbox::Refused() const {
    std::lock_guard<std::mutex> state(stateMutex_);
    return refused_;
}

// Writes one line per run of failures: ten failing passes in a row log once, and a pass that
// completes or meets a refusal rearms it. The line is written after the lock is released.
void Outbox::LogOnce(const char* what, const char* detail) {
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        if (failing_) return;
        failing_ = true;
    }
    LogErrorLine(std::string(what) + detail);
}

// Called after a refusal only: the outbox grows only while the host refuses.
void Outbox::EnforceBounds() {
    HostResDB& db = ThreadConnection(dbPath_);
    int64_t entries = 0;
    int64_t bytes = 0;
    {
        HostResQuery totals = db.execQuery("SELECT count(*), total(length(Parts)) FROM tlkHostResOutbox;");
        entries = totals.getInt64Field(0);
        bytes = static_cast<int64_t>(totals.getFloatField(1));
    }
    if (entries <= bounds_.entries && bytes <= bounds_.bytes) return;
    int64_t dropped = 0;
    int64_t lastDropped = 0;
    {
        HostResQuery oldest = db.execQuery("SELECT ID, length(Parts) FROM tlkHostResOutbox ORDER BY ID;");
        for (; !oldest.eof() && (entries > bounds_.entries || bytes > bounds_.bytes); oldest.nextRow()) {
            lastDropped = oldest.getInt64Field(0);
            bytes -= oldest.getInt64Field(1);
            --entries;
            ++dropped;
        }
    }
    HostResStatement drop = db.compileStatement("DELETE FROM tlkHostResOutbox WHERE ID <= ?;");
    drop.bind(1, lastDropped);
    const bool own = !db.inTransaction();
    if (own) db.execDML("BEGIN IMMEDIATE TRANSACTION;");
    try {
        drop.execDML();
        if (keyedPush_ != nullptr) RenewIdentifierIfEmpty(db);
        if (own) db.execDML("COMMIT TRANSACTION;");
    } catch (const HostResDBException&) {
        if (own) db.execDML("ROLLBACK TRANSACTION;");
        throw;
    }
    LogErrorLine("outbox over its bound (" + std::to_string(bounds_.entries) + " entries or " +
                 std::to_string(bounds_.bytes) + " bytes) while the host refuses: dropped the " +
                 std::to_string(dropped) + " oldest entries, up to entry " + std::to_string(lastDropped));
}

// Release here and acquire in ActiveOutbox make sure a thread that sees the pointer also sees the
// finished object. The store does not wait for threads still using the previous outbox.
void SetActiveOutbox(Outbox* outbox) noexcept { g_activeOutbox.store(outbox, std::memory_order_release); }
Outbox* ActiveOutbox() noexcept { return g_activeOutbox.load(std::memory_order_acquire); }

void WriteAudit(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                const char16_t* result, const char16_t* mark) {
    if (Outbox* outbox = ActiveOutbox()) {
        outbox->AddAudit(level, category, objectText, message, result, mark);
        return;
    }
    CorvaneWriteLogW(level, category, objectText, message, result, mark);
}

void WriteAudit3x1(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text, int32_t one,
                   const char16_t* oldTime, int32_t zero) {
    // With an outbox set, the caller does not learn whether the host takes the record; a refusal
    // shows up in Relay.
    if (Outbox* outbox = ActiveOutbox()) {
        outbox->AddAudit3x1(level, category, mark, text, one, oldTime, zero);
        return;
    }
    CorvaneWrite3x1LogW(level, category, mark, text, one, oldTime, zero);
}

}  // namespace hostres
