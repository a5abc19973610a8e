#include "receiver/ReportStore.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cvnreceive {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reports("
    " terminal TEXT NOT NULL, sequence INTEGER NOT NULL, message_type TEXT NOT NULL, action TEXT NOT NULL,"
    " received TEXT NOT NULL, text TEXT NOT NULL, problem TEXT NOT NULL DEFAULT '', payload BLOB,"
    " duplicates INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(terminal, sequence));"
    "CREATE TABLE IF NOT EXISTS anomalies("
    " received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT, sequence INTEGER, problem TEXT NOT NULL,"
    " payload BLOB NOT NULL);";

std::string_view Column(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

void BindText(sqlite3_stmt* st, int i, std::string_view text) {
    sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

bool StepDone(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

}  // namespace

std::unique_ptr<ReportStore> ReportStore::Open(const std::string& path, std::string& error) {
    // The reports hold accounts and the machines' secrets: the file is private,
    // and SQLite gives its -wal and -shm the same mode.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot be opened";
        return nullptr;
    }
    close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<ReportStore> store(new ReportStore(db));
    sqlite3_busy_timeout(db, 10000);
    if (!store->Exec("PRAGMA journal_mode=WAL") || !store->Exec("PRAGMA synchronous=FULL") ||
        !store->Exec(kSchema)) {
        error = path + ": " + store->error_;
        return nullptr;
    }
    store->begin_ = store->Prepare("BEGIN IMMEDIATE");
    store->commit_ = store->Prepare("COMMIT");
    store->rollback_ = store->Prepare("ROLLBACK");
    store->insert_ = store->Prepare(
        "INSERT INTO reports(terminal, sequence, message_type, action, received, text, problem, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(terminal, sequence) DO NOTHING");
    store->duplicate_ = store->Prepare(
        "UPDATE reports SET duplicates = duplicates + 1 WHERE terminal = ?1 AND sequence = ?2 AND text = ?3"
        " AND problem = ?4");
    store->anomaly_ = store->Prepare(
        "INSERT INTO anomalies(received, topic, terminal, sequence, problem, payload) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!store->begin_ || !store->commit_ || !store->rollback_ || !store->insert_ || !store->duplicate_ ||
        !store->anomaly_) {
        error = path + ": " + store->error_;
        return nullptr;
    }
    return store;
}

ReportStore::~ReportStore() {
    for (sqlite3_stmt* st : {begin_, commit_, rollback_, insert_, duplicate_, anomaly_}) sqlite3_finalize(st);
    sqlite3_close(db_);
}

bool ReportStore::Fail(const char* what) {
    error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
    return false;
}

bool ReportStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

sqlite3_stmt* ReportStore::Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        Fail("prepare");
        return nullptr;
    }
    return st;
}

bool ReportStore::Begin() { return StepDone(begin_) || Fail("begin"); }

bool ReportStore::Commit() {
    if (StepDone(commit_)) return true;
    Fail("commit");
    Rollback();
    return false;
}

void ReportStore::Rollback() {
    if (sqlite3_get_autocommit(db_) == 0) StepDone(rollback_);
}

ReportStore::Outcome ReportStore::StoreReport(const StoredReport& r, std::string_view payload) {
    BindText(insert_, 1, r.terminal);
    sqlite3_bind_int64(insert_, 2, r.sequence);
    BindText(insert_, 3, r.messageType);
    BindText(insert_, 4, r.action);
    BindText(insert_, 5, r.received);
    BindText(insert_, 6, r.text);
    BindText(insert_, 7, r.problem);
    if (r.problem.empty()) {
        sqlite3_bind_null(insert_, 8);
    } else {
        sqlite3_bind_blob(insert_, 8, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    }
    const bool inserted = StepDone(insert_);
    sqlite3_clear_bindings(insert_);
    if (!inserted) return Fail("insert"), Outcome::kFailed;
    if (sqlite3_changes(db_) == 1) return Outcome::kNew;

    BindText(duplicate_, 1, r.terminal);
    sqlite3_bind_int64(duplicate_, 2, r.sequence);
    BindText(duplicate_, 3, r.text);
    BindText(duplicate_, 4, r.problem);
    const bool counted = StepDone(duplicate_);
    sqlite3_clear_bindings(duplicate_);
    if (!counted) return Fail("update"), Outcome::kFailed;
    if (sqlite3_changes(db_) == 1) return Outcome::kDuplicate;
    const Outcome kept = StoreAnomaly(r.received, "", r.terminal, r.sequence,
                                      "sequence already stored with another text", payload);
    return kept == Outcome::kFailed ? kept : Outcome::kAnomaly;
}

ReportStore::Outcome ReportStore::StoreAnomaly(std::string_view received, std::string_view topic,
                                               std::string_view terminal, std::optional<int64_t> sequence,
                                               std::string_view problem, std::string_view payload) {
    BindText(anomaly_, 1, received);
    BindText(anomaly_, 2, topic);
    if (terminal.empty()) {
        sqlite3_bind_null(anomaly_, 3);
    } else {
        BindText(anomaly_, 3, terminal);
    }
    if (sequence) {
        sqlite3_bind_int64(anomaly_, 4, *sequence);
    } else {
        sqlite3_bind_null(anomaly_, 4);
    }
    BindText(anomaly_, 5, problem);
    sqlite3_bind_blob(anomaly_, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    const bool ok = StepDone(anomaly_);
    sqlite3_clear_bindings(anomaly_);
    return ok ? Outcome::kAnomaly : (Fail("insert anomaly"), Outcome::kFailed);
}

bool ReportStore::ForEachReport(const std::function<void(const StoredReport&)>& visit) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT terminal, sequence, message_type, action, received, text, problem, duplicates"
                           " FROM reports ORDER BY terminal, sequence",
                           -1, &st, nullptr) != SQLITE_OK) {
        return Fail("select");
    }
    StoredReport r;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        r.terminal = Column(st, 0);
        r.sequence = sqlite3_column_int64(st, 1);
        r.messageType = Column(st, 2);
        r.action = Column(st, 3);
        r.received = Column(st, 4);
        r.text = Column(st, 5);
        r.problem = Column(st, 6);
        r.duplicates = sqlite3_column_int64(st, 7);
        visit(r);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || Fail("select");
}

std::optional<StoreCounts> ReportStore::Counts() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT count(*), count(DISTINCT terminal), coalesce(sum(duplicates), 0),"
                           " coalesce(sum(problem <> ''), 0), (SELECT count(*) FROM anomalies) FROM reports",
                           -1, &st, nullptr) != SQLITE_OK) {
        Fail("select");
        return std::nullopt;
    }
    std::optional<StoreCounts> counts;
    if (sqlite3_step(st) == SQLITE_ROW) {
        counts = StoreCounts{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                             sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4)};
    } else {
        Fail("select");
    }
    sqlite3_finalize(st);
    return counts;
}

std::string UtcNowIso8601() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1000000));
    return buf;
}

}  // namespace cvnreceive
