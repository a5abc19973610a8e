// The scan shared by the security monitors, whose table holds one row: the
// first record ever collected is an addition, any later difference in any byte
// an update of that row. Both lists reach the listener on every working scan,
// also when empty; only a non-empty list is written.
#pragma once

#include <cstring>
#include <vector>

#include "monitors/MonitorFramework.h"

namespace hostres {

template <class Record, class Interface>
class SingleRecordMonitor : public ListMonitor<Record, Interface> {
    using Base = ListMonitor<Record, Interface>;

public:
    using Lists = typename Base::Lists;
    using RecordGetter = int32_t (*)(void**);
    using RecordDestroyer = void (*)(void*);
    enum class DestroyNull { Yes, No };

    SingleRecordMonitor(const char* dbPath, Env& env, const MonitorSpec& spec, RecordGetter getter,
                        RecordDestroyer destroy, DestroyNull destroyNull)
        : Base(dbPath, env, spec, nullptr), getRecord_(getter), destroy_(destroy), destroyNull_(destroyNull) {}

    // Statement by statement, no transaction: the changed-row count of the
    // last one, 0 for an empty list or after a database error (logged).
    int AddInfoToDB(const RecordList<Record>& records) { return records.empty() ? 0 : Base::AddInfoToDB(records); }
    int UpdateInfoToDB(const RecordList<Record>& records) {
        return records.empty() ? 0 : Base::UpdateInfoToDB(records);
    }

protected:
    // Copies the collector's record whole; `out` is left alone on failure. A
    // record handed out is released whatever the getter answered.
    bool CollectRecord(Record& out) {
        void* record = nullptr;
        const bool ok = getRecord_(&record) == 0 && record != nullptr;
        if (ok) std::memcpy(&out, record, sizeof out);
        if (record != nullptr || destroyNull_ == DestroyNull::Yes) destroy_(record);
        return ok;
    }

    bool Collect(Lists& lists) override {
        Record r;
        if (!CollectRecord(r)) return false;
        lists.current.push_back(lists.Make(r));
        return true;
    }

    void FindChanges(Lists& lists) override {
        Record* r = lists.current.front();
        SnapshotCache<Record>& cache = this->state_.cache;
        if (cache.empty()) {
            cache.Append(*r);
            lists.added.push_back(r);
            return;
        }
        const Record first = cache.Get(0);
        if (std::memcmp(&first, r, sizeof first) != 0) {
            cache.Set(0, *r);
            lists.updated.push_back(r);
        }
    }

    void Deliver(Lists& lists) override {
        this->DeliverList(0, lists.added, "AddInfoToDB", [&] { AddInfoToDB(lists.added); });
        this->DeliverList(2, lists.updated, "UpdateInfoToDB", [&] { UpdateInfoToDB(lists.updated); });
    }

private:
    RecordGetter getRecord_;
    RecordDestroyer destroy_;
    DestroyNull destroyNull_;
};

}  // namespace hostres
