/*
 * Runs the fleet store's SQL on a SQLite file, or on a connection lent by a caller, and chooses
 * between SQLite and PostgreSQL by the form of the target. Run and Query both go through Bound,
 * which prepares a text once, resets it and binds the parameters; they step it and reset it again,
 * so no read stays open between calls. The destructor finalizes the kept statements before it
 * closes a connection it owns.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "fleet/Database.h"

namespace cvnfleet {
namespace {

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(sqlite3* db, bool owned = true) : db_(db), owned_(owned) {}
    ~SqliteDatabase() override {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        if (owned_) sqlite3_close(db_);
    }
    Dialect dialect() const override { return Dialect::kSqlite; }

    bool Script(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        error_ = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }

    int64_t Run(const std::string& sql, const Params& params) override { return RunWithBytes(sql, params, {}); }

    // Rows that the statement returns are dropped, but it is stepped to the end so that it
    // completes. sqlite3_changes counts for the latest INSERT, UPDATE or DELETE, so the result has
    // no meaning after other statements.
    int64_t RunWithBytes(const std::string& sql, const Params& params, const std::vector<size_t>& bytes) override {
        sqlite3_stmt* st = Bound(sql, params, bytes);
        if (st == nullptr) return -1;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return Fail();
        return sqlite3_changes(db_);
    }

    // visit must not run the same SQL text: Bound would hand out and reset the very statement
    // being stepped here. Numbers arrive as text, 42 as "42".
    bool Query(const std::string& sql, const Params& params, const std::function<bool(const Row&)>& visit) override {
        sqlite3_stmt* st = Bound(sql, params);
        if (st == nullptr) return false;
        Row row;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            row.assign(static_cast<size_t>(n), std::nullopt);
            for (int i = 0; i < n; ++i) {
                // The type is asked before sqlite3_column_text, whose conversion may change it.
                if (sqlite3_column_type(st, i) == SQLITE_NULL) continue;
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row[static_cast<size_t>(i)] = std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
            }
            if (!visit(row)) {
                rc = SQLITE_DONE;
                break;
            }
        }
        sqlite3_reset(st);
        // Fail returns -1, so this records the message and yields false.
        if (rc != SQLITE_DONE) return Fail() >= 0;
        return true;
    }

    // IMMEDIATE takes the write lock at once, so a busy database makes BEGIN wait, not a later
    // write in the middle of the transaction.
    bool Begin() override { return Script("BEGIN IMMEDIATE"); }
    bool Commit() override { return Script("COMMIT"); }
    void Rollback() override {
        // Some errors make SQLite roll back by itself; autocommit is then on again and a second
        // ROLLBACK would fail.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const std::string& error() const override { return error_; }

private:
    int64_t Fail() {
        error_ = sqlite3_errmsg(db_);
        return -1;
    }

    // Prepared once per text and kept: the store runs the same few statements many times.
    sqlite3_stmt* Bound(const std::string& sql, const Params& params, const std::vector<size_t>& bytes = {}) {
        // The reference points into the map, so a prepared statement lands directly in its entry;
        // after a failure the entry is erased.
        sqlite3_stmt*& st = statements_[sql];
        if (st == nullptr &&
            sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
            Fail();
            sqlite3_finalize(st);
            statements_.erase(sql);
            return nullptr;
        }
        sqlite3_reset(st);
        // Parameters not given this time become NULL instead of keeping the value of the last
        // call. The reset has to come first, because SQLite refuses to bind to a statement in
        // progress.
        sqlite3_clear_bindings(st);
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const bool blob = std::find(bytes.begin(), bytes.end(), i) != bytes.end();
            // nullopt binds NULL, while an empty string stays an empty text. SQLITE_TRANSIENT
            // makes SQLite copy the bytes, so params need not outlive this call.
            const int size = params[i] ? static_cast<int>(params[i]->size()) : 0;
            const int rc = !params[i] ? sqlite3_bind_null(st, at)
                           : blob     ? sqlite3_bind_blob(st, at, params[i]->data(), size, SQLITE_TRANSIENT)
                                      : sqlite3_bind_text(st, at, params[i]->data(), size, SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) {
                Fail();
                return nullptr;
            }
        }
        return st;
    }

    sqlite3* db_;
    bool owned_;
    std::map<std::string, sqlite3_stmt*> statements_;
    std::string error_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string& error) {
    // The inventory names accounts and the software of every machine: the file is private.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot be opened";
        return nullptr;
    }
    // Closing any descriptor of a file drops the process's POSIX locks on it, so this comes before
    // SQLite opens it.
    close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    // From here the object closes db, also on the failure below.
    auto database = std::make_unique<SqliteDatabase>(db);
    if (!database->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) {
        error = path + ": " + database->error();
        return nullptr;
    }
    return database;
}

// The returned object must be destroyed before the lender closes db, since it holds prepared
// statements on it.
std::unique_ptr<Database> BorrowSqlite(sqlite3* db) { return std::make_unique<SqliteDatabase>(db, false); }

bool IsPostgresUrl(std::string_view target) {
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::unique_ptr<Database> OpenDatabase(const std::string& target, std::string& error) {
    return IsPostgresUrl(target) ? OpenPostgres(target, error) : OpenSqlite(target, error);
}

}  // namespace cvnfleet
