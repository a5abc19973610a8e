// The fleet's inventory, current and queryable, in SQLite or PostgreSQL (the
// same schema in both, created and migrated here; its version is kept in
// fleet_schema).
//
//   records(terminal, instance, kind, record_key, fields, first_seen, last_changed, removed, sequence)
//     the state of each record as the spool `instance` of the machine last set it; `fields` is a JSON
//     object of the record's elements in report order; a Delete keeps the row as a tombstone (removed 1)
//   instances(terminal, instance, first_seen, last_seen, last_sequence, reports)
//   machines(terminal, instance, instances, host_name, os, ip, mac, owner, first_report, last_report,
//            last_inventory)   one row per terminal, from the instances and the base information
//   changes(terminal, instance, sequence, kind, record_key, action, received, fields)
//     every Add, Update and Delete of every record, with the identity of its report
//   applied(terminal, instance, sequence, kind, action, received, records)   each report once
//   fleet_anomalies, ingest_progress   what `ingest` could not apply, and how far it got per receiver file
//     (version 1 named the first `anomalies`; the receiver's own table of that name may share the database)
//
// Views: current_records (the records of each machine's current instance, tombstones left out),
// software_by_machine(terminal, host_name, name, version, last_changed),
// machines_by_package(name, version, machines), changes_by_day(day, kind, action, changes).
//
// Order does not matter: a record changes only for a higher sequence of the same
// instance, and a machine's current instance is the one first seen last
// (first_seen: the earliest `received` of its reports; equal times: the greater
// instance text), so the same reports give the same state whatever order, and
// however often, they are applied. Times are UTC ISO 8601 texts ("2024-05-01T08:30:00.123456Z").
// On PostgreSQL an Apply holds its terminal's advisory lock (LockKey) until the
// transaction ends, so that writers of one database never interleave the rows
// of one machine (the `machines` summary is read from `instances`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/Database.h"
#include "fleet/Kinds.h"

namespace cvnfleet {

// Who sent a report: the machine, the spool it came from ("" before spools had
// an identity of their own) and the spool's sequence number.
struct ReportIdentity {
    std::string terminal;
    std::string instance;
    int64_t sequence = 0;
};

struct ApplyResult {
    enum Outcome { kApplied, kRepeated, kIgnored, kFailed } outcome = kFailed;
    size_t records = 0;
    std::string problem;  // why kIgnored or kFailed
};

struct Machine {
    std::string terminal, instance, hostName, os, ip, mac, owner, firstReport, lastReport, lastInventory;
    int64_t instances = 0;
};

// The machines table's columns in the order MachineOf reads them, for every
// query of whole machines (the store's, the web view's).
extern const char* const kMachineColumns;
Machine MachineOf(const Row& row);
// A machine as the command line's and the web view's JSON give it.
nlohmann::ordered_json MachineJson(const Machine& m);

struct CurrentRecord {
    std::string terminal, hostName, kind, key, fields, firstSeen, lastChanged, instance;
    int64_t sequence = 0;
};

struct Change {
    std::string terminal, instance, kind, key, action, received, fields;
    int64_t sequence = 0;
};

struct ChangeFilter {
    std::string since, terminal, kind;
};

struct Anomaly {
    std::string source, origin, received, topic, terminal, sequence, problem;
    int64_t size = 0;
};

// FIELD=VALUE, !=, and <, <=, >, >= by Debian version order.
struct Condition {
    enum Op { kEq, kNe, kLt, kLe, kGt, kGe } op = kEq;
    std::string field, value;
    static std::optional<Condition> Parse(std::string_view text);
    bool Matches(std::string_view actual) const;
};

struct IngestProgress {
    int64_t reportRowid = 0, anomalyRowid = 0;
};

class FleetStore {
public:
    static constexpr int kSchemaVersion = 2;

    // `target`: a SQLite file path or a postgresql:// URL. Creates or migrates the schema.
    static std::unique_ptr<FleetStore> Open(const std::string& target, std::string& error);
    // On a connection shared with its owner (the receiver's), whose transactions
    // Begin and Commit then are.
    static std::unique_ptr<FleetStore> Open(std::shared_ptr<Database> db, std::string& error);

    // One report, with the time it was received ("" is now). Outside Begin/Commit
    // it is a transaction of its own, committed when Apply returns.
    ApplyResult Apply(const ReportIdentity& identity, std::string_view xml, std::string_view received = {});

    // Many Applies in one transaction (ingest); Rollback after a kFailed.
    bool Begin();
    bool Commit();
    void Rollback();

    std::optional<std::vector<Machine>> Machines(int64_t limit);
    std::optional<Machine> FindMachine(const std::string& terminal);
    // Current records of each kind of the machine: kind and count.
    std::optional<std::vector<std::pair<std::string, int64_t>>> KindCounts(const std::string& terminal);
    std::optional<std::vector<CurrentRecord>> Records(const std::string& terminal, const KindDescription& kind,
                                                      int64_t limit);
    // The current records of `kind` meeting every condition, by terminal. Field names in
    // any case; an unknown field is an error.
    std::optional<std::vector<CurrentRecord>> Find(const KindDescription& kind, std::vector<Condition> conditions,
                                                   int64_t limit);
    // From `since` on in time order; without it the latest `limit`, in time order.
    std::optional<std::vector<Change>> Changes(const ChangeFilter& filter, int64_t limit);
    std::optional<std::vector<Anomaly>> Anomalies(int64_t limit);

    std::optional<IngestProgress> Progress(const std::string& source);
    bool SetProgress(const std::string& source, const IngestProgress& progress);
    bool AddAnomaly(const Anomaly& anomaly, int64_t sourceRowid);

    // Fresh planner statistics after a bulk load (ingest), so that queries keep to the indexes.
    bool Analyze();

    const std::string& error() const { return error_; }
    Database& database() { return *db_; }

private:
    explicit FleetStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}
    bool Migrate();
    bool MigrateLocked();
    bool RenameAnomalies();
    bool ApplyInside(const ReportIdentity& identity, std::string_view xml, const std::string& received,
                     ApplyResult& result);
    bool RefreshMachine(const std::string& terminal);
    std::string JsonField(const std::string& column, int parameter) const;
    Value JsonPath(const std::string& field) const;
    bool Fail();

    std::shared_ptr<Database> db_;
    bool inBatch_ = false;
    std::string error_;
};

std::string UtcNow();

// The SQL of PostgreSQL's transaction-scoped lock of one terminal's rows (parameter ?1:
// the terminal): `pg_advisory_xact_lock` waits, `pg_try_advisory_xact_lock` answers.
std::string TerminalLockSql(bool wait);

}  // namespace cvnfleet
