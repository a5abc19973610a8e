// The monitor skeleton, written once: load the stored snapshot, collect the
// current records, find additions, updates and deletions, notify the listener,
// write the differences. A member describes itself with a `MonitorSpec` and
// overrides a step only where it departs from the skeleton.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "contract/abi.h"
#include "monitors/FieldAccess.h"
#include "monitors/IHostResMonitor.h"
#include "monitors/SnapshotCache.h"
#include "platform/Env.h"
#include "platform/HostLink.h"
#include "platform/RecordList.h"
#include "store/HostResDB.h"
#include "store/ThreadConnection.h"

namespace hostres {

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
                 const StatementSpec& statement, const void* const* records, size_t count, bool* incomplete = nullptr);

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

// Runs the existence query.
inline bool TableExists(HostResDB& db, const MonitorSpec& spec) {
    HostResQuery exists;
    exists = db.execQuery(spec.existsSql);
    const bool present = !exists.eof();
    exists.finalize();
    return present;
}

// Runs the existence query (telling `onChecked` whether the table was
// there) and creates the table when it was not; true when there are stored
// rows to load. The key index is made either way.
template <class OnChecked>
bool OpenOrCreateTable(HostResDB& db, const MonitorSpec& spec, OnChecked onChecked) {
    const bool present = TableExists(db, spec);
    onChecked(present);
    if (!present) db.execDML(spec.createSql);
    EnsureKeyIndex(db, spec);
    return present;
}

// A table whose layout is recorded as a version under a host key: created with
// its key index, then the key set to `currentVersion`.
inline void CreateVersionedTable(HostResDB& db, const MonitorSpec& spec, const char16_t* versionKey,
                                 const char16_t* currentVersion) {
    db.execDML(spec.createSql);
    EnsureKeyIndex(db, spec);
    HostLink::SetAppInfo(versionKey, currentVersion);
}

// Creates a missing versioned table; true when the table was there, its
// recorded version still for the caller to check.
inline bool OpenOrCreateVersionedTable(HostResDB& db, const MonitorSpec& spec, const char16_t* versionKey,
                                       const char16_t* currentVersion) {
    if (TableExists(db, spec)) return true;
    CreateVersionedTable(db, spec, versionKey, currentVersion);
    return false;
}

// Adds each of `columns` (as TEXT) that `table` lacks, so that a table made
// by an older layout takes the columns a newer one writes; its rows keep their
// values, the new columns NULL. A table that has them is left as it is.
inline void AddMissingTextColumns(HostResDB& db, const std::string& table, const std::vector<const char*>& columns) {
    std::unordered_set<std::string> present;
    HostResQuery info;
    info = db.execQuery(("PRAGMA table_info('" + table + "');").c_str());
    for (; !info.eof(); info.nextRow())
        if (const char* name = info.fieldValue("name")) present.insert(name);
    info.finalize();
    for (const char* column : columns)
        if (present.count(column) == 0)
            db.execDML(("ALTER TABLE '" + table + "' ADD COLUMN " + column + " TEXT;").c_str());
}

// Runs `body`; a database error or any other exception is logged the way
// every monitor logs it and gives 0. `recordOther`: whether another exception
// also gets a log record (the loads write one, the writes do not).
template <class Body>
int GuardedDbOperation(Env& env, const char* sourceFile, const std::string& operation, bool recordOther, Body body) {
    try {
        return body();
    } catch (const HostResDBException& e) {
        LogDbError(env, sourceFile, operation, e);
    } catch (...) {
        LogOtherError(env, sourceFile, operation, recordOther);
    }
    return 0;
}

// The collector's list behind a scan's records, released with them.
class CollectedList {
public:
    CollectedList() = default;
    CollectedList(const CollectedList&) = delete;
    CollectedList& operator=(const CollectedList&) = delete;
    ~CollectedList() { CvnDestroyResourceList(list_); }
    void Hold(ResourceList* list) {
        CvnDestroyResourceList(list_);
        list_ = list;
    }

private:
    ResourceList* list_ = nullptr;
};

// The four lists of one scan. `current` points at the collector's records,
// read in place rather than copied; added and updated point into it or into
// `made` (records a member builds during the scan, at addresses that stay);
// deleted entries are expanded from the cache.
//
// A member whose lists may be large compares the collected records as they
// come and keeps only its additions, packed (`addedPacked`, see PackRecord),
// expanding one record at a time: 100,000 software records are 290 MB in
// their full width and a few dozen packed.
template <class Record>
struct ScanLists {
    std::vector<Record*> current, added, updated;
    std::vector<Record> deleted;
    std::deque<Record> made;
    CollectedList collected;
    // The list is the getter's alone, as handed out (the framework's own collect).
    bool collectedAlone = false;
    // The generation of the list this scan collects, asked before it (ListGeneration).
    std::optional<uint64_t> generation;
    std::vector<std::string> addedPacked;

    Record* Make(const Record& record) {
        made.push_back(record);
        return &made.back();
    }
    Record ExpandAdded(size_t position) const {
        Record r;
        UnpackRecord(addedPacked[position], &r, sizeof r);
        return r;
    }
    // The packed additions, each expanded as it is read (while the lists live).
    RecordList<Record> AddedPackedList() const {
        return RecordList<Record>(addedPacked.size(), this, [](const void* source, size_t index, Record& out) {
            UnpackRecord(static_cast<const ScanLists*>(source)->addedPacked[index], &out, sizeof out);
        });
    }
};

// A getter of a list in parts (the software list's: CvnGetHostSoftwareListPart).
using ListPartGetter = int32_t (*)(uint64_t generation, int64_t first, int64_t count, ResourceList** out,
                                   int64_t* total);
enum class PartsCollected { Whole, ListMoved, Failed };
inline constexpr int64_t kRecordsPerPart = 1024;
inline constexpr int32_t kListMovedResult = 2;

// Hands every record of the list of `generation` to `take`, a part at a time
// (each part released before the next is asked for).
template <class Record, class Take>
PartsCollected CollectInParts(ListPartGetter getter, uint64_t generation, Take take) {
    for (int64_t first = 0;;) {
        ResourceList* part = nullptr;
        int64_t total = 0;
        const int32_t result = getter(generation, first, kRecordsPerPart, &part, &total);
        CollectedList held;
        held.Hold(part);
        if (result == kListMovedResult) return PartsCollected::ListMoved;
        if (result != 0 || part == nullptr) return PartsCollected::Failed;
        const int64_t count = part->items != nullptr ? part->count : 0;
        for (int64_t i = 0; i < count; ++i)
            if (part->items[i] != nullptr) take(*static_cast<const Record*>(part->items[i]));
        first += kRecordsPerPart;
        if (first >= total || count == 0) return PartsCollected::Whole;
        if (StopRequested()) return PartsCollected::Failed;
    }
}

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

// The generation of the list `getter` hands out (CvnGetHostListGeneration, a
// Linux addition of the collector library), or nullopt when the library does
// not offer one for it.
std::optional<uint64_t> ListGeneration(int32_t (*getter)(ResourceList**));

// The period counter: true on the 1st, (N+1)th, (2N+1)th ... call.
inline bool PeriodDue(int32_t& counter, int period) {
    if (period <= 0) return true;
    counter = (counter % period) + 1;
    return counter == 1;
}

// Long loops over records ask whether the plug-in stops this often.
inline constexpr size_t kStopCheckEvery = 1024;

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
            diffedGeneration_.reset();
            const bool present = OpenOrCreateTable(db, spec_, [&](bool present) { TableChecked(present); });
            TableOpened(db);
            if (present) LoadCache(db);
            return 1;
        });
    }

    void CheckHostResChanged() override {
        if (!PeriodDue(counter_, spec_.period)) return;
        if (state_.cacheStale) diffedGeneration_.reset();
        if (!CacheCurrent()) return;
        // Asked before the list is collected: a list that changes in between
        // is seen as changed next time.
        const std::optional<uint64_t> generation = SkippableList() ? ListGeneration(getter_) : std::nullopt;
        if (generation && generation == diffedGeneration_) return;
        diffedGeneration_.reset();
        Lists lists;
        lists.generation = generation;
        if (!Collect(lists)) return;
        FindChanges(lists);
        // A stop in the middle of a long diff: the cache is reloaded by the
        // next start anyway, and nothing half-found is delivered.
        if (StopRequested()) {
            state_.cacheStale = true;
            return;
        }
        Deliver(lists);
        // The same list again would find nothing: the cache holds what it
        // told, unless a write failed (then it is found again).
        if (generation && lists.collectedAlone && !state_.cacheStale) diffedGeneration_ = generation;
    }

    void RegisterNotify(Listener* listener) override {
        if (std::find(state_.listeners.begin(), state_.listeners.end(), listener) == state_.listeners.end())
            state_.listeners.push_back(listener);
    }
    void UnregisterNotify(Listener* listener) override {
        auto it = std::find(state_.listeners.begin(), state_.listeners.end(), listener);
        if (it != state_.listeners.end()) state_.listeners.erase(it);
    }

    int AddInfoToDB(const RecordList<Record>& records) { return Write("AddInfoToDB", spec_.insert, records); }
    int UpdateInfoToDB(const RecordList<Record>& records) { return Write("UpdateInfoToDB", spec_.update, records); }
    int DelInfoFromDB(const RecordList<Record>& records) { return Write("DelInfoFromDB", spec_.remove, records); }

    // For tests: the snapshot cache as it stands, expanded.
    std::vector<Record> Cache() const { return state_.cache.Records(); }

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
    // Called once the table exists, before its rows load (a member adds the
    // columns it writes beyond the table's first layout here).
    virtual void TableOpened(HostResDB& /*db*/) {}

    // Copies the restored columns of one stored row into a zeroed record.
    virtual void RestoreRow(HostResQuery& row, Record& r) {
        for (const FieldDesc& f : spec_.restored) RestoreField(&r, f, row.fieldValue(f.column));
    }

    // Points `current` at every collected record; false when the collect failed.
    virtual bool Collect(Lists& lists) {
        lists.collectedAlone = true;
        return CollectList(getter_, lists);
    }

    // Whether an unchanged list may be left without a diff: a member that
    // delivers empty lists reports at every scan.
    bool SkippableList() const { return getter_ != nullptr && spec_.emptyLists == EmptyLists::Skip; }

    // The collector's list, read in place: it is kept (and released) with the lists.
    bool CollectList(int32_t (*getter)(ResourceList**), Lists& lists) {
        ResourceList* list = nullptr;
        const int32_t result = getter(&list);
        lists.collected.Hold(list);
        if (result != 0 || list == nullptr) return false;
        const int64_t count = list->count > 0 && list->items != nullptr ? list->count : 0;
        lists.current.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i)
            if (list->items[i] != nullptr) lists.current.push_back(static_cast<Record*>(list->items[i]));
        return true;
    }
    // A copy of every collected record (for the members' own list getters).
    bool CollectCopies(int32_t (*getter)(ResourceList**), std::vector<Record>& copies) {
        Lists lists;
        if (!CollectList(getter, lists)) return false;
        copies.reserve(copies.size() + lists.current.size());
        for (const Record* r : lists.current) copies.push_back(*r);
        return true;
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
            std::memcpy(reinterpret_cast<char*>(&cached) + f.offset, reinterpret_cast<const char*>(&current) + f.offset,
                        f.width);
    }

    // Additions, updates and (where the member finds them) deletions; the cache
    // changes here, before anything is written.
    virtual void FindChanges(Lists& lists) {
        SnapshotCache<Record>& cache = state_.cache;
        size_t seen = 0;
        for (Record* r : lists.current) {
            if (++seen % kStopCheckEvery == 0 && StopRequested()) return;
            size_t position = cache.First(*r);
            if (position == SnapshotCache<Record>::kNone) {
                cache.Append(*r);
                lists.added.push_back(r);
                continue;
            }
            for (; position != SnapshotCache<Record>::kNone; position = cache.Next(position)) {
                Record cached = cache.Get(position);
                if (Differs(cached, *r)) {
                    CopyCompared(cached, *r);
                    cache.Set(position, cached);
                    lists.updated.push_back(r);
                    break;
                }
            }
        }
        if (spec_.findsDeletions) FindDeletions(lists);
    }

    // The keys of the current records, for finding what is gone.
    std::unordered_set<std::string> CurrentKeys(const Lists& lists) const {
        std::unordered_set<std::string> present;
        present.reserve(lists.current.size());
        for (const Record* r : lists.current) present.insert(RecordKey(r, spec_.key));
        return present;
    }

    void FindDeletions(Lists& lists) {
        const std::unordered_set<std::string> present = CurrentKeys(lists);
        state_.cache.RemoveIfKey([&](const std::string& key) { return present.count(key) != 0; }, lists.deleted);
    }

    // Notify, then write, list by list: added, deleted, updated.
    virtual void Deliver(Lists& lists) {
        DeliverList(0, lists.added, "AddInfoToDB", [&] { AddInfoToDB(lists.added); });
        if (spec_.findsDeletions) DeliverList(1, lists.deleted, "DelInfoFromDB", [&] { DelInfoFromDB(lists.deleted); });
        DeliverList(2, lists.updated, "UpdateInfoToDB", [&] { UpdateInfoToDB(lists.updated); });
    }

    // The notification and the write of one list, in one transaction.
    template <class WriteFn>
    void DeliverList(uint32_t action, const RecordList<Record>& list, const char* writeName, WriteFn write) {
        if (list.empty() && spec_.emptyLists == EmptyLists::Skip) return;
        InTransaction(writeName, [&] {
            Notify(action, list);
            write();
        });
    }

    void Notify(uint32_t action, const RecordList<Record>& list) {
        if (!state_.listeners.empty()) state_.listeners.front()->OnHostResChanged(action, list);
    }

    int Write(const char* name, const StatementSpec& statement, const RecordList<Record>& records) {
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
    // The generation of the list last diffed whole by this object; its cache
    // is what that list told.
    std::optional<uint64_t> diffedGeneration_;
};

}  // namespace hostres
