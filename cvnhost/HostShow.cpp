#include "cvnhost/HostShow.h"

#include <iconv.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/Files.h"
#include "common/Text.h"

namespace cvnclient {
namespace {

constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

// The tables the plug-in keeps, by the short name that `show` takes. `lead`
// is the record's key, shown first.
struct ShownType {
    const char* name;
    const char* table;
    const char* lead;
    const char* what;
};

// The snapshot tables of contract/ResourceTypes.def, then the outbox.
#define HOSTRES_SHOW(name, table, lead, what) ShownType{name, table, lead, what},
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) show
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_BASE_TYPE(Slot, index, Interface, Monitor, show) show
constexpr ShownType kTypes[] = {
#include "contract/ResourceTypes.def"
    {"outbox", "tlkHostResOutbox", nullptr, "reports and audit records not yet taken by the host"},
};

constexpr const char* kOutboxTable = "tlkHostResOutbox";

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The type's own name, its singular or plural ("service", "account"), or its table's name, in any case.
const ShownType* FindType(std::string_view name) {
    const std::string wanted = Lower(name);
    for (const ShownType& type : kTypes) {
        const std::string own = type.name;
        if (wanted == own || wanted == Lower(type.table) || wanted + "s" == own || wanted == own + "s" ||
            (own.ends_with("es") && wanted + "es" == own))
            return &type;
    }
    return nullptr;
}

// One code point of UTF-8 at `i` (well-formed input: it comes from the converters).
char32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + length > s.size()) length = 1;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += length;
    return c;
}

bool IsWide(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
        {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& [low, high] : kWide)
        if (c >= low && c <= high) return true;
    return false;
}

bool IsZeroWidth(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

// A cell for the terminal: controls (which would move the cursor or end the
// line) as visible escapes.
std::string ForTerminal(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = NextCodePoint(text, i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The outbox keeps its texts as UTF-16LE, each ending in a NUL unit.
std::vector<std::string> OutboxParts(const void* blob, int bytes) {
    std::vector<std::string> parts;
    std::u16string units(static_cast<size_t>(bytes) / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), blob, units.size() * 2);
    size_t start = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] != 0) continue;
        parts.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start, i - start)));
        start = i + 1;
    }
    if (start < units.size()) parts.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start)));
    return parts;
}

struct Cell {
    enum Kind { kNull, kNumber, kText, kParts } kind = kNull;
    std::string text;                // kNumber, kText: UTF-8
    std::vector<std::string> parts;  // kParts
};

class Database {
public:
    ~Database() {
        if (db_ != nullptr) sqlite3_close(db_);
    }
    // Read-only: never creates the database, never writes it; a writer in WAL mode goes on beside it.
    bool Open(const std::string& path, std::string& error) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            return false;
        }
        sqlite3_busy_timeout(db_, 5000);
        // A file that is not a database opens; its first read fails.
        return Query("SELECT count(*) FROM sqlite_master;", [](sqlite3_stmt*) {}, error);
    }
    // Runs `sql` (with `parameter` bound to its one "?", when given), calling row() for every row.
    template <class Row>
    bool Query(const std::string& sql, Row row, std::string& error, const std::string* parameter = nullptr) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        if (parameter != nullptr)
            sqlite3_bind_text(statement, 1, parameter->data(), static_cast<int>(parameter->size()), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE;
    }

    // The names of the columns `sql` gives, also when it gives no row.
    std::optional<std::vector<std::string>> Columns(const std::string& sql, std::string& error) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) names.emplace_back(sqlite3_column_name(statement, c));
        sqlite3_finalize(statement);
        return names;
    }

private:
    sqlite3* db_ = nullptr;
};

std::string QuotedIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// nullopt when the database cannot be read.
std::optional<bool> TableExists(Database& db, const std::string& table, std::string& error) {
    bool present = false;
    if (!db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;",
                  [&](sqlite3_stmt*) { present = true; }, error, &table))
        return std::nullopt;
    return present;
}

[[nodiscard]] int Refuse(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost: show: %s\n", message.c_str());
    return code;
}

std::string PadRight(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : std::string(width - shown, ' ') + text;
}

// Rows as aligned columns, two spaces apart, without trailing blanks.
void PrintColumns(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& rightAligned) {
    std::vector<size_t> widths(header.size(), 0);
    for (size_t c = 0; c < header.size(); ++c) widths[c] = DisplayWidth(header[c]);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < cells.size(); ++c) {
            if (c > 0) text += "  ";
            const bool last = c + 1 == cells.size();
            text += rightAligned[c] ? PadLeft(cells[c], widths[c]) : last ? cells[c] : PadRight(cells[c], widths[c]);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

struct TableInfo {
    std::string table;
    std::optional<int64_t> rows;  // nullopt: the table does not exist
};

int ShowTypes(Database& db, bool json) {
    std::vector<std::string> tables;
    std::string error;
    if (!db.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;",
                  [&](sqlite3_stmt* s) { tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); },
                  error))
        return Refuse(kExitUnreadable, "HostResource.db: " + error);
    struct Entry {
        std::string type, table, what;
        std::optional<int64_t> rows;
    };
    std::vector<Entry> entries;
    const auto count = [&](const std::string& table) -> std::optional<int64_t> {
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) return std::nullopt;
        int64_t n = 0;
        std::string ignored;
        db.Query("SELECT count(*) FROM " + QuotedIdentifier(table) + ";",
                 [&](sqlite3_stmt* s) { n = sqlite3_column_int64(s, 0); }, ignored);
        return n;
    };
    for (const ShownType& type : kTypes) entries.push_back({type.name, type.table, type.what, count(type.table)});
    // Tables of other components (e.g. the patch knowledge) by their own names.
    for (const std::string& table : tables) {
        const bool known = std::any_of(std::begin(kTypes), std::end(kTypes),
                                       [&](const ShownType& t) { return table == t.table; });
        if (!known && !table.starts_with("sqlite_")) entries.push_back({table, table, "", count(table)});
    }
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            out += i == 0 ? "\n  {\"type\": " : ",\n  {\"type\": ";
            AppendJsonString(out, e.type);
            out += ", \"table\": ";
            AppendJsonString(out, e.table);
            out += ", \"rows\": " + (e.rows ? std::to_string(*e.rows) : std::string("null")) + ", \"what\": ";
            AppendJsonString(out, e.what);
            out += "}";
        }
        out += entries.empty() ? "]\n" : "\n]\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Entry& e : entries) rows.push_back({e.type, e.rows ? std::to_string(*e.rows) : "-", e.table, e.what});
    PrintColumns({"TYPE", "ROWS", "TABLE", "WHAT"}, rows, {false, true, false, false});
    return 0;
}

int ShowTable(Database& db, const std::string& table, const char* lead, const std::string& label, bool json) {
    std::string error;
    const std::optional<bool> present = TableExists(db, table, error);
    if (!present) return Refuse(kExitUnreadable, "HostResource.db: " + error);
    if (!*present) {
        std::fprintf(stderr, "cvnhost: show: %s: table %s not in HostResource.db yet (not inventoried)\n",
                     label.c_str(), table.c_str());
        if (json) std::fputs("[]\n", stdout);
        return 0;
    }

    const std::string codePage = AnsiCodePageName();
    const bool outbox = table == kOutboxTable;
    const std::string select = "SELECT * FROM " + QuotedIdentifier(table) + " ORDER BY rowid;";
    const auto names = db.Columns(select, error);
    if (!names) return Refuse(kExitUnreadable, "HostResource.db: " + table + ": " + error);
    const std::vector<std::string>& columns = *names;
    std::vector<std::vector<Cell>> rows;
    const bool ok = db.Query(
        select,
        [&](sqlite3_stmt* s) {
            const int n = std::min(sqlite3_column_count(s), static_cast<int>(columns.size()));
            std::vector<Cell> row(columns.size());
            for (int c = 0; c < n; ++c) {
                Cell& cell = row[static_cast<size_t>(c)];
                switch (sqlite3_column_type(s, c)) {
                    case SQLITE_NULL:
                        break;
                    case SQLITE_INTEGER:
                    case SQLITE_FLOAT:
                        cell.kind = Cell::kNumber;
                        cell.text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                        break;
                    case SQLITE_BLOB: {
                        const void* blob = sqlite3_column_blob(s, c);
                        const int bytes = sqlite3_column_bytes(s, c);
                        if (outbox) {
                            cell.kind = Cell::kParts;
                            cell.parts = OutboxParts(blob, bytes);
                        } else {
                            cell.kind = Cell::kText;
                            cell.text = std::string("(").append(std::to_string(bytes)).append(" bytes)");
                        }
                        break;
                    }
                    default: {
                        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                        cell.kind = Cell::kText;
                        cell.text = StoredTextToUtf8(
                            std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, c))), codePage);
                    }
                }
            }
            rows.push_back(std::move(row));
        },
        error);
    if (!ok) return Refuse(kExitUnreadable, "HostResource.db: " + table + ": " + error);

    if (json) {
        std::string out = "[";
        for (size_t r = 0; r < rows.size(); ++r) {
            out += r == 0 ? "\n  {" : ",\n  {";
            for (size_t c = 0; c < columns.size(); ++c) {
                if (c > 0) out += ", ";
                AppendJsonString(out, columns[c]);
                out += ": ";
                const Cell& cell = rows[r][c];
                if (cell.kind == Cell::kNull) {
                    out += "null";
                } else if (cell.kind == Cell::kNumber) {
                    out += cell.text;
                } else if (cell.kind == Cell::kParts) {
                    out += "[";
                    for (size_t p = 0; p < cell.parts.size(); ++p) {
                        if (p > 0) out += ", ";
                        AppendJsonString(out, cell.parts[p]);
                    }
                    out += "]";
                } else {
                    AppendJsonString(out, cell.text);
                }
            }
            out += "}";
        }
        out += rows.empty() ? "]\n" : "\n]\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }

    // The key first; the row id and the columns empty in every row are left out.
    std::vector<size_t> shown;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] == "ID") continue;
        const bool used = std::any_of(rows.begin(), rows.end(), [&](const std::vector<Cell>& row) {
            return row[c].kind == Cell::kNumber || row[c].kind == Cell::kParts ||
                   (row[c].kind == Cell::kText && !row[c].text.empty());
        });
        if (used || rows.empty()) shown.push_back(c);
    }
    if (lead != nullptr) {
        const auto it = std::find_if(shown.begin(), shown.end(), [&](size_t c) { return columns[c] == lead; });
        if (it != shown.end()) std::rotate(shown.begin(), it, it + 1);
    }
    std::vector<std::string> header;
    std::vector<bool> right;
    for (const size_t c : shown) {
        header.push_back(columns[c]);
        right.push_back(!rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const std::vector<Cell>& row) {
            return row[c].kind == Cell::kNumber || row[c].kind == Cell::kNull;
        }));
    }
    std::vector<std::vector<std::string>> lines;
    for (const auto& row : rows) {
        std::vector<std::string> line;
        for (const size_t c : shown) {
            const Cell& cell = row[c];
            std::string text = cell.text;
            if (cell.kind == Cell::kParts) {
                // The first text says what the entry is (a message type, an audit category).
                text = cell.parts.empty() ? std::string() : cell.parts.front();
                if (cell.parts.size() > 1) text += " (+" + std::to_string(cell.parts.size() - 1) + " texts)";
            }
            line.push_back(ForTerminal(text));
        }
        lines.push_back(std::move(line));
    }
    PrintColumns(header, lines, right);
    return 0;
}

}  // namespace

size_t DisplayWidth(std::string_view utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        const char32_t c = NextCodePoint(utf8, i);
        width += IsZeroWidth(c) ? 0 : IsWide(c) ? 2 : 1;
    }
    return width;
}

std::string StoredTextToUtf8(std::string_view stored, const std::string& codePage) {
    const auto repairUtf8 = [&] { return Utf16ToUtf8(Utf8ToUtf16(stored)); };
    if (Lower(codePage) == "utf-8" || Lower(codePage) == "utf8") return repairUtf8();
    iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return repairUtf8();
    std::string out;
    char buffer[1024];
    auto* in = const_cast<char*>(stored.data());
    size_t inLeft = stored.size();
    while (inLeft > 0) {
        char* to = buffer;
        size_t toLeft = sizeof buffer;
        const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A byte that does not decode (or a character cut at the end): U+FFFD, then on from the next byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

int RunShow(const ShowOptions& options) {
    const ShownType* type = nullptr;
    std::string table;
    if (!options.type.empty()) {
        type = FindType(options.type);
        if (type != nullptr) table = type->table;
    }
    struct stat st {};
    if (stat(options.home.c_str(), &st) != 0)
        return Refuse(kExitUsage, "home directory " + options.home + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Refuse(kExitUsage, "home directory " + options.home + ": not a directory");
    const std::string path = JoinPath(options.home, "HostResource.db");
    if (stat(path.c_str(), &st) != 0) {
        return Refuse(kExitUsage, path + ": " + std::strerror(errno) +
                                      (errno == ENOENT ? " (no inventory was stored in this home yet)" : ""));
    }
    Database db;
    std::string error;
    if (!db.Open(path, error)) return Refuse(kExitUnreadable, path + ": " + error);
    if (options.type.empty()) return ShowTypes(db, options.json);
    if (type == nullptr) {
        // A table of another component, by its own name.
        const std::optional<bool> present = TableExists(db, options.type, error);
        if (!present) return Refuse(kExitUnreadable, path + ": " + error);
        if (!*present) {
            std::string names;
            for (const ShownType& t : kTypes) names += std::string(names.empty() ? "" : ", ") + t.name;
            return Refuse(kExitUsage, "unknown type '" + options.type + "'; the types: " + names +
                                          " (or a table's name; cvnhost show lists them)");
        }
        table = options.type;
    }
    return ShowTable(db, table, type != nullptr ? type->lead : nullptr, options.type, options.json);
}

}  // namespace cvnclient
