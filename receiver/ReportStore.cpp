#include "receiver/ReportStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "fleet/FleetStore.h"

namespace cvnreceive {

namespace {

constexpr const char* kReportsTable =
    "CREATE TABLE reports("
    " terminal TEXT NOT NULL, instance TEXT NOT NULL DEFAULT '', sequence INTEGER NOT NULL,"
    " message_type TEXT NOT NULL, action TEXT NOT NULL, received TEXT NOT NULL, text TEXT NOT NULL,"
    " problem TEXT NOT NULL DEFAULT '', payload BLOB, duplicates INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(terminal, instance, sequence));";
constexpr const char* kGapsTable =
    "CREATE TABLE gaps("
    " terminal TEXT NOT NULL, instance TEXT NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL,"
    " seen TEXT NOT NULL, missing INTEGER NOT NULL, closed TEXT, PRIMARY KEY(terminal, instance, first));";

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

// The report columns that ReadReport and ForEachReport read, in StoredReport's order.
constexpr const char* kReportColumns =
    "terminal, instance, sequence, message_type, action, received, text, problem, duplicates";

StoredReport ReportOfRow(sqlite3_stmt* st) {
    return StoredReport{std::string(Column(st, 0)), std::string(Column(st, 1)), sqlite3_column_int64(st, 2),
                        std::string(Column(st, 3)), std::string(Column(st, 4)), std::string(Column(st, 5)),
                        std::string(Column(st, 6)), std::string(Column(st, 7)), sqlite3_column_int64(st, 8)};
}

// The receiver's SQLite file; the fleet store works on the same connection.
class SqliteReportStore final : public ReportStore {
public:
    static std::unique_ptr<ReportStore> Open(const std::string& path, std::string& error, bool* migrated);
    ~SqliteReportStore() override;

    bool Begin() override;
    bool Commit() override;
    void Rollback() override;
    Outcome StoreReport(const StoredReport& report, std::string_view payload, std::vector<Gap>* gaps) override;
    Outcome StoreAnomaly(std::string_view received, std::string_view topic, std::string_view terminal,
                         std::optional<int64_t> sequence, std::string_view problem, std::string_view payload,
                         std::optional<std::string_view> instance) override;
    std::optional<StoredReport> ReadReport(std::string_view terminal, std::string_view instance,
                                           int64_t sequence) override;
    bool ForEachReport(const std::function<void(const StoredReport&)>& visit) override;
    bool ForEachOpenGap(const std::function<void(const Gap&)>& visit) override;
    std::optional<StoreCounts> Counts() override;

private:
    explicit SqliteReportStore(sqlite3* db) : db_(db) {}
    bool Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    bool Fail(const char* what);
    bool CreateOrMigrate(bool& migrated);
    bool CountGaps(const StoredReport& r, std::vector<Gap>* gaps);
    bool OpenFleet();
    bool CatchUp();

    sqlite3* db_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* duplicate_ = nullptr;
    sqlite3_stmt* anomaly_ = nullptr;
    sqlite3_stmt* highest_ = nullptr;
    sqlite3_stmt* openGap_ = nullptr;
    sqlite3_stmt* fillGap_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
};

}  // namespace

ReportStore::ReportStore() = default;
ReportStore::~ReportStore() = default;

bool ReportStore::ApplyToFleet(const StoredReport& r) {
    if (!r.problem.empty()) return true;
    const cvnfleet::ApplyResult result = fleet_->Apply({r.terminal, r.instance, r.sequence}, r.text, r.received);
    if (result.outcome != cvnfleet::ApplyResult::kFailed) return true;
    error_ = "fleet: " + result.problem;
    conflict_ = fleet_->database().conflict();
    return false;
}

#ifndef CVN_FLEET_POSTGRES
std::unique_ptr<ReportStore> OpenPostgresReportStore(const std::string&, std::string& error) {
    error = "this cvnhost-receive was built without PostgreSQL (libpq-dev was not installed)";
    return nullptr;
}
#endif

std::unique_ptr<ReportStore> ReportStore::Open(const std::string& target, std::string& error, bool* migrated) {
    if (migrated != nullptr) *migrated = false;
    if (cvnfleet::IsPostgresUrl(target)) return OpenPostgresReportStore(target, error);
    return SqliteReportStore::Open(target, error, migrated);
}

std::unique_ptr<ReportStore> SqliteReportStore::Open(const std::string& path, std::string& error, bool* migrated) {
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
    std::unique_ptr<SqliteReportStore> store(new SqliteReportStore(db));
    sqlite3_busy_timeout(db, 10000);
    bool wasMigrated = false;
    if (!store->Exec("PRAGMA journal_mode=WAL") || !store->Exec("PRAGMA synchronous=FULL") ||
        !store->CreateOrMigrate(wasMigrated)) {
        error = path + ": " + store->error_;
        return nullptr;
    }
    if (migrated != nullptr) *migrated = wasMigrated;
    if (!store->OpenFleet()) {
        error = path + ": " + store->error_;
        return nullptr;
    }
    store->insert_ = store->Prepare(
        "INSERT INTO reports(terminal, instance, sequence, message_type, action, received, text, problem, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(terminal, instance, sequence) DO NOTHING");
    store->duplicate_ = store->Prepare(
        "UPDATE reports SET duplicates = duplicates + 1 WHERE terminal = ?1 AND instance = ?2 AND sequence = ?3"
        " AND text = ?4 AND problem = ?5");
    store->anomaly_ = store->Prepare(
        "INSERT INTO anomalies(received, topic, terminal, instance, sequence, problem, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    store->highest_ = store->Prepare("SELECT max(sequence) FROM reports WHERE terminal = ?1 AND instance = ?2");
    store->openGap_ = store->Prepare(
        "INSERT INTO gaps(terminal, instance, first, last, seen, missing) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    store->fillGap_ = store->Prepare(
        "UPDATE gaps SET missing = missing - 1, closed = CASE WHEN missing = 1 THEN ?4 END"
        " WHERE terminal = ?1 AND instance = ?2 AND first <= ?3 AND last >= ?3 AND closed IS NULL"
        " RETURNING first, last, seen, missing");
    store->read_ = store->Prepare((std::string("SELECT ") + kReportColumns +
                                   " FROM reports WHERE terminal = ?1 AND instance = ?2 AND sequence = ?3")
                                      .c_str());
    for (sqlite3_stmt* st : {store->insert_, store->duplicate_, store->anomaly_, store->highest_, store->openGap_,
                             store->fillGap_, store->read_}) {
        if (st == nullptr) {
            error = path + ": " + store->error_;
            return nullptr;
        }
    }
    if (!store->CatchUp()) {
        error = path + ": " + store->error_;
        return nullptr;
    }
    return store;
}

SqliteReportStore::~SqliteReportStore() {
    fleet_.reset();  // its statements, before the connection closes
    for (sqlite3_stmt* st : {insert_, duplicate_, anomaly_, highest_, openGap_, fillGap_, read_}) sqlite3_finalize(st);
    sqlite3_close(db_);
}

// The fleet tables in the same file. A file that no receiver keeping them opened
// before (made before the receiver kept them; cvnhost-fleet may have added the
// tables since) notes first how far its reports go: those were never applied, and
// CatchUp applies them, here or at a later start.
bool SqliteReportStore::OpenFleet() {
    const char* note =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS fleet_catch_up(target INTEGER NOT NULL, done INTEGER NOT NULL);"
        "INSERT INTO fleet_catch_up(target, done) SELECT coalesce((SELECT max(rowid) FROM reports), 0), 0"
        " WHERE NOT EXISTS (SELECT 1 FROM fleet_catch_up);"
        "COMMIT;";
    if (!Exec(note)) {
        Exec("ROLLBACK");
        return false;
    }
    std::string error;
    fleet_ = cvnfleet::FleetStore::Open(std::shared_ptr<cvnfleet::Database>(cvnfleet::BorrowSqlite(db_)), error);
    if (fleet_ == nullptr) error_ = "fleet tables: " + error;
    return fleet_ != nullptr;
}

// The reports stored before the fleet tables existed, applied in order of arrival, a
// batch a transaction that also notes how far it got.
bool SqliteReportStore::CatchUp() {
    constexpr int kBatch = 200;
    sqlite3_stmt* mark = Prepare("SELECT target, done FROM fleet_catch_up");
    sqlite3_stmt* next = Prepare((std::string("SELECT rowid, ") + kReportColumns +
                                  " FROM reports WHERE rowid > ?1 AND rowid <= ?2"
                                  " ORDER BY rowid LIMIT ?3")
                                     .c_str());
    sqlite3_stmt* advance = Prepare("UPDATE fleet_catch_up SET done = ?1");
    const auto finish = [&](bool ok) {
        for (sqlite3_stmt* st : {mark, next, advance}) sqlite3_finalize(st);
        return ok;
    };
    if (mark == nullptr || next == nullptr || advance == nullptr) return finish(false);
    int64_t target = 0, done = 0;
    if (sqlite3_step(mark) == SQLITE_ROW) {
        target = sqlite3_column_int64(mark, 0);
        done = sqlite3_column_int64(mark, 1);
    }
    sqlite3_reset(mark);
    while (done < target) {
        if (!Begin()) return finish(false);
        sqlite3_bind_int64(next, 1, done);
        sqlite3_bind_int64(next, 2, target);
        sqlite3_bind_int64(next, 3, kBatch);
        int rc;
        int64_t rows = 0;
        while ((rc = sqlite3_step(next)) == SQLITE_ROW) {
            ++rows;
            done = sqlite3_column_int64(next, 0);
            StoredReport r{std::string(Column(next, 1)), std::string(Column(next, 2)), sqlite3_column_int64(next, 3),
                           std::string(Column(next, 4)), std::string(Column(next, 5)), std::string(Column(next, 6)),
                           std::string(Column(next, 7)), std::string(Column(next, 8)), 0};
            if (!ApplyToFleet(r)) {
                sqlite3_reset(next);
                Rollback();
                return finish(false);
            }
            ++caughtUp_;
        }
        sqlite3_reset(next);
        if (rows == 0) done = target;
        sqlite3_bind_int64(advance, 1, done);
        if (rc != SQLITE_DONE || !StepDone(advance) || !Commit()) {
            if (rc != SQLITE_DONE) Fail("catch up");
            Rollback();
            return finish(false);
        }
    }
    return finish(true);
}

// A new file gets schema 2; a file of schema 1 (user_version 0 with a table
// `reports`, keyed by terminal and sequence) gets the instance column, its rows
// the instance "" and their rowids (the order of arrival), in one transaction.
bool SqliteReportStore::CreateOrMigrate(bool& migrated) {
    if (!Exec("BEGIN IMMEDIATE")) return false;
    const auto fail = [&] {
        Exec("ROLLBACK");
        return false;
    };
    int version = -1;
    bool hasReports = false;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT (SELECT user_version FROM pragma_user_version),"
                               " (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'reports')",
                               -1, &st, nullptr) != SQLITE_OK ||
            sqlite3_step(st) != SQLITE_ROW) {
            sqlite3_finalize(st);
            Fail("schema");
            return fail();
        }
        version = sqlite3_column_int(st, 0);
        hasReports = sqlite3_column_int(st, 1) > 0;
        sqlite3_finalize(st);
    }
    if (version == kSchemaVersion) return Exec("COMMIT") || fail();
    if (version > kSchemaVersion) {
        error_ = "made by a later cvnhost-receive (schema " + std::to_string(version) + ", this one knows " +
                 std::to_string(kSchemaVersion) + ")";
        return fail();
    }
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (version != 0) {
        error_ = "unknown schema " + std::to_string(version);
        return fail();
    }
    if (!hasReports) {
        const std::string create = std::string(kReportsTable) +
                                   "CREATE TABLE anomalies("
                                   " received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT, sequence INTEGER,"
                                   " problem TEXT NOT NULL, payload BLOB NOT NULL, instance TEXT);" +
                                   kGapsTable + setVersion;
        return (Exec(create.c_str()) && Exec("COMMIT")) || fail();
    }
    const std::string migrate =
        std::string("ALTER TABLE reports RENAME TO reports_schema1;") + kReportsTable +
        "INSERT INTO reports(rowid, terminal, instance, sequence, message_type, action, received, text, problem,"
        " payload, duplicates) SELECT rowid, terminal, '', sequence, message_type, action, received, text, problem,"
        " payload, duplicates FROM reports_schema1 ORDER BY rowid;"
        "DROP TABLE reports_schema1;"
        "CREATE TABLE IF NOT EXISTS anomalies("
        " received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT, sequence INTEGER, problem TEXT NOT NULL,"
        " payload BLOB NOT NULL);"
        "ALTER TABLE anomalies ADD COLUMN instance TEXT;" +
        kGapsTable + setVersion;
    if (!Exec(migrate.c_str()) || !Exec("COMMIT")) return fail();
    migrated = true;
    return true;
}

bool SqliteReportStore::Fail(const char* what) {
    error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
    return false;
}

bool SqliteReportStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

sqlite3_stmt* SqliteReportStore::Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        Fail("prepare");
        return nullptr;
    }
    return st;
}

// The fleet store's transactions are the connection's: its applies join the reports'.
bool SqliteReportStore::Begin() {
    if (fleet_->Begin()) return true;
    error_ = "begin: " + fleet_->error();
    return false;
}

bool SqliteReportStore::Commit() {
    if (fleet_->Commit()) return true;
    error_ = "commit: " + fleet_->error();
    return false;
}

void SqliteReportStore::Rollback() { fleet_->Rollback(); }

ReportStore::Outcome SqliteReportStore::StoreReport(const StoredReport& r, std::string_view payload,
                                                    std::vector<Gap>* gaps) {
    BindText(highest_, 1, r.terminal);
    BindText(highest_, 2, r.instance);
    if (sqlite3_step(highest_) != SQLITE_ROW) {
        sqlite3_reset(highest_);
        return Fail("select"), Outcome::kFailed;
    }
    const int64_t highest = sqlite3_column_int64(highest_, 0);  // 0 when none (NULL)
    sqlite3_reset(highest_);
    sqlite3_clear_bindings(highest_);

    BindText(insert_, 1, r.terminal);
    BindText(insert_, 2, r.instance);
    sqlite3_bind_int64(insert_, 3, r.sequence);
    BindText(insert_, 4, r.messageType);
    BindText(insert_, 5, r.action);
    BindText(insert_, 6, r.received);
    BindText(insert_, 7, r.text);
    BindText(insert_, 8, r.problem);
    if (r.problem.empty()) {
        sqlite3_bind_null(insert_, 9);
    } else {
        sqlite3_bind_blob(insert_, 9, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    }
    const bool inserted = StepDone(insert_);
    sqlite3_clear_bindings(insert_);
    if (!inserted) return Fail("insert"), Outcome::kFailed;
    if (sqlite3_changes(db_) == 1) {
        if (r.sequence > highest + 1) {
            // The numbers between the highest stored and this one have not come (yet).
            const Gap gap{r.terminal, r.instance, highest + 1, r.sequence - 1, r.received, r.sequence - 1 - highest,
                          false};
            BindText(openGap_, 1, gap.terminal);
            BindText(openGap_, 2, gap.instance);
            sqlite3_bind_int64(openGap_, 3, gap.first);
            sqlite3_bind_int64(openGap_, 4, gap.last);
            BindText(openGap_, 5, gap.seen);
            sqlite3_bind_int64(openGap_, 6, gap.missing);
            const bool opened = StepDone(openGap_);
            sqlite3_clear_bindings(openGap_);
            if (!opened) return Fail("insert gap"), Outcome::kFailed;
            if (gaps != nullptr) gaps->push_back(gap);
        } else if (r.sequence < highest && !CountGaps(r, gaps)) {
            return Outcome::kFailed;
        }
        return ApplyToFleet(r) ? Outcome::kNew : Outcome::kFailed;
    }

    BindText(duplicate_, 1, r.terminal);
    BindText(duplicate_, 2, r.instance);
    sqlite3_bind_int64(duplicate_, 3, r.sequence);
    BindText(duplicate_, 4, r.text);
    BindText(duplicate_, 5, r.problem);
    const bool counted = StepDone(duplicate_);
    sqlite3_clear_bindings(duplicate_);
    if (!counted) return Fail("update"), Outcome::kFailed;
    if (sqlite3_changes(db_) == 1) return Outcome::kDuplicate;
    const Outcome kept = StoreAnomaly(r.received, "", r.terminal, r.sequence,
                                      "sequence already stored with another text", payload, r.instance);
    return kept == Outcome::kFailed ? kept : Outcome::kAnomaly;
}

// A late report counts down the open range it falls in (ranges never overlap:
// each starts above every number stored before it).
bool SqliteReportStore::CountGaps(const StoredReport& r, std::vector<Gap>* gaps) {
    BindText(fillGap_, 1, r.terminal);
    BindText(fillGap_, 2, r.instance);
    sqlite3_bind_int64(fillGap_, 3, r.sequence);
    BindText(fillGap_, 4, r.received);
    int rc;
    while ((rc = sqlite3_step(fillGap_)) == SQLITE_ROW) {
        const Gap gap{r.terminal,
                      r.instance,
                      sqlite3_column_int64(fillGap_, 0),
                      sqlite3_column_int64(fillGap_, 1),
                      std::string(Column(fillGap_, 2)),
                      sqlite3_column_int64(fillGap_, 3),
                      sqlite3_column_int64(fillGap_, 3) == 0};
        if (gaps != nullptr && gap.closed) gaps->push_back(gap);
    }
    sqlite3_reset(fillGap_);
    sqlite3_clear_bindings(fillGap_);
    return rc == SQLITE_DONE || Fail("update gap");
}

ReportStore::Outcome SqliteReportStore::StoreAnomaly(std::string_view received, std::string_view topic,
                                                     std::string_view terminal, std::optional<int64_t> sequence,
                                                     std::string_view problem, std::string_view payload,
                                                     std::optional<std::string_view> instance) {
    BindText(anomaly_, 1, received);
    BindText(anomaly_, 2, topic);
    if (terminal.empty()) {
        sqlite3_bind_null(anomaly_, 3);
    } else {
        BindText(anomaly_, 3, terminal);
    }
    if (instance) {
        BindText(anomaly_, 4, *instance);
    } else {
        sqlite3_bind_null(anomaly_, 4);
    }
    if (sequence) {
        sqlite3_bind_int64(anomaly_, 5, *sequence);
    } else {
        sqlite3_bind_null(anomaly_, 5);
    }
    BindText(anomaly_, 6, problem);
    sqlite3_bind_blob(anomaly_, 7, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    const bool ok = StepDone(anomaly_);
    sqlite3_clear_bindings(anomaly_);
    return ok ? Outcome::kAnomaly : (Fail("insert anomaly"), Outcome::kFailed);
}

std::optional<StoredReport> SqliteReportStore::ReadReport(std::string_view terminal, std::string_view instance,
                                                          int64_t sequence) {
    BindText(read_, 1, terminal);
    BindText(read_, 2, instance);
    sqlite3_bind_int64(read_, 3, sequence);
    std::optional<StoredReport> report;
    const int rc = sqlite3_step(read_);
    if (rc == SQLITE_ROW) {
        report = ReportOfRow(read_);
    } else if (rc != SQLITE_DONE) {
        Fail("select");
    }
    sqlite3_reset(read_);
    sqlite3_clear_bindings(read_);
    return report;
}

bool SqliteReportStore::ForEachReport(const std::function<void(const StoredReport&)>& visit) {
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        std::string("SELECT ") + kReportColumns + " FROM reports ORDER BY terminal, instance, sequence";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Fail("select");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) visit(ReportOfRow(st));
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || Fail("select");
}

bool SqliteReportStore::ForEachOpenGap(const std::function<void(const Gap&)>& visit) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT terminal, instance, first, last, seen, missing FROM gaps WHERE closed IS NULL"
                           " ORDER BY terminal, instance, first",
                           -1, &st, nullptr) != SQLITE_OK) {
        return Fail("select");
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        visit(Gap{std::string(Column(st, 0)), std::string(Column(st, 1)), sqlite3_column_int64(st, 2),
                  sqlite3_column_int64(st, 3), std::string(Column(st, 4)), sqlite3_column_int64(st, 5), false});
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || Fail("select");
}

std::optional<StoreCounts> SqliteReportStore::Counts() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT count(*), count(DISTINCT terminal),"
                           " (SELECT count(*) FROM (SELECT DISTINCT terminal, instance FROM reports)),"
                           " coalesce(sum(duplicates), 0), coalesce(sum(problem <> ''), 0),"
                           " (SELECT count(*) FROM anomalies), (SELECT count(*) FROM gaps WHERE closed IS NULL)"
                           " FROM reports",
                           -1, &st, nullptr) != SQLITE_OK) {
        Fail("select");
        return std::nullopt;
    }
    std::optional<StoreCounts> counts;
    if (sqlite3_step(st) == SQLITE_ROW) {
        counts = StoreCounts{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                             sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5),
                             sqlite3_column_int64(st, 6)};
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
