// The receiver's SQLite file: every report once, keyed by (terminal, instance, sequence).
//
//   reports(terminal, instance, sequence, message_type, action, received, text, problem, payload, duplicates)
//     one row per report, in the order of arrival (rowid); `instance` is "" for spools of before
//     the instance (and for rows of a file of schema 1); `received` is UTC ISO 8601 with
//     microseconds; `text` is UTF-8; `problem` is "" (rows of schema 1 may hold why the body was
//     not a well-formed report, with its bytes in `payload`); `duplicates` counts redeliveries.
//   anomalies(received, topic, terminal, sequence, problem, payload, instance)
//     what is not stored as a report: messages refused (no key of the protocol, an unknown type,
//     a body that is not a well-formed report, a <Reporter> that is not the topic's terminal, too
//     large) and messages whose key is already stored with another text; never lost, never merged.
//   gaps(terminal, instance, first, last, seen, missing, closed)
//     numbers of an instance not received: its reports are numbered 1, 2, 3, ..., so a report
//     above the highest stored + 1 opens the range between; reports that arrive late count
//     `missing` down, and at 0 the range is closed (`closed`: when).
//
// The schema's version is the file's user_version (2); a file of version 1 (before the instance)
// is migrated in place when opened. WAL with synchronous=FULL: a commit is on disk when Commit
// returns, because the broker forgets a message once it is acknowledged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    static constexpr int kSchemaVersion = 2;

    // Opens or creates the file and its tables (migrating a file of schema 1); nullptr with
    // `error` set when it cannot. `migrated` (when given) tells whether it was migrated.
    static std::unique_ptr<ReportStore> Open(const std::string& path, std::string& error, bool* migrated = nullptr);
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    bool Begin();
    bool Commit();
    void Rollback();

    // Inside a transaction. A report already stored with the same text counts as a
    // duplicate; with another text it goes to the anomalies. A new report opens a gap
    // or counts one down: `gaps` gets the ranges opened and closed. kFailed: see error().
    Outcome StoreReport(const StoredReport& report, std::string_view payload, std::vector<Gap>* gaps = nullptr);
    Outcome StoreAnomaly(std::string_view received, std::string_view topic, std::string_view terminal,
                         std::optional<int64_t> sequence, std::string_view problem, std::string_view payload,
                         std::optional<std::string_view> instance = std::nullopt);

    // One report, once committed; nullopt when absent or on a failure.
    std::optional<StoredReport> ReadReport(std::string_view terminal, std::string_view instance, int64_t sequence);
    // Every report, by terminal, instance and sequence; false with error() set on a failure.
    bool ForEachReport(const std::function<void(const StoredReport&)>& visit);
    // The gaps still open, by terminal, instance and first number.
    bool ForEachOpenGap(const std::function<void(const Gap&)>& visit);
    std::optional<StoreCounts> Counts();

    const std::string& error() const { return error_; }

private:
    explicit ReportStore(sqlite3* db) : db_(db) {}
    bool Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    bool Fail(const char* what);
    bool CreateOrMigrate(bool& migrated);
    bool CountGaps(const StoredReport& r, std::vector<Gap>* gaps);

    sqlite3* db_;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* duplicate_ = nullptr;
    sqlite3_stmt* anomaly_ = nullptr;
    sqlite3_stmt* highest_ = nullptr;
    sqlite3_stmt* openGap_ = nullptr;
    sqlite3_stmt* fillGap_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
    std::string error_;
};

// The current time as UTC ISO 8601 with microseconds, e.g. "2024-05-01T08:30:00.123456Z".
std::string UtcNowIso8601();

}  // namespace cvnreceive
