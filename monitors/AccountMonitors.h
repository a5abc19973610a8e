// The scan shared by the local account and group monitors. Each change is
// written the moment it is found, and an addition or deletion enters the cache
// and the lists only once its row has been written: a failed write is found
// again by the next scan and reported once, when it succeeds. The listener
// hears of the lists after all writes, and the rows and the reports of one scan
// commit together: a crash can no longer leave rows stored but never reported.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "monitors/MonitorFramework.h"

namespace hostres {

// The operation names of a member's three writes, as they appear in the log.
struct AccountWriteNames {
    const char* add;
    const char* update;
    const char* remove;
};

template <class Record, class Interface>
class AccountMonitor : public ListMonitor<Record, Interface> {
    using Base = ListMonitor<Record, Interface>;

public:
    using Lists = typename Base::Lists;

    AccountMonitor(const char* dbPath, Env& env, const MonitorSpec& spec, int32_t (*getter)(ResourceList**),
                   AccountWriteNames names)
        : Base(dbPath, env, spec, getter), names_(names) {}

    void CheckHostResChanged() override {
        if (!this->CacheCurrent()) return;
        Lists lists;
        if (!this->Collect(lists)) {
            OnCollectFailed();
            return;
        }
        this->InTransaction("CheckHostResChanged", [&] { Scan(lists); });
    }

protected:
    // What a member does beyond returning when the collector gives no list.
    virtual void OnCollectFailed() {}

    // The changed-row count of the write, or 0 after an error.
    int WriteCount(const char* name, const StatementSpec& statement, const Record& r) {
        int changes = 0;
        WriteOne(name, statement, r, &changes);
        return changes;
    }

    // One statement on the thread's kept connection (inside the scan's
    // transaction when one is open). False after an error (logged). Success,
    // not the changed-row count, decides: a delete that finds its row already
    // gone has still done its work.
    bool WriteOne(const char* name, const StatementSpec& statement, const Record& r, int* changes) {
        if (changes != nullptr) *changes = 0;
        if (statement.sql == nullptr) return false;
        const std::string operation = this->Op(name);
        HostResDB* db = nullptr;
        try {
            db = &ThreadConnection(this->state_.dbPath);
            HostResStatement& st = db->cachedStatement(statement.sql);
            BindFields(st, &r, statement.params);
            const int n = st.execDML();
            if (changes != nullptr) *changes = n;
            return true;
        } catch (const HostResDBException& e) {
            LogDbError(this->env_, this->spec_.sourceFile, operation, e);
        } catch (...) {
            LogOtherError(this->env_, this->spec_.sourceFile, operation, false);
        }
        // Some errors end the scan's transaction itself: nothing of it is kept then.
        if (db != nullptr && scanning_ && !db->inTransaction()) throw ListAbandoned{};
        return false;
    }

    AccountWriteNames names_;

private:
    void Scan(Lists& lists) {
        scanning_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{scanning_};
        SnapshotCache<Record>& cache = this->state_.cache;
        for (Record* r : lists.current) {
            size_t position = cache.First(*r);
            if (position == SnapshotCache<Record>::kNone) {
                if (WriteOne(names_.add, this->spec_.insert, *r, nullptr)) {
                    cache.Append(*r);
                    lists.added.push_back(r);
                }
                continue;
            }
            for (; position != SnapshotCache<Record>::kNone; position = cache.Next(position)) {
                Record cached = cache.Get(position);
                if (this->Differs(cached, *r)) {
                    this->CopyCompared(cached, *r);
                    cache.Set(position, cached);
                    // Reported whatever the write gives: the cache already holds the change.
                    WriteOne(names_.update, this->spec_.update, *r, nullptr);
                    lists.updated.push_back(r);
                    break;
                }
            }
        }

        const std::unordered_set<std::string> present = this->CurrentKeys(lists);
        // An entry whose delete fails stays cached, so the next scan tries again.
        cache.RemoveAt(
            [&](size_t position) {
                return present.count(cache.KeyAt(position)) != 0 ||
                       !WriteOne(names_.remove, this->spec_.remove, cache.Get(position), nullptr);
            },
            lists.deleted);

        if (!lists.added.empty()) this->Notify(0, lists.added);
        if (!lists.deleted.empty()) this->Notify(1, lists.deleted);
        if (!lists.updated.empty()) this->Notify(2, lists.updated);
    }

    bool scanning_ = false;
};

}  // namespace hostres
