#include "cvnhost/ShowTable.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "common/Text.h"
#include "cvnhost/ShowText.h"

namespace cvnclient {
namespace {

// A column is not cut narrower than this (or its header): the last columns are left out instead.
constexpr size_t kNarrowest = 10;
constexpr size_t kGap = 2;

// The outbox keeps its texts as UTF-16LE, each ending in a NUL unit.
std::vector<std::string> OutboxParts(std::string_view blob) {
    std::vector<std::string> parts;
    std::u16string units(blob.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), blob.data(), units.size() * 2);
    size_t start = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] != 0) continue;
        parts.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start, i - start)));
        start = i + 1;
    }
    if (start < units.size()) parts.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start)));
    return parts;
}

// What people read of a cell: a fixed word with its gloss; of the outbox's
// texts the first, which says what the entry is (a message type, an audit category).
std::string ShownText(const std::string& column, const Cell& cell) {
    if (cell.kind == Cell::kParts) {
        std::string text = cell.parts.empty() ? std::string() : cell.parts.front();
        if (cell.parts.size() > 1) text += " (+" + std::to_string(cell.parts.size() - 1) + " texts)";
        return text;
    }
    const std::string_view gloss = Gloss(column, cell.text);
    return gloss.empty() ? cell.text : cell.text + " (" + std::string(gloss) + ")";
}

bool Matches(const std::string& column, const Cell& cell, const ShowFilter& filter) {
    const std::string wanted = Lower(filter.value);
    const auto test = [&](std::string_view text) {
        const std::string have = Lower(text);
        return filter.contains ? have.find(wanted) != std::string::npos : have == wanted;
    };
    if (cell.kind == Cell::kParts) return std::any_of(cell.parts.begin(), cell.parts.end(), test);
    const std::string_view gloss = Gloss(column, cell.text);
    return test(cell.text) || (!gloss.empty() && test(gloss));
}

std::optional<double> AsNumber(const Cell& cell) {
    if (cell.kind != Cell::kNumber && cell.kind != Cell::kText) return std::nullopt;
    if (cell.text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(cell.text.c_str(), &end);
    if (end == nullptr || *end != 0 || errno != 0) return std::nullopt;
    return value;
}

// Empty cells first; numbers before texts and by value; texts by their letters.
bool Before(const Cell& a, const Cell& b) {
    const std::string& ta = a.kind == Cell::kParts ? (a.parts.empty() ? a.text : a.parts.front()) : a.text;
    const std::string& tb = b.kind == Cell::kParts ? (b.parts.empty() ? b.text : b.parts.front()) : b.text;
    if (ta.empty() != tb.empty()) return ta.empty();
    const auto na = AsNumber(a), nb = AsNumber(b);
    if (na && nb) return *na < *nb;
    if (na.has_value() != nb.has_value()) return na.has_value();
    const std::string la = Lower(ta), lb = Lower(tb);
    return la != lb ? la < lb : ta < tb;
}

std::string FieldList(const TableRows& table) {
    std::string out;
    for (const std::string& column : table.columns) {
        out += (out.empty() ? "" : ", ") + column;
        const std::string header = ColumnHeader(column);
        if (FieldKey(header) != FieldKey(column)) out += " (" + header + ")";
    }
    return out;
}

bool UnknownField(const TableRows& table, const std::string& option, const std::string& field, std::string& error) {
    error = option + ": no field '" + field + "'; the fields: " + FieldList(table);
    return false;
}

std::string PadRight(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : std::string(width - shown, ' ') + text;
}

size_t LineWidth(const std::vector<size_t>& widths, size_t count) {
    if (count == 0) return 0;
    return std::accumulate(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(count), size_t{0}) +
           kGap * (count - 1);
}

// The widths of the first `count` columns cut to `width`: every column wider
// than a common cap gets the cap (never less than its narrowest), and what the
// cap leaves over goes to the first cut columns.
std::vector<size_t> FittedWidths(const std::vector<size_t>& natural, const std::vector<size_t>& narrowest, size_t count,
                                 size_t width) {
    std::vector<size_t> capped(natural.begin(), natural.begin() + static_cast<std::ptrdiff_t>(count));
    if (LineWidth(capped, count) <= width) return capped;
    for (size_t cap = *std::max_element(capped.begin(), capped.end()); cap > 0; --cap) {
        for (size_t c = 0; c < count; ++c) capped[c] = std::max(narrowest[c], std::min(natural[c], cap));
        if (LineWidth(capped, count) <= width) break;
    }
    if (count == 1) capped[0] = std::min(natural[0], width);  // the one column left, however narrow
    for (size_t c = 0; c < count && LineWidth(capped, count) < width; ++c) {
        if (capped[c] < natural[c]) capped[c] += std::min(width - LineWidth(capped, count), natural[c] - capped[c]);
    }
    return capped;
}

}  // namespace

bool ReadTable(SnapshotDatabase& db, const std::string& table, bool outbox, const std::string& codePage, TableRows& out,
               std::string& error) {
    Statement select = db.Prepare("SELECT * FROM " + QuotedIdentifier(table) + " ORDER BY rowid;");
    out.columns.clear();
    out.rows.clear();
    for (int c = 0; c < select.ColumnCount(); ++c) out.columns.push_back(select.ColumnName(c));
    const int count = static_cast<int>(out.columns.size());
    while (select.Next()) {
        std::vector<Cell> row(out.columns.size());
        for (int c = 0; c < count; ++c) {
            Cell& cell = row[static_cast<size_t>(c)];
            switch (select.KindOf(c)) {
                case Statement::Kind::kNull:
                    break;
                case Statement::Kind::kInteger:
                case Statement::Kind::kFloat:
                    cell.kind = Cell::kNumber;
                    cell.text = select.Text(c);
                    break;
                case Statement::Kind::kBlob:
                    if (outbox) {
                        cell.kind = Cell::kParts;
                        cell.parts = OutboxParts(select.Blob(c));
                    } else {
                        cell.kind = Cell::kText;
                        cell.text = "(" + std::to_string(select.Blob(c).size()) + " bytes)";
                    }
                    break;
                case Statement::Kind::kText:
                    cell.kind = Cell::kText;
                    cell.text = StoredTextToUtf8(select.Text(c), codePage);
                    break;
            }
        }
        out.rows.push_back(std::move(row));
    }
    error = select.error();
    return select.ok();
}

std::optional<size_t> FindColumn(const TableRows& table, const std::string& field) {
    const std::string key = FieldKey(field);
    if (key.empty()) return std::nullopt;
    for (size_t c = 0; c < table.columns.size(); ++c)
        if (FieldKey(table.columns[c]) == key) return c;
    for (size_t c = 0; c < table.columns.size(); ++c)
        if (FieldKey(ColumnHeader(table.columns[c])) == key) return c;
    return std::nullopt;
}

bool FilterAndSort(TableRows& table, const ShowOptions& options, std::string& error) {
    std::vector<std::pair<size_t, const ShowFilter*>> filters;
    for (const ShowFilter& filter : options.filters) {
        const auto column = FindColumn(table, filter.field);
        if (!column) return UnknownField(table, "--where", filter.field, error);
        filters.emplace_back(*column, &filter);
    }
    std::erase_if(table.rows, [&](const std::vector<Cell>& row) {
        return !std::all_of(filters.begin(), filters.end(),
                            [&](const auto& f) { return Matches(table.columns[f.first], row[f.first], *f.second); });
    });
    if (options.sort.empty()) return true;
    const auto key = FindColumn(table, options.sort);
    if (!key) return UnknownField(table, "--sort", options.sort, error);
    std::stable_sort(table.rows.begin(), table.rows.end(), [&](const std::vector<Cell>& a, const std::vector<Cell>& b) {
        return options.descending ? Before(b[*key], a[*key]) : Before(a[*key], b[*key]);
    });
    return true;
}

bool ChooseColumns(const TableRows& table, const ShowOptions& options, const char* lead, std::vector<size_t>& shown,
                   std::string& error) {
    shown.clear();
    if (!options.columns.empty()) {
        for (const std::string& field : options.columns) {
            const auto column = FindColumn(table, field);
            if (!column) return UnknownField(table, "--columns", field, error);
            shown.push_back(*column);
        }
        return true;
    }
    for (size_t c = 0; c < table.columns.size(); ++c) {
        if (table.columns[c] == "ID") continue;
        const bool used = std::any_of(table.rows.begin(), table.rows.end(), [&](const std::vector<Cell>& row) {
            return row[c].kind == Cell::kNumber || row[c].kind == Cell::kParts ||
                   (row[c].kind == Cell::kText && !row[c].text.empty());
        });
        if (used || table.rows.empty()) shown.push_back(c);
    }
    if (lead != nullptr) {
        const auto it = std::find_if(shown.begin(), shown.end(), [&](size_t c) { return table.columns[c] == lead; });
        if (it != shown.end()) std::rotate(shown.begin(), it, it + 1);
    }
    return true;
}

std::string RowsAsJson(const TableRows& table, const std::vector<size_t>& columns, const std::string& indent) {
    std::string out = "[";
    for (size_t r = 0; r < table.rows.size(); ++r) {
        out += (r == 0 ? "\n  " : ",\n  ") + indent + "{";
        for (size_t i = 0; i < columns.size(); ++i) {
            const size_t c = columns[i];
            if (i > 0) out += ", ";
            AppendJsonString(out, table.columns[c]);
            out += ": ";
            const Cell& cell = table.rows[r][c];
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
    out += table.rows.empty() ? "]" : "\n" + indent + "]";
    return out;
}

std::string RowsForPeople(const TableRows& table, const std::vector<size_t>& columns, size_t width, size_t& left) {
    std::vector<std::string> header;
    std::vector<bool> right;
    for (const size_t c : columns) {
        header.push_back(ColumnHeader(table.columns[c]));
        right.push_back(!table.rows.empty() &&
                        std::all_of(table.rows.begin(), table.rows.end(), [&](const std::vector<Cell>& row) {
                            return row[c].kind == Cell::kNumber || row[c].kind == Cell::kNull;
                        }));
    }
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size());
    for (const auto& row : table.rows) {
        std::vector<std::string> line;
        for (const size_t c : columns) line.push_back(ForTerminal(ShownText(table.columns[c], row[c])));
        lines.push_back(std::move(line));
    }
    return LayOutColumns(header, lines, right, width, left);
}

std::string LayOutColumns(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& rightAligned, size_t width, size_t& left) {
    std::vector<size_t> natural(header.size(), 0);
    for (size_t c = 0; c < header.size(); ++c) natural[c] = DisplayWidth(header[c]);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size() && c < natural.size(); ++c)
            natural[c] = std::max(natural[c], DisplayWidth(row[c]));
    }
    size_t count = header.size();
    std::vector<size_t> widths = natural;
    const bool cut = width != 0 && LineWidth(natural, count) > width;
    if (cut) {
        // A column keeps its header whole, and at least a few characters of its texts.
        std::vector<size_t> narrowest(natural.size());
        for (size_t c = 0; c < natural.size(); ++c)
            narrowest[c] = std::min(natural[c], std::max(DisplayWidth(header[c]), kNarrowest));
        // As many columns as fit at their narrowest, at least one.
        while (count > 1 && LineWidth(narrowest, count) > width) --count;
        widths = FittedWidths(natural, narrowest, count, width);
    }
    left = header.size() - count;
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < count && c < cells.size(); ++c) {
            if (c > 0) text += std::string(kGap, ' ');
            const std::string cell = cut ? CutToWidth(cells[c], widths[c]) : cells[c];
            const bool last = c + 1 == count;
            text += rightAligned[c] ? PadLeft(cell, widths[c]) : last ? cell : PadRight(cell, widths[c]);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    return out;
}

size_t OutputWidth(bool wide) {
    if (wide) return 0;
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == 0 && value > 0 && value < 100000) return static_cast<size_t>(value);
    }
    return isatty(STDOUT_FILENO) ? 80 : 0;
}

}  // namespace cvnclient
