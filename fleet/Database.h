// The two databases behind the fleet store, reached through one small interface:
// statements with bound parameters only (written with ?1, ?2 ...; the PostgreSQL
// side numbers them $1, $2 ...), rows of texts, and transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace cvnfleet {

enum class Dialect { kSqlite, kPostgres };

using Value = std::optional<std::string>;  // nullopt is NULL
using Params = std::vector<Value>;
using Row = std::vector<Value>;

inline Value Text(std::string_view text) { return std::string(text); }
inline Value Number(int64_t n) { return std::to_string(n); }

class Database {
public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;
    // A statement without parameters and without rows (the schema).
    virtual bool Script(const std::string& sql) = 0;
    // The rows changed, or -1 with error() set.
    virtual int64_t Run(const std::string& sql, const Params& params) = 0;
    // As Run, the parameters at the 0-based positions `bytes` bound as bytes (BLOB, bytea), not text.
    virtual int64_t RunWithBytes(const std::string& sql, const Params& params, const std::vector<size_t>& bytes) = 0;
    // Each row until `visit` returns false; false with error() set on a failure.
    virtual bool Query(const std::string& sql, const Params& params, const std::function<bool(const Row&)>& visit) = 0;
    virtual bool Begin() = 0;
    virtual bool Commit() = 0;
    virtual void Rollback() = 0;
    virtual const std::string& error() const = 0;
    // The last failure was a conflict with another writer (a serialization failure, a
    // deadlock, a unique key taken meanwhile): the transaction may succeed when run again.
    virtual bool conflict() const { return false; }

    // Every row (bounded by the statement's own LIMIT).
    std::optional<std::vector<Row>> All(const std::string& sql, const Params& params) {
        std::vector<Row> rows;
        if (!Query(sql, params, [&](const Row& row) {
                rows.push_back(row);
                return true;
            }))
            return std::nullopt;
        return rows;
    }
};

// `target` is a SQLite file path, or a postgresql:// (postgres://) URL as libpq takes it.
std::unique_ptr<Database> OpenDatabase(const std::string& target, std::string& error);
bool IsPostgresUrl(std::string_view target);

std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string& error);
std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string& error);
// A connection its owner opened and closes (the receiver's file, shared with its fleet tables).
std::unique_ptr<Database> BorrowSqlite(sqlite3* db);

}  // namespace cvnfleet
