// The monitor skeleton, written once: load the stored snapshot, collect the
// current records, find additions, updates and deletions, notify the listener,
// write the differences. A member describes itself with a `MonitorSpec` and
// overrides a step only where it departs from the skeleton.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "monitors/IHostResMonitor.h"
#include "platform/Env.h"
#include "platform/abi.h"
#include "store/HostResDB.h"
#include "store/ThreadConnection.h"

namespace hostres {

// How a record field is held in the record and in its column.
enum class FieldKind {
    Text,       // fixed-width 8-bit text, compared and stored within its width
    Int32,      // signed 32-bit, stored as an integer
    UInt32,     // unsigned 32-bit, stored as an integer
    Int64,      // signed 64-bit, stored as an integer
    Int32Text,  // signed 32-bit stored as decimal text; a stored non-number reads 0
};

// One field, described once for the diff, the table binding and the restore.
struct FieldDesc {
    const char* column;
    size_t offset;
    size_t width;
    FieldKind kind;
};

#define HOSTRES_TEXT(Record, field, column) \
    ::hostres::FieldDesc { column, offsetof(Record, field), sizeof(Record::field), ::hostres::FieldKind::Text }
#define HOSTRES_INT(Record, field, column, kind) \
    ::hostres::FieldDesc { column, offsetof(Record, field), sizeof(Record::field), ::hostres::FieldKind::kind }

using FieldList = std::vector<FieldDesc>;

// A write statement and the fields bound to its parameters 1, 2, ...
struct StatementSpec {
    const char* sql = nullptr;  // null: the member has no such write
    FieldList params;
};

enum class EmptyLists { Deliver, Skip };
enum class WriteMode {
    Transaction,   // one transaction per list; a failure leaves none of the list
    EachStatement  // each statement stands alone; a failure ends the list there
};

// Everything a list member states about itself.
struct MonitorSpec {
    const char* className;   // qualifies operation names in the log
    const char* sourceFile;  // names the member in debugger lines
    const char* existsSql;
    const char* createSql;
    const char* selectSql;
    // An index on the key column, so that an update or delete by key does not
    // read the whole table (null: the member writes no statement by key).
    const char* keyIndexSql = nullptr;
    FieldList key;
    FieldList compared;
    FieldList restored;
    StatementSpec insert;
    StatementSpec update;
    StatementSpec remove;
    int period = 0;  // 0: scans on every call
    bool findsDeletions = true;
    EmptyLists emptyLists = EmptyLists::Skip;
    WriteMode writeMode = WriteMode::Transaction;
};

// Field access over raw record bytes; texts never read past their width.
std::string_view FieldView(const void* record, const FieldDesc& field);
int64_t FieldInt(const void* record, const FieldDesc& field);
void SetFieldInt(void* record, const FieldDesc& field, int64_t value);
bool FieldsEqual(const void* a, const void* b, const FieldDesc& field);
std::string RecordKey(const void* record, const FieldList& key);
// Copies one stored column value into its field (cut to the width).
void RestoreField(void* record, const FieldDesc& field, const char* value);
// Binds the listed fields of a record to parameters 1, 2, ...
void BindFields(HostResStatement& statement, const void* record, const FieldList& fields);

// The error logging of every monitor: log4cxx record and debugger line.
void LogDbError(Env& env, const char* sourceFile, const std::string& operation, const HostResDBException& e);
void LogOtherError(Env& env, const char* sourceFile, const std::string& operation, bool withLogRecord);

// The code of the last database error logged on this thread (0: none since
// the last reset); the manager tells a damaged file from a locked one by it.
int LastDbErrorCode() noexcept;
void ResetLastDbErrorCode() noexcept;
// While set on this thread, errors are not logged (a retry that keeps
// failing the same way logs once, not at every pass); codes are still kept.
void SetErrorsQuiet(bool quiet) noexcept;

// Thrown out of a list's transaction once its failure has been logged (or
// when the plug-in stops): the transaction is rolled back and nothing of the
// list, neither rows nor report nor audit records, is kept.
struct ListAbandoned {};

// Runs `statement` for each record (compiled once per connection, bound again
// per record) on the thread's kept connection. Alone it is one transaction;
// inside a list's transaction it joins that one. A failing statement is
// logged; under WriteMode::Transaction it then abandons the whole list, under
// WriteMode::EachStatement it ends the list there, the rows before it stay
// and `incomplete` is set. Returns 0 on error, else the changed-row count of
// the last statement.
int WriteRecords(Env& env, const std::string& dbPath, const MonitorSpec& spec, const char* operation,
                 const StatementSpec& statement, const void* const* records, size_t count,
                 bool* incomplete = nullptr);

// One list's delivery as one transaction on the thread's kept connection:
// `body` notifies the listener (whose report and audit records go to the
// outbox on this same connection) and writes the rows, and they commit
// together. False when the list was rolled back (logged under `operation`
// unless already logged).
template <class Body>
bool InListTransaction(Env& env, const std::string& dbPath, const char* sourceFile, const std::string& operation,
                       Body body) {
    HostResDB* db = nullptr;
    try {
        db = &ThreadConnection(dbPath);
        db->execDML("BEGIN TRANSACTION;");
        body();
        db->execDML("COMMIT TRANSACTION;");
        return true;
    } catch (const ListAbandoned&) {
    } catch (const HostResDBException& e) {
        LogDbError(env, sourceFile, operation, e);
    } catch (...) {
        LogOtherError(env, sourceFile, operation, false);
    }
    if (db != nullptr && db->inTransaction()) {
        try {
            db->execDML("ROLLBACK TRANSACTION;");
        } catch (...) {
            // The connection rolls back by itself when it cannot here.
        }
    }
    return false;
}

// Creates the key index when the member has one and the table lacks it.
inline void EnsureKeyIndex(HostResDB& db, const MonitorSpec& spec) {
    if (spec.keyIndexSql != nullptr) db.execDML(spec.keyIndexSql);
}

// Runs the existence query (telling `onChecked` whether the table was
// there) and creates the table when it was not; true when there are stored
// rows to load. The key index is made either way.
template <class OnChecked>
bool OpenOrCreateTable(HostResDB& db, const MonitorSpec& spec, OnChecked onChecked) {
    HostResQuery exists;
    exists = db.execQuery(spec.existsSql);
    const bool present = !exists.eof();
    exists.finalize();
    onChecked(present);
    if (!present) db.execDML(spec.createSql);
    EnsureKeyIndex(db, spec);
    return present;
}

// Runs `body`; a database error or any other exception is logged the way
// every monitor logs it and gives 0. `recordOther`: whether another exception
// also gets a log record (the loads write one, the writes do not).
template <class Body>
int GuardedDbOperation(Env& env, const char* sourceFile, const std::string& operation, bool recordOther,
                       Body body) {
    try {
        return body();
    } catch (const HostResDBException& e) {
        LogDbError(env, sourceFile, operation, e);
    } catch (...) {
        LogOtherError(env, sourceFile, operation, recordOther);
    }
    return 0;
}

// Hash of a record's key fields and their equality, within the fields' widths.
size_t KeyHash(const void* record, const FieldList& key);
bool KeysEqual(const void* a, const void* b, const FieldList& key);

// The snapshot cache: records in order, indexed by key so that "the first
// entry with this key" costs O(1) instead of a pass over the cache. The index
// is flat (open addressing over positions, entries of one key chained in cache
// order), so a lookup touches few cache lines even with 100,000 records.
template <class Record>
class SnapshotCache {
public:
    static constexpr size_t kNone = SIZE_MAX;

    explicit SnapshotCache(const FieldList& key) : key_(key) {}

    const std::vector<Record>& records() const { return records_; }
    std::vector<Record>& records() { return records_; }
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

    void Clear() {
        records_.clear();
        next_.clear();
        slots_.clear();
    }
    void Append(const Record& record) {
        records_.push_back(record);
        next_.push_back(kEnd);
        if ((records_.size() + 1) * 2 > slots_.size()) {
            Reindex();
            return;
        }
        Link(records_.size() - 1);
    }
    // Position of the first entry with the probe's key, or kNone.
    size_t First(const Record& probe) const {
        if (slots_.empty()) return kNone;
        const size_t mask = slots_.size() - 1;
        for (size_t slot = KeyHash(&probe, key_) & mask;; slot = (slot + 1) & mask) {
            const uint32_t entry = slots_[slot];
            if (entry == kEmpty) return kNone;
            if (KeysEqual(&records_[entry - 1], &probe, key_)) return entry - 1;
        }
    }
    // Position of the next entry with the same key, in cache order, or kNone.
    size_t Next(size_t position) const { return next_[position] == kEnd ? kNone : next_[position]; }
    bool Contains(const Record& probe) const { return First(probe) != kNone; }

    // Removes every entry whose key `keep` rejects, appending it to `removed`.
    template <class Keep>
    void RemoveIf(Keep keep, std::vector<Record>& removed) {
        std::vector<Record> kept;
        kept.reserve(records_.size());
        for (Record& r : records_) {
            if (keep(r)) kept.push_back(r);
            else removed.push_back(r);
        }
        records_ = std::move(kept);
        Reindex();
    }
    void Reindex() {
        size_t capacity = 16;
        while (capacity < (records_.size() + 1) * 4) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        next_.assign(records_.size(), kEnd);
        for (size_t i = 0; i < records_.size(); ++i) Link(i);
    }

private:
    static constexpr uint32_t kEmpty = 0;  // slots hold position + 1
    static constexpr uint32_t kEnd = UINT32_MAX;

    // Enters the record at `position` (the last of its key so far) into the index.
    void Link(size_t position) {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = KeyHash(&records_[position], key_) & mask;; slot = (slot + 1) & mask) {
            const uint32_t entry = slots_[slot];
            if (entry == kEmpty) {
                slots_[slot] = static_cast<uint32_t>(position + 1);
                return;
            }
            if (KeysEqual(&records_[entry - 1], &records_[position], key_)) {
                size_t last = entry - 1;
                while (next_[last] != kEnd) last = next_[last];
                next_[last] = static_cast<uint32_t>(position);
                return;
            }
        }
    }

    const FieldList& key_;
    std::vector<Record> records_;
    std::vector<uint32_t> next_;
    std::vector<uint32_t> slots_;
};

// The four lists of one scan.
template <class Record>
struct ScanLists {
    std::vector<Record> current, added, updated, deleted;
};

// Private state of a monitor: database path, listeners and snapshot cache.
template <class Record, class Listener>
struct MonitorState {
    MonitorState(const char* path, const FieldList& key) : dbPath(path ? path : ""), cache(key) {}
    std::string dbPath;
    std::vector<Listener*> listeners;
    SnapshotCache<Record> cache;
    // Set when a list could not be written whole: the cache ran ahead of the
    // table, so it is loaded from the table again before the next scan and
    // what was not stored is found (and reported) again.
    bool cacheStale = false;
};

// The period counter: true on the 1st, (N+1)th, (2N+1)th ... call.
inline bool PeriodDue(int32_t& counter, int period) {
    if (period <= 0) return true;
    counter = (counter % period) + 1;
    return counter == 1;
}

// Base of every list monitor. `Record` is the collector's record, `Interface`
// the per-type monitor interface.
template <class Record, class Interface>
class ListMonitor : public Interface {
public:
    using Listener = typename Interface::ListenerType;
    using Lists = ScanLists<Record>;

    ListMonitor(const char* dbPath, Env& env, const MonitorSpec& spec, int32_t (*getter)(ResourceList**))
        : env_(env), spec_(spec), getter_(getter), state_(dbPath, spec.key) {}

    int InitHostResDBTable() override {
        return Guarded("InitHostResDBTable", true, [&] {
            HostResDB& db = ThreadConnection(state_.dbPath);
            state_.cache.Clear();
            state_.cacheStale = false;
            if (OpenOrCreateTable(db, spec_, [&](bool present) { TableChecked(present); })) LoadCache(db);
            return 1;
        });
    }

    void CheckHostResChanged() override {
        if (!PeriodDue(counter_, spec_.period)) return;
        if (!CacheCurrent()) return;
        Lists lists;
        if (!Collect(lists.current)) return;
        FindChanges(lists);
        Deliver(lists);
    }

    void RegisterNotify(Listener* listener) override {
        if (std::find(state_.listeners.begin(), state_.listeners.end(), listener) == state_.listeners.end())
            state_.listeners.push_back(listener);
    }
    void UnregisterNotify(Listener* listener) override {
        auto it = std::find(state_.listeners.begin(), state_.listeners.end(), listener);
        if (it != state_.listeners.end()) state_.listeners.erase(it);
    }

    int AddInfoToDB(const std::vector<Record>& records) { return Write("AddInfoToDB", spec_.insert, records); }
    int UpdateInfoToDB(const std::vector<Record>& records) { return Write("UpdateInfoToDB", spec_.update, records); }
    int DelInfoFromDB(const std::vector<Record>& records) { return Write("DelInfoFromDB", spec_.remove, records); }

    // For tests and members: the snapshot cache as it stands.
    const std::vector<Record>& Cache() const { return state_.cache.records(); }

protected:
    // Loads every stored row into the cache, each a zeroed record with its
    // restored columns.
    void LoadCache(HostResDB& db) {
        HostResQuery rows;
        rows = db.execQuery(spec_.selectSql);
        for (; !rows.eof(); rows.nextRow()) {
            Record r;
            std::memset(&r, 0, sizeof r);
            RestoreRow(rows, r);
            state_.cache.Append(r);
        }
    }

    // Reloads a stale cache from the table; false when that failed (the scan
    // is then skipped and the reload tried at the next one).
    bool CacheCurrent() {
        if (!state_.cacheStale) return true;
        return Guarded("InitHostResDBTable", true, [&] {
                   state_.cache.Clear();
                   LoadCache(ThreadConnection(state_.dbPath));
                   state_.cacheStale = false;
                   return 1;
               }) != 0;
    }

    // One list in one transaction (see InListTransaction); a list that could
    // not be kept whole makes the cache stale.
    template <class Body>
    void InTransaction(const char* operationName, Body body) {
        listIncomplete_ = false;
        if (!InListTransaction(env_, state_.dbPath, spec_.sourceFile, Op(operationName), body) || listIncomplete_)
            state_.cacheStale = true;
    }

    template <class Body>
    int Guarded(const char* name, bool recordOther, Body body) {
        return GuardedDbOperation(env_, spec_.sourceFile, Op(name), recordOther, body);
    }

    // Told, before the cache loads, whether the table existed or was created now.
    virtual void TableChecked(bool /*present*/) {}

    // Copies the restored columns of one stored row into a zeroed record.
    virtual void RestoreRow(HostResQuery& row, Record& r) {
        for (const FieldDesc& f : spec_.restored) RestoreField(&r, f, row.fieldValue(f.column));
    }

    // Appends a copy of every collected record; false when the collect failed.
    virtual bool Collect(std::vector<Record>& current) { return CollectList(getter_, current); }

    bool CollectList(int32_t (*getter)(ResourceList**), std::vector<Record>& current) {
        ResourceList* list = nullptr;
        const int32_t result = getter(&list);
        const bool ok = result == 0 && list != nullptr;
        if (ok) {
            const int64_t count = list->count > 0 && list->items != nullptr ? list->count : 0;
            current.reserve(static_cast<size_t>(count));
            for (int64_t i = 0; i < count; ++i) {
                if (list->items[i] == nullptr) continue;
                Record r;
                std::memcpy(&r, list->items[i], sizeof r);
                current.push_back(r);
            }
        }
        CvnDestroyResourceList(list);
        return ok;
    }

    // True when a compared field of the cached entry differs from the current record.
    virtual bool Differs(const Record& cached, const Record& current) const {
        for (const FieldDesc& f : spec_.compared)
            if (!FieldsEqual(&cached, &current, f)) return true;
        return false;
    }
    // Brings a cached entry up to date with the current record.
    virtual void CopyCompared(Record& cached, const Record& current) const {
        for (const FieldDesc& f : spec_.compared)
            std::memcpy(reinterpret_cast<char*>(&cached) + f.offset,
                        reinterpret_cast<const char*>(&current) + f.offset, f.width);
    }

    // Additions, updates and (where the member finds them) deletions; the cache
    // changes here, before anything is written.
    virtual void FindChanges(Lists& lists) {
        SnapshotCache<Record>& cache = state_.cache;
        for (const Record& r : lists.current) {
            size_t position = cache.First(r);
            if (position == SnapshotCache<Record>::kNone) {
                cache.Append(r);
                lists.added.push_back(r);
                continue;
            }
            for (; position != SnapshotCache<Record>::kNone; position = cache.Next(position)) {
                Record& cached = cache.records()[position];
                if (Differs(cached, r)) {
                    CopyCompared(cached, r);
                    lists.updated.push_back(r);
                    break;
                }
            }
        }
        if (spec_.findsDeletions) FindDeletions(lists);
    }

    void FindDeletions(Lists& lists) {
        std::unordered_set<std::string> present;
        present.reserve(lists.current.size());
        for (const Record& r : lists.current) present.insert(RecordKey(&r, spec_.key));
        state_.cache.RemoveIf([&](const Record& c) { return present.count(RecordKey(&c, spec_.key)) != 0; },
                              lists.deleted);
    }

    // Notify, then write, list by list: added, deleted, updated.
    virtual void Deliver(Lists& lists) {
        DeliverList(0, lists.added, "AddInfoToDB", [&] { AddInfoToDB(lists.added); });
        if (spec_.findsDeletions)
            DeliverList(1, lists.deleted, "DelInfoFromDB", [&] { DelInfoFromDB(lists.deleted); });
        DeliverList(2, lists.updated, "UpdateInfoToDB", [&] { UpdateInfoToDB(lists.updated); });
    }

    // The notification and the write of one list, in one transaction.
    template <class WriteFn>
    void DeliverList(uint32_t action, const std::vector<Record>& list, const char* writeName, WriteFn write) {
        if (list.empty() && spec_.emptyLists == EmptyLists::Skip) return;
        InTransaction(writeName, [&] {
            Notify(action, list);
            write();
        });
    }

    void Notify(uint32_t action, const std::vector<Record>& list) {
        if (!state_.listeners.empty()) state_.listeners.front()->OnHostResChanged(action, list);
    }

    int Write(const char* name, const StatementSpec& statement, const std::vector<Record>& records) {
        if (statement.sql == nullptr) return 0;
        std::vector<const void*> pointers;
        pointers.reserve(records.size());
        for (const Record& r : records) pointers.push_back(&r);
        return WriteRecords(env_, state_.dbPath, spec_, Op(name).c_str(), statement, pointers.data(), pointers.size(),
                            &listIncomplete_);
    }

    std::string Op(const char* name) const { return std::string(spec_.className) + "::" + name; }

    Env& env_;
    const MonitorSpec& spec_;
    int32_t (*getter_)(ResourceList**);
    MonitorState<Record, Listener> state_;
    int32_t counter_ = 0;
    bool listIncomplete_ = false;  // a write of the current list ended early
};

}  // namespace hostres
