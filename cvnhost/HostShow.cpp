#include "cvnhost/HostShow.h"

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
#include "cvnhost/ShowTable.h"
#include "cvnhost/ShowText.h"
#include "cvnhost/SnapshotDatabase.h"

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

bool IsKnownTable(const std::string& table) {
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const ShownType& t) { return table == t.table; });
}

// What show goes through: the types, then the tables of other components (e.g.
// the patch knowledge) by their own names.
struct Entry {
    std::string type, table, what;
    const char* lead = nullptr;
    bool present = false;
};

std::vector<Entry> Entries(const std::vector<std::string>& tables) {
    std::vector<Entry> entries;
    const auto present = [&](const std::string& table) {
        return std::find(tables.begin(), tables.end(), table) != tables.end();
    };
    for (const ShownType& type : kTypes)
        entries.push_back({type.name, type.table, type.what, type.lead, present(type.table)});
    for (const std::string& table : tables) {
        if (!IsKnownTable(table) && !table.starts_with("sqlite_")) entries.push_back({table, table, "", nullptr, true});
    }
    return entries;
}

[[nodiscard]] int Refuse(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost: show: %s\n", message.c_str());
    return code;
}

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int ShowTypes(SnapshotDatabase& db, bool json) {
    std::string error;
    const auto tables = db.Tables(error);
    if (!tables) return Refuse(kExitUnreadable, "HostResource.db: " + error);
    std::vector<std::pair<Entry, std::optional<int64_t>>> counted;
    for (Entry& entry : Entries(*tables)) {
        std::optional<int64_t> rows;
        if (entry.present) rows = db.RowCount(entry.table).value_or(0);
        counted.emplace_back(std::move(entry), rows);
    }
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < counted.size(); ++i) {
            const auto& [e, rows] = counted[i];
            out += i == 0 ? "\n  {\"type\": " : ",\n  {\"type\": ";
            AppendJsonString(out, e.type);
            out += ", \"table\": ";
            AppendJsonString(out, e.table);
            out += ", \"rows\": " + (rows ? std::to_string(*rows) : std::string("null")) + ", \"what\": ";
            AppendJsonString(out, e.what);
            out += "}";
        }
        out += counted.empty() ? "]\n" : "\n]\n";
        Print(out);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [e, count] : counted)
        rows.push_back({e.type, count ? std::to_string(*count) : "-", e.table, e.what});
    size_t left = 0;
    Print(LayOutColumns({"TYPE", "ROWS", "TABLE", "WHAT"}, rows, {false, true, false, false}, 0, left));
    return 0;
}

int ShowTable(SnapshotDatabase& db, const std::string& table, const char* lead, const std::string& label,
              const ShowOptions& options) {
    std::string error;
    const auto tables = db.Tables(error);
    if (!tables) return Refuse(kExitUnreadable, "HostResource.db: " + error);
    if (std::find(tables->begin(), tables->end(), table) == tables->end()) {
        std::fprintf(stderr, "cvnhost: show: %s: table %s not in HostResource.db yet (not inventoried)\n",
                     label.c_str(), table.c_str());
        if (options.json) std::fputs("[]\n", stdout);
        return 0;
    }
    TableRows rows;
    if (!ReadTable(db, table, table == kOutboxTable, AnsiCodePageName(), rows, error))
        return Refuse(kExitUnreadable, "HostResource.db: " + table + ": " + error);
    std::vector<size_t> shown;
    if (!FilterAndSort(rows, options, error)) return Refuse(kExitUsage, label + ": " + error);
    if (options.json) {
        // Every column, unless --columns chooses.
        if (options.columns.empty()) {
            shown.resize(rows.columns.size());
            for (size_t c = 0; c < shown.size(); ++c) shown[c] = c;
        } else if (!ChooseColumns(rows, options, lead, shown, error)) {
            return Refuse(kExitUsage, label + ": " + error);
        }
        Print(RowsAsJson(rows, shown, "") + "\n");
        return 0;
    }
    if (!ChooseColumns(rows, options, lead, shown, error)) return Refuse(kExitUsage, label + ": " + error);
    const size_t width = OutputWidth(options.wide);
    size_t left = 0;
    Print(RowsForPeople(rows, shown, width, left));
    if (left > 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "cvnhost: show: %zu column%s left out to fit %zu characters; --wide shows them all, "
                     "--columns chooses\n",
                     left, left == 1 ? "" : "s", width);
    }
    return 0;
}

// Every type's rows: one JSON document, or one section each for people.
int ShowAll(SnapshotDatabase& db, const ShowOptions& options) {
    std::string error;
    const auto tables = db.Tables(error);
    if (!tables) return Refuse(kExitUnreadable, "HostResource.db: " + error);
    const std::string codePage = AnsiCodePageName();
    const size_t width = OutputWidth(options.wide);
    std::string out = options.json ? "{" : "";
    bool first = true;
    for (const Entry& entry : Entries(*tables)) {
        TableRows rows;
        if (entry.present && !ReadTable(db, entry.table, entry.table == kOutboxTable, codePage, rows, error))
            return Refuse(kExitUnreadable, "HostResource.db: " + entry.table + ": " + error);
        if (options.json) {
            std::vector<size_t> all(rows.columns.size());
            for (size_t c = 0; c < all.size(); ++c) all[c] = c;
            out += first ? "\n  " : ",\n  ";
            AppendJsonString(out, entry.type);
            out += ": " + RowsAsJson(rows, all, "  ");
        } else {
            if (!first) out += "\n";
            out += "== " + entry.type + (entry.what.empty() ? "" : ": " + entry.what);
            if (!entry.present) {
                out += " (not inventoried yet)\n";
            } else {
                out += " (" + std::to_string(rows.rows.size()) + (rows.rows.size() == 1 ? " row)\n" : " rows)\n");
                std::vector<size_t> shown;
                ChooseColumns(rows, options, entry.lead, shown, error);
                size_t left = 0;
                if (!rows.rows.empty()) out += RowsForPeople(rows, shown, width, left);
            }
        }
        first = false;
    }
    if (options.json) out += first ? "}\n" : "\n}\n";
    Print(out);
    return 0;
}

}  // namespace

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
    SnapshotDatabase db;
    std::string error;
    if (!db.Open(path, error)) return Refuse(kExitUnreadable, path + ": " + error);
    if (options.all) return ShowAll(db, options);
    if (options.type.empty()) return ShowTypes(db, options.json);
    if (type == nullptr) {
        // A table of another component, by its own name.
        const auto tables = db.Tables(error);
        if (!tables) return Refuse(kExitUnreadable, path + ": " + error);
        if (std::find(tables->begin(), tables->end(), options.type) == tables->end()) {
            std::string names;
            for (const ShownType& t : kTypes) names += std::string(names.empty() ? "" : ", ") + t.name;
            return Refuse(kExitUsage, "unknown type '" + options.type + "'; the types: " + names +
                                          " (or a table's name; cvnhost show lists them)");
        }
        table = options.type;
    }
    return ShowTable(db, table, type != nullptr ? type->lead : nullptr, options.type, options);
}

bool HoldsInventory(const std::string& home) {
    const std::string path = JoinPath(home, "HostResource.db");
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
    SnapshotDatabase db;
    std::string error;
    if (!db.Open(path, error)) return false;
    const auto tables = db.Tables(error);
    if (!tables) return false;
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const ShownType& type) {
        return type.table != std::string_view(kOutboxTable) &&
               std::find(tables->begin(), tables->end(), type.table) != tables->end() &&
               db.RowCount(type.table).value_or(0) > 0;
    });
}

}  // namespace cvnclient
