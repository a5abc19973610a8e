// Direct reads and writes of a test's database file, beside the code under test.
#pragma once

#include <sqlite3.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakes {

namespace detail {
// Calls `row(statement)` for each row of a query, on a read-only connection.
template <class RowFn>
void ForEachRow(const std::string& dbPath, const std::string& sql, RowFn row) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Column i of the current row as text, NULL written as "NULL".
inline std::string ColumnText(sqlite3_stmt* st, int i) {
    const unsigned char* v = sqlite3_column_text(st, i);
    return v ? std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(st, i)) : "NULL";
}
}  // namespace detail

// Rows of a query as "col1|col2|..." texts (NULL written as "NULL"), in result order.
inline std::vector<std::string> Rows(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> rows;
    detail::ForEachRow(dbPath, sql, [&](sqlite3_stmt* st) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (i) row += '|';
            row += detail::ColumnText(st, i);
        }
        rows.push_back(row);
    });
    return rows;
}

// Rows of a query as column name -> text (NULL written as "NULL"), in result order.
using NamedRow = std::map<std::string, std::string>;
inline std::vector<NamedRow> NamedRows(const std::string& dbPath, const std::string& sql) {
    std::vector<NamedRow> rows;
    detail::ForEachRow(dbPath, sql, [&](sqlite3_stmt* st) {
        NamedRow row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) row[sqlite3_column_name(st, i)] = detail::ColumnText(st, i);
        rows.push_back(row);
    });
    return rows;
}

// Runs SQL on the file; throws with SQLite's text when it fails.
inline void Exec(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

}  // namespace fakes
