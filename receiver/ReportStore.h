// The receiver's SQLite file: every report once, keyed by (terminal, sequence).
//
//   reports(terminal, sequence, message_type, action, received, text, problem, payload, duplicates)
//     one row per report, in the order of arrival (rowid); `received` is UTC ISO 8601 with
//     microseconds; `text` is UTF-8; `problem` is "" for a well-formed report, else why it is not
//     one, and then `payload` keeps the exact bytes; `duplicates` counts redeliveries.
//   anomalies(received, topic, terminal, sequence, problem, payload)
//     messages that cannot be keyed (a topic or sequence outside the protocol) and messages whose
//     key is already stored with another text: kept whole, never lost and never merged.
//
// WAL with synchronous=FULL: a commit is on disk when Commit returns, because the
// broker forgets a message once it is acknowledged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvnreceive {

struct StoredReport {
    std::string terminal;
    int64_t sequence = 0;
    std::string messageType;
    std::string action;
    std::string received;
    std::string text;
    std::string problem;
    int64_t duplicates = 0;
};

struct StoreCounts {
    int64_t reports = 0;
    int64_t terminals = 0;
    int64_t duplicates = 0;
    int64_t problems = 0;
    int64_t anomalies = 0;
};

class ReportStore {
public:
    enum class Outcome { kNew, kDuplicate, kAnomaly, kFailed };

    // Opens or creates the file and its tables; nullptr with `error` set when it cannot.
    static std::unique_ptr<ReportStore> Open(const std::string& path, std::string& error);
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    bool Begin();
    bool Commit();
    void Rollback();

    // Inside a transaction. A report already stored with the same text counts as a
    // duplicate; with another text it goes to the anomalies. kFailed: see error().
    Outcome StoreReport(const StoredReport& report, std::string_view payload);
    Outcome StoreAnomaly(std::string_view received, std::string_view topic, std::string_view terminal,
                         std::optional<int64_t> sequence, std::string_view problem, std::string_view payload);

    // Every report, by terminal and sequence; false with error() set on a failure.
    bool ForEachReport(const std::function<void(const StoredReport&)>& visit);
    std::optional<StoreCounts> Counts();

    const std::string& error() const { return error_; }

private:
    explicit ReportStore(sqlite3* db) : db_(db) {}
    bool Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    bool Fail(const char* what);

    sqlite3* db_;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* duplicate_ = nullptr;
    sqlite3_stmt* anomaly_ = nullptr;
    std::string error_;
};

// The current time as UTC ISO 8601 with microseconds, e.g. "2024-05-01T08:30:00.123456Z".
std::string UtcNowIso8601();

}  // namespace cvnreceive
