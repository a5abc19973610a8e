// Where the receiver keeps what it received: a SQLite file (the default) or a
// PostgreSQL database (--db postgresql://...), with the same tables in both, and
// beside them the fleet store's tables (fleet/FleetStore.h), kept current in the
// same transaction as the reports: each new report is applied to the fleet before
// its commit, so that what is acknowledged is stored and applied, or neither.
//
//   reports(terminal, instance, sequence, message_type, action, received, text, problem, payload, duplicates)
//     one row per report, in the order of arrival (rowid; on PostgreSQL the column id); `instance` is
//     "" for spools of before the instance (and for rows of a file of schema 1); `received` is UTC
//     ISO 8601 with microseconds; `text` is UTF-8; `problem` is "" (rows of schema 1 may hold why the
//     body was not a well-formed report, with its bytes in `payload`); `duplicates` counts redeliveries.
//   anomalies(received, topic, terminal, sequence, problem, payload, instance)
//     what is not stored as a report: messages refused (no key of the protocol, an unknown type,
//     a body that is not a well-formed report, a <Reporter> that is not the topic's terminal, too
//     large) and messages whose key is already stored with another text; never lost, never merged.
//   gaps(terminal, instance, first, last, seen, missing, closed)
//     numbers of an instance not received: its reports are numbered 1, 2, 3, ..., so a report
//     above the highest stored + 1 opens the range between; reports that arrive late count
//     `missing` down, and at 0 the range is closed (`closed`: when).
//
// SQLite: the schema's version is the file's user_version (2); a file of version 1 (before the
// instance) is migrated in place when opened, and a file without the fleet tables (made before the
// receiver kept them) gets them, its reports applied once (fleet_catch_up keeps how far, so that an
// interrupted start goes on). WAL with synchronous=FULL: a commit is on disk when Commit returns,
// because the broker forgets a message once it is acknowledged.
// PostgreSQL: the version is in receiver_schema. Several receivers may share one database: each
// holds a terminal's advisory lock (ClaimTerminal) from its first row of that terminal until its
// commit, so that the gaps and the fleet's summary of a machine see every row stored before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvnfleet {
class FleetStore;
}

namespace cvnreceive {

struct StoredReport {
    std::string terminal;
    std::string instance;
    int64_t sequence = 0;
    std::string messageType;
    std::string action;
    std::string received;
    std::string text;
    std::string problem;
    int64_t duplicates = 0;
};

struct Gap {
    std::string terminal;
    std::string instance;
    int64_t first = 0;
    int64_t last = 0;
    std::string seen;
    int64_t missing = 0;
    bool closed = false;  // this report filled the range's last number
};

struct StoreCounts {
    int64_t reports = 0;
    int64_t terminals = 0;
    int64_t instances = 0;  // (terminal, instance) pairs
    int64_t duplicates = 0;
    int64_t problems = 0;  // rows of schema 1 kept with a problem
    int64_t anomalies = 0;
    int64_t openGaps = 0;
};

class ReportStore {
public:
    enum class Outcome { kNew, kDuplicate, kAnomaly, kFailed };
    enum class Claim { kHeld, kBusy, kFailed };
    static constexpr int kSchemaVersion = 2;

    // `target`: a file path, or a postgresql:// (postgres://) URL. Opens or creates the
    // tables (migrating a file of schema 1); nullptr with `error` set when it cannot.
    // `migrated` (when given) tells whether the receiver's tables were migrated.
    static std::unique_ptr<ReportStore> Open(const std::string& target, std::string& error, bool* migrated = nullptr);
    virtual ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    virtual bool Begin() = 0;
    virtual bool Commit() = 0;
    virtual void Rollback() = 0;

    // Inside a transaction, before the first row of `terminal`: kHeld once no other
    // writer can write its rows until this transaction ends. kBusy (only when not
    // `wait`): another writer holds them; commit what this transaction holds, then
    // claim again waiting - a writer waits only while it holds nothing, so that two
    // never wait for each other.
    virtual Claim ClaimTerminal(std::string_view /*terminal*/, bool /*wait*/) { return Claim::kHeld; }

    // Inside a transaction. A report already stored with the same text counts as a
    // duplicate; with another text it goes to the anomalies. A new report opens a gap
    // or counts one down: `gaps` gets the ranges opened and closed; a new report
    // without a problem is applied to the fleet tables. kFailed: see error().
    virtual Outcome StoreReport(const StoredReport& report, std::string_view payload,
                                std::vector<Gap>* gaps = nullptr) = 0;
    virtual Outcome StoreAnomaly(std::string_view received, std::string_view topic, std::string_view terminal,
                                 std::optional<int64_t> sequence, std::string_view problem, std::string_view payload,
                                 std::optional<std::string_view> instance = std::nullopt) = 0;

    // One report, once committed; nullopt when absent or on a failure.
    virtual std::optional<StoredReport> ReadReport(std::string_view terminal, std::string_view instance,
                                                   int64_t sequence) = 0;
    // Every report, by terminal, instance and sequence; false with error() set on a failure.
    virtual bool ForEachReport(const std::function<void(const StoredReport&)>& visit) = 0;
    // The gaps still open, by terminal, instance and first number.
    virtual bool ForEachOpenGap(const std::function<void(const Gap&)>& visit) = 0;
    virtual std::optional<StoreCounts> Counts() = 0;

    // The fleet's current state, on the same connection (its queries outside a transaction).
    cvnfleet::FleetStore& fleet() { return *fleet_; }
    // Reports stored before the fleet tables existed, applied when the file was opened.
    int64_t caughtUp() const { return caughtUp_; }
    const std::string& error() const { return error_; }
    // The last failure was a conflict with another receiver: the same work may succeed at once.
    bool conflict() const { return conflict_; }

protected:
    ReportStore();
    // The fleet step of StoreReport: false with error_ set.
    bool ApplyToFleet(const StoredReport& report);

    std::unique_ptr<cvnfleet::FleetStore> fleet_;
    int64_t caughtUp_ = 0;
    std::string error_;
    bool conflict_ = false;
};

// The PostgreSQL backend (receiver/PostgresReportStore.cpp).
std::unique_ptr<ReportStore> OpenPostgresReportStore(const std::string& url, std::string& error);

// The current time as UTC ISO 8601 with microseconds, e.g. "2024-05-01T08:30:00.123456Z".
std::string UtcNowIso8601();

}  // namespace cvnreceive
