#include "cvnhost/SnapshotDatabase.h"

#include <utility>

namespace cvnclient {

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (db_ == nullptr) {
        error_ = "no database";
    } else if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        statement_ = nullptr;
    }
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), error_(std::move(other.error_)) {}

Statement::~Statement() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Statement& Statement::Bind(int index, std::string_view text) {
    if (statement_ != nullptr &&
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        error_ = sqlite3_errmsg(db_);
    return *this;
}

bool Statement::Next() {
    if (statement_ == nullptr || !error_.empty()) return false;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return false;
}

int Statement::ColumnCount() const { return statement_ == nullptr ? 0 : sqlite3_column_count(statement_); }

std::string Statement::ColumnName(int column) const {
    const char* name = statement_ == nullptr ? nullptr : sqlite3_column_name(statement_, column);
    return name == nullptr ? std::string() : std::string(name);
}

Statement::Kind Statement::KindOf(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return Kind::kInteger;
        case SQLITE_FLOAT:
            return Kind::kFloat;
        case SQLITE_TEXT:
            return Kind::kText;
        case SQLITE_BLOB:
            return Kind::kBlob;
        default:
            return Kind::kNull;
    }
}

int64_t Statement::Integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string_view Statement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return {text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

std::string_view Statement::Blob(int column) const {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    if (blob == nullptr) return {};
    return {blob, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

SnapshotDatabase::~SnapshotDatabase() {
    if (db_ != nullptr) sqlite3_close(db_);
}

bool SnapshotDatabase::Open(const std::string& path, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // A file that is not a database opens; its first read fails.
    Statement probe = Prepare("SELECT count(*) FROM sqlite_master;");
    while (probe.Next()) {
    }
    error = probe.error();
    return probe.ok();
}

std::optional<std::vector<std::string>> SnapshotDatabase::Tables(std::string& error) {
    Statement names = Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
    std::vector<std::string> tables;
    while (names.Next()) tables.emplace_back(names.Text(0));
    if (!names.ok()) {
        error = names.error();
        return std::nullopt;
    }
    return tables;
}

std::optional<int64_t> SnapshotDatabase::RowCount(const std::string& table) {
    Statement count = Prepare("SELECT count(*) FROM " + QuotedIdentifier(table) + ";");
    if (!count.Next()) return std::nullopt;
    return count.Integer(0);
}

std::string QuotedIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace cvnclient
