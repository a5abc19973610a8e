// The home's HostResource.db as "cvnhost show" reads it: read-only, through
// statements that step row by row and give typed cells; SQLite's errors as texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvnclient {

class SnapshotDatabase;

// One prepared statement. A statement that failed to prepare steps no row and
// keeps the reason in error().
class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds a text to the 1-based parameter `index`.
    Statement& Bind(int index, std::string_view text);
    // The next row: true while there is one; false at the end or on an error (then !ok()).
    bool Next();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The columns, also before the first row and when there is none.
    int ColumnCount() const;
    std::string ColumnName(int column) const;

    // The current row's cells.
    enum class Kind { kNull, kInteger, kFloat, kText, kBlob };
    Kind KindOf(int column) const;
    int64_t Integer(int column) const;
    std::string_view Text(int column) const;  // also a number's text
    std::string_view Blob(int column) const;

private:
    friend class SnapshotDatabase;
    Statement(sqlite3* db, const std::string& sql);

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    std::string error_;
};

class SnapshotDatabase {
public:
    SnapshotDatabase() = default;
    SnapshotDatabase(const SnapshotDatabase&) = delete;
    SnapshotDatabase& operator=(const SnapshotDatabase&) = delete;
    ~SnapshotDatabase();

    // Read-only: never creates the database, never writes it; a writer in WAL
    // mode goes on beside it. False with the reason in `error` when the file
    // cannot be opened or is not a database.
    bool Open(const std::string& path, std::string& error);

    Statement Prepare(const std::string& sql) { return Statement(db_, sql); }

    // The names of the tables, sorted; nullopt (with `error`) when the database cannot be read.
    std::optional<std::vector<std::string>> Tables(std::string& error);
    // The rows of `table`; nullopt when it cannot be counted.
    std::optional<int64_t> RowCount(const std::string& table);

private:
    sqlite3* db_ = nullptr;
};

// `name` as an SQL identifier: in double quotes, a quote doubled.
std::string QuotedIdentifier(std::string_view name);

}  // namespace cvnclient
