// The outbox: every report and audit record the plug-in makes is first stored
// in a table of the snapshot database, on the calling thread's connection and
// so inside the transaction that writes the snapshot rows of its change. The
// relay hands the entries to the host in order and removes each only when the
// host took it (result 0); a refused entry stays, and so does everything after
// it, until the next relay. Where the host's queue library takes keyed pushes
// (MQPushMessagesKeyed), the reports of a batch go in one push, each keyed by the
// outbox's identifier and its entry ID: a crash between the push and the removal
// hands them on again, and the library takes each key only once. Elsewhere a
// crash can cost a duplicate, never a loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Env.h"

struct MQKeyedMessage;

namespace hostres {

// Beyond either bound the oldest entries are dropped (one error line per
// batch): a host that refuses for days must not fill the disk. A first
// inventory of 20,000 packages makes as many audit records, so the count is
// generous and the size is what binds.
struct OutboxBounds {
    int64_t entries = 100000;
    int64_t bytes = 64ll * 1024 * 1024;
};

class Outbox {
public:
    using Bounds = OutboxBounds;

    static constexpr char kCreateSql[] =
        "CREATE TABLE IF NOT EXISTS tlkHostResOutbox (ID INTEGER PRIMARY KEY, Kind INTEGER NOT NULL, "
        "Level INTEGER NOT NULL, Flags INTEGER NOT NULL, Parts BLOB NOT NULL);";
    // The outbox's identifier: 32 random hex digits, made with the database (a
    // rebuilt one gets a new one) and made anew whenever the outbox is emptied,
    // since entry IDs then start again at 1.
    static constexpr char kCreateKeySql[] =
        "CREATE TABLE IF NOT EXISTS tlkHostResOutboxKey (Identifier TEXT NOT NULL);";

    // The queue library's keyed push, found when the plug-in is loaded; null when
    // the host's library lacks it (each report is then pushed alone, unkeyed).
    using KeyedPush = int32_t (*)(const MQKeyedMessage* messages, uint32_t count);
    static KeyedPush HostKeyedPush() noexcept;

    Outbox(Env& env, std::string dbPath, Bounds bounds = Bounds{}, KeyedPush keyedPush = HostKeyedPush());

    // Creates the tables when they are missing; throws HostResDBException.
    void EnsureTable();

    // Store one entry on the calling thread's connection. Inside an open
    // transaction a failure throws (the change is then not written either);
    // outside one the entry is handed to the host at once instead.
    void AddReport(const char16_t* messageType, std::u16string_view text, bool subscribers, bool echoToDebug);
    // The same for a report of `units` UTF-16 units that `produce` writes, a
    // piece at a time, into the sink it is given: a large report (a first
    // inventory of thousands of packages) goes into its entry without ever
    // being whole in memory. A report that does not come out at `units` fails
    // like a database error.
    using Produce = std::function<void(const std::function<void(std::u16string_view)>& sink)>;
    void AddStreamedReport(const char16_t* messageType, size_t units, bool subscribers, bool echoToDebug,
                           const Produce& produce);
    void AddAudit(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                  const char16_t* result, const char16_t* mark);
    void AddAudit3x1(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text, int32_t one,
                     const char16_t* oldTime, int32_t zero);

    // Adds what the outbox of a damaged database (kept aside, opened read
    // only) still holds, in order, to this one in one transaction: entries
    // the host had not taken are not lost with the file. Returns how many;
    // throws HostResDBException when this database cannot take them.
    size_t CarryFrom(const std::string& damagedPath);

    // Hands the pending entries to the host in order, stopping at the first
    // refusal. True when nothing is left.
    bool Relay();
    // Whether the last relay ended at a refusal (the next try then waits for
    // the start of the next pass).
    bool Refused() const;

    const std::string& DatabasePath() const { return dbPath_; }

private:
    enum Kind : int32_t { kReport = 1, kAudit = 2, kAudit3x1 = 3 };
    // Stores the texts back to back, each ending in a NUL unit.
    void Add(Kind kind, int32_t level, int32_t flags, std::initializer_list<std::u16string_view> texts);
    // Stores an entry of `units` units written in place by `write(put)` (the
    // texts and their NULs); false when that failed outside a transaction
    // (inside one it throws).
    using Put = std::function<void(std::u16string_view)>;
    bool AddInPlace(Kind kind, int32_t level, int32_t flags, size_t units,
                    const std::function<void(const Put&)>& write);
    struct Entry;
    // Hands one entry to the host; 0 when taken.
    int32_t Deliver(Kind kind, int32_t level, int32_t& flags, const char16_t* parts, size_t units);
    // Hands the reports [first, last) to the host in one keyed push; 0 when taken.
    int32_t DeliverKeyed(Entry* first, Entry* last, const std::string& identifier);
    void EnforceBounds();
    void LogOnce(const char* what, const char* detail);

    Env& env_;
    const std::string dbPath_;
    const Bounds bounds_;
    const KeyedPush keyedPush_;
    std::mutex relayMutex_;
    mutable std::mutex stateMutex_;
    bool refused_ = false;
    bool failing_ = false;  // a relay failed on the database: logged once until one succeeds
};

// The outbox the plug-in's reports and audit records go to while a manager
// runs; without one they go straight to the host.
void SetActiveOutbox(Outbox* outbox) noexcept;
Outbox* ActiveOutbox() noexcept;

// The audit functions of the plug-in, through the active outbox.
void WriteAudit(int32_t level, const char16_t* category, const char16_t* objectText, const char16_t* message,
                const char16_t* result, const char16_t* mark);
void WriteAudit3x1(int32_t level, const char16_t* category, const char16_t* mark, const char16_t* text, int32_t one,
                   const char16_t* oldTime, int32_t zero);

}  // namespace hostres
