// cvnhost-fleet: the fleet's inventory, from receivers' databases, for people
// (tables, fixed Chinese texts glossed in English) and scripts (--json, stored values).
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Decode.h"
#include "fleet/FleetStore.h"
#include "fleet/Ingest.h"
#include "fleet/Kinds.h"
#ifdef CVN_FLEET_WEB
#include <csignal>

#include "fleet/web/FleetServer.h"
#endif

namespace {

using namespace cvnfleet;

// Exit status 1 is for a command that was understood but failed, 2 for one that was asked for
// wrongly, unknown kinds included, so scripts can tell them apart.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Also written out in kUsage as 100; the two have to change together.
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000000;

constexpr const char* kUsage =
    "usage: cvnhost-fleet --db DB [--json] [--limit N] COMMAND\n"
    "  DB: a SQLite file, or a postgresql:// URL (a cvnhost-receive --db too: the state it keeps)\n"
    "commands:\n"
    "  ingest RECEIVED_DB            apply the reports of a cvnhost-receive database (resumable)\n"
    "  machines                      every machine\n"
    "  machine TERMINAL [KIND]       one machine, or its current records of a kind\n"
    "  find KIND FIELD=VALUE ...     machines whose current records match (also !=, <, <=, >, >= by\n"
    "                                Debian version order), e.g. find software name=openssl 'version<3.0'\n"
    "  changes [--since TIME] [--terminal T] [--kind K]\n"
    "                                every Add, Update and Delete (from TIME on, else the latest)\n"
    "  anomalies                     what an ingest could not apply\n"
    "  kinds                         the kinds of records and their key elements\n"
    "  serve [--listen ADDRESS:PORT] [--tls-cert FILE --tls-key FILE] [--token-file FILE]\n"
    "                                the fleet page (default 127.0.0.1:8080); another address than the\n"
    "                                loopback needs TLS and a token (Authorization: Bearer)\n"
    "--limit: at most N rows (default 100)\n";

// Code points of UTF-8 (well-formed: it comes from the XML parser or the database).
char32_t Next(std::string_view s, size_t& i) {
    // Worked example: 中 is E4 B8 AD. E4 >> 4 is 14, so n is 3 and c starts at 4; the next bytes
    // make it 0x138 and then 0x4E2D. i must be below s.size() on entry.
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end counts as a single byte, so i never passes s.size() and the
    // callers' loops end.
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// Ranges of East Asian characters that terminals draw two columns wide, such as 0x4E2D in the
// range from 0x2E80, or the full-width colon 0xFF1A.
bool Wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// A cell for the terminal: the gloss of a fixed text, controls as visible escapes, the key's parts joined.
std::string Cell(std::string_view value) {
    const std::string glossed = Gloss(DisplayKey(value));
    std::string out;
    for (size_t i = 0; i < glossed.size();) {
        const size_t start = i;
        const char32_t c = Next(glossed, i);
        // These are the C0 controls, DEL and the C1 controls. ESC turns into the four characters
        // \x1b and a newline into \x0a, so a stored value can neither steer the terminal nor break
        // its row.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(glossed, start, i - start);
        }
    }
    return out;
}

// Counts terminal columns, not bytes: 软件 v1 has 9 bytes but takes 7 columns.
size_t Width(std::string_view s) {
    size_t w = 0;
    for (size_t i = 0; i < s.size();) w += Wide(Next(s, i)) ? 2 : 1;
    return w;
}

// The number of columns comes from head, and no row may be longer than it, because widths has one
// entry per heading. Values go through Cell before they are measured, so that glosses and escapes
// count at the width they are printed with; headings go out as given.
void PrintTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> cells;
    bool titled = false;
    // With every heading empty the title row is left out, yet head still sets the number of
    // columns.
    for (const std::string& h : head) titled = titled || !h.empty();
    if (titled) cells.push_back(head);
    for (const auto& row : rows) {
        std::vector<std::string> line;
        for (const std::string& v : row) line.push_back(Cell(v));
        cells.push_back(std::move(line));
    }
    std::vector<size_t> widths(head.size(), 0);
    for (const auto& row : cells)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    for (const auto& row : cells) {
        std::string line;
        // Each cell but the last is padded to its column's width plus two spaces: a value of 7
        // columns in a column of 10 gets 5. The last stays bare, so padding never ends a line.
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        std::cout << line << '\n';
    }
}

// Parses without exceptions; text that is not JSON gives an empty object, so one bad record does
// not stop a whole listing. ordered_json keeps the fields in their stored order.
nlohmann::ordered_json Fields(const std::string& json) {
    auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    return parsed.is_discarded() ? nlohmann::ordered_json::object() : parsed;
}

// A kind without a detail passes nullptr here and gets an empty cell. The name must match the
// stored spelling exactly; a missing field or a value that is not a string also gives empty text.
std::string FieldText(const std::string& json, const char* name) {
    if (name == nullptr) return {};
    const auto object = Fields(json);
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Chinese text stays readable since ASCII escaping is off, and the replace handler puts U+FFFD for
// invalid UTF-8 where dump would otherwise throw.
void PrintJson(const nlohmann::ordered_json& value) {
    std::cout << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Field values are the stored ones, without Gloss, and fields is nested as an object rather than
// as a string of JSON.
nlohmann::ordered_json RecordJson(const CurrentRecord& r) {
    return {{"terminal", r.terminal},        {"host_name", r.hostName},    {"kind", r.kind},
            {"key", DisplayKey(r.key)},      {"fields", Fields(r.fields)}, {"first_seen", r.firstSeen},
            {"last_changed", r.lastChanged}, {"instance", r.instance},     {"sequence", r.sequence}};
}

struct Options {
    std::string db;
    bool json = false;
    int64_t limit = kDefaultLimit;
    ChangeFilter changes;
    // The command and its arguments in the order given; words[0] is the command.
    std::vector<std::string> words;
    std::string listen, tlsCert, tlsKey, tokenFile;  // serve
};

// Returns the exit status so that callers can end with it in one statement. The text goes to
// stderr, which leaves stdout to the results.
int Usage(const std::string& why) {
    std::cerr << "cvnhost-fleet: " << why << "\n" << kUsage;
    return kExitUsage;
}

int Failed(const std::string& why) {
    std::cerr << "cvnhost-fleet: " << why << "\n";
    return kExitFailed;
}

// Prints the reason itself, so callers that get nullptr only return kExitUsage.
const KindDescription* KindOrNull(const std::string& name) {
    const KindDescription* kind = FindKind(name);
    if (kind == nullptr) std::cerr << "cvnhost-fleet: no kind " << name << " (see `cvnhost-fleet kinds`)\n";
    return kind;
}

// A result that tests false is a store failure; an empty list is a success that prints the
// headings alone, or an empty array with --json.
int Machines(FleetStore& store, const Options& o) {
    const auto machines = store.Machines(o.limit);
    if (!machines) return Failed(store.error());
    if (o.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Machine& m : *machines) out.push_back(MachineJson(m));
        PrintJson(out);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Machine& m : *machines)
        rows.push_back({m.terminal, m.hostName, m.os, m.ip, m.owner, std::to_string(m.instances), m.firstReport,
                        m.lastReport, m.lastInventory});
    PrintTable({"TERMINAL", "HOST", "OS", "IP", "OWNER", "INSTANCES", "FIRST REPORT", "LAST REPORT", "LAST INVENTORY"},
               rows);
    return 0;
}

// Relies on main for two or three words. The machine is looked up first even when a kind is given,
// so an unknown terminal is an error and not an empty list of records.
int OneMachine(FleetStore& store, const Options& o) {
    const std::string& terminal = o.words[1];
    const auto machine = store.FindMachine(terminal);
    // The two causes of a missing machine are told apart by the store's error text: empty is taken
    // to mean that the lookup worked and found none.
    if (!machine) return Failed(store.error().empty() ? "no machine " + terminal : store.error());
    if (o.words.size() == 3) {
        const KindDescription* kind = KindOrNull(o.words[2]);
        if (kind == nullptr) return kExitUsage;
        const auto records = store.Records(terminal, *kind, o.limit);
        if (!records) return Failed(store.error());
        if (o.json) {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const CurrentRecord& r : *records) out.push_back(RecordJson(r));
            PrintJson(out);
            return 0;
        }
        std::vector<std::vector<std::string>> rows;
        if (kind->keys.empty()) {  // one record: its fields, one a line
            for (const CurrentRecord& r : *records) {
                // Kept in a variable because items() only refers to the object; a temporary could
                // be gone before the loop body ran.
                const auto fields = Fields(r.fields);
                for (const auto& item : fields.items())
                    rows.push_back({item.key(), item.value().is_string() ? item.value().get<std::string>() : ""});
            }
            PrintTable({"FIELD", "VALUE"}, rows);
            return 0;
        }
        for (const CurrentRecord& r : *records)
            rows.push_back({r.key, FieldText(r.fields, kind->detail), r.lastChanged});
        // A kind without a detail keeps the middle column, blank, since a null pointer cannot
        // become a std::string.
        PrintTable({"KEY", kind->detail != nullptr ? kind->detail : "", "LAST CHANGED"}, rows);
        return 0;
    }
    const auto counts = store.KindCounts(terminal);
    if (!counts) return Failed(store.error());
    if (o.json) {
        nlohmann::ordered_json out = MachineJson(*machine);
        // Set before the loop, so a machine with no records shows an empty object and not a
        // missing member.
        out["records"] = nlohmann::ordered_json::object();
        for (const auto& [kind, n] : *counts) out["records"][kind] = n;
        PrintJson(out);
        return 0;
    }
    const Machine& m = *machine;
    std::vector<std::vector<std::string>> rows = {{"terminal", m.terminal},
                                                  {"host name", m.hostName},
                                                  {"OS", m.os},
                                                  {"IP", m.ip},
                                                  {"MAC", m.mac},
                                                  {"owner", m.owner},
                                                  {"instance", m.instance},
                                                  {"instances", std::to_string(m.instances)},
                                                  {"first report", m.firstReport},
                                                  {"last report", m.lastReport},
                                                  {"last inventory", m.lastInventory}};
    for (const auto& [kind, n] : *counts) rows.push_back({kind, std::to_string(n) + " records"});
    // Two empty headings make PrintTable align two columns without a title row.
    PrintTable({"", ""}, rows);
    return 0;
}

// The word after the command is the kind, and main makes sure that at least one more word follows.
// Every condition is parsed before the store is asked, so one bad condition stops the command with
// the usage text.
int Find(FleetStore& store, const Options& o) {
    const KindDescription* kind = KindOrNull(o.words[1]);
    if (kind == nullptr) return kExitUsage;
    std::vector<Condition> conditions;
    for (size_t i = 2; i < o.words.size(); ++i) {
        auto c = Condition::Parse(o.words[i]);
        if (!c) return Usage("not a condition: " + o.words[i] + " (FIELD=VALUE, FIELD<VERSION, ...)");
        conditions.push_back(std::move(*c));
    }
    const auto found = store.Find(*kind, conditions, o.limit);
    if (!found) return Failed(store.error());
    if (o.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const CurrentRecord& r : *found) out.push_back(RecordJson(r));
        PrintJson(out);
        return 0;
    }
    std::vector<std::string> head = {"TERMINAL", "HOST", "KEY"};
    std::vector<std::string> shown;
    if (kind->detail != nullptr) shown.push_back(kind->detail);
    for (const Condition& c : conditions) {
        // A field already visible gets no second column. For a kind with the key Name and the
        // detail Version, name=x and version<3.0 add nothing, while vendor=y adds vendor. A key of
        // several parts does not count here, so port=22 on ports, keyed by protocol, address and
        // port, can have a column of its own.
        const bool isKey = kind->keys.size() == 1 && EqualsIgnoringCase(c.field, kind->keys[0]);
        bool already = isKey;
        for (const std::string& s : shown) already = already || EqualsIgnoringCase(s, c.field);
        if (!already) shown.push_back(c.field);
    }
    // The names as stored, from a record found.
    const auto firstFields = Fields(found->empty() ? std::string("{}") : found->front().fields);
    // People may type VERSION for Version. FieldText needs the exact name, so the spelling is
    // taken from the first record; with nothing found, the typed names stay as headings.
    for (std::string& s : shown) {
        for (const auto& item : firstFields.items())
            if (EqualsIgnoringCase(item.key(), s)) s = item.key();
    }
    for (const std::string& s : shown) head.push_back(s);
    std::vector<std::vector<std::string>> rows;
    for (const CurrentRecord& r : *found) {
        std::vector<std::string> row = {r.terminal, r.hostName, r.key};
        for (const std::string& s : shown) row.push_back(FieldText(r.fields, s.c_str()));
        rows.push_back(std::move(row));
    }
    PrintTable(head, rows);
    return 0;
}

int Changes(FleetStore& store, const Options& o) {
    ChangeFilter filter = o.changes;
    if (!filter.kind.empty()) {
        const KindDescription* kind = KindOrNull(filter.kind);
        if (kind == nullptr) return kExitUsage;
        // FindKind accepts port, Ports or PORT for ports; the filter gets the table's own name.
        filter.kind = kind->kind;
    }
    const auto changes = store.Changes(filter, o.limit);
    if (!changes) return Failed(store.error());
    if (o.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Change& c : *changes)
            out.push_back({{"received", c.received},
                           {"terminal", c.terminal},
                           {"instance", c.instance},
                           {"sequence", c.sequence},
                           {"kind", c.kind},
                           {"action", c.action},
                           {"key", DisplayKey(c.key)},
                           {"fields", Fields(c.fields)}});
        PrintJson(out);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Change& c : *changes) {
        // A kind that the table does not know still gets its line, only without a detail; failing
        // here would hide the change.
        const KindDescription* kind = FindKind(c.kind);
        rows.push_back({c.received, c.terminal, c.kind, c.action, c.key,
                        kind != nullptr ? FieldText(c.fields, kind->detail) : ""});
    }
    PrintTable({"RECEIVED", "TERMINAL", "KIND", "ACTION", "KEY", "DETAIL"}, rows);
    return 0;
}

// The table leaves out terminal and origin, which --json has; for rows taken from reports, the
// topic made during ingest already contains the terminal.
int Anomalies(FleetStore& store, const Options& o) {
    const auto anomalies = store.Anomalies(o.limit);
    if (!anomalies) return Failed(store.error());
    if (o.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Anomaly& a : *anomalies)
            out.push_back({{"received", a.received},
                           {"source", a.source},
                           {"origin", a.origin},
                           {"topic", a.topic},
                           {"terminal", a.terminal},
                           {"sequence", a.sequence},
                           {"problem", a.problem},
                           {"size", a.size}});
        PrintJson(out);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Anomaly& a : *anomalies)
        rows.push_back({a.received, a.topic, a.sequence, a.problem, std::to_string(a.size), a.source});
    PrintTable({"RECEIVED", "TOPIC", "SEQUENCE", "PROBLEM", "BYTES", "SOURCE"}, rows);
    return 0;
}

// Reads only the table of kinds, which is why it takes no store and main can run it without --db.
int KindsList(const Options& o) {
    if (o.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const KindDescription& k : Kinds()) {
            nlohmann::ordered_json keys = nlohmann::ordered_json::array();
            for (const char* key : k.keys) keys.push_back(key);
            out.push_back({{"kind", k.kind}, {"type", k.typeElement}, {"record", k.recordElement}, {"keys", keys}});
        }
        PrintJson(out);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const KindDescription& k : Kinds()) {
        std::string keys;
        for (const char* key : k.keys) keys += (keys.empty() ? "" : ", ") + std::string(key);
        rows.push_back({k.kind, k.typeElement, k.recordElement, keys.empty() ? "(one record)" : keys});
    }
    PrintTable({"KIND", "REPORT TYPE", "RECORD", "KEY"}, rows);
    return 0;
}

// Until SIGINT or SIGTERM; the signals are taken by a thread of their own, not a handler.
int Serve(FleetStore& store, const Options& o) {
#ifdef CVN_FLEET_WEB
    web::ServeOptions serve;
    if (!o.listen.empty() && !web::ParseListen(o.listen, serve))
        return Usage("--listen takes ADDRESS:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
    serve.certFile = o.tlsCert;
    serve.keyFile = o.tlsKey;
    serve.tokenFile = o.tokenFile;
    // Checked before the server is made, so a bad combination of options ends as a usage error.
    if (const std::string why = web::CheckServeOptions(serve); !why.empty()) return Usage(why);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // Blocked before the server is made, because new threads inherit the mask: a signal then stays
    // pending until sigwait below takes it, instead of ending the process from some server thread.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    web::FleetServer server(store, serve);
    std::string error;
    if (!server.Start(error)) return Failed(error);
    // An IPv6 address needs brackets before the port: ::1 with port 8080 is printed as [::1]:8080.
    const bool bracketed = serve.host.find(':') != std::string::npos;
    std::cerr << "cvnhost-fleet: serving the fleet page on " << (server.tls() ? "https://" : "http://")
              << (bracketed ? "[" + serve.host + "]" : serve.host) << ":" << server.port() << "/"
              << (o.tokenFile.empty() ? "" : " (a bearer token is needed)") << std::endl;
    int signal = 0;
    // This thread sleeps here while the server works; either signal leads to Stop and exit status
    // 0.
    sigwait(&stopping, &signal);
    server.Stop();
    return 0;
#else
    (void)store;
    (void)o;
    return Failed("this cvnhost-fleet was built without cpp-httplib: no serve");
#endif
}

}  // namespace

// Reads all options first, wherever they stand among the words, then checks the shape of the
// command, and only then opens the store, so a mistyped command never touches the database. A
// repeated option takes its last value, and options that a command does not use are accepted and
// ignored.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like and moves i past it; false means that the
        // option was the last argument.
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--db") {
            if (!value(o.db)) return Usage("--db needs a value");
        } else if (arg == "--limit") {
            std::string text;
            if (!value(text)) return Usage("--limit needs a value");
            char* end = nullptr;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            // 10x fails because end stops at the x. A number too large for long long comes back
            // from strtoll as the largest one and fails the upper bound.
            if (text.empty() || *end != 0 || n < 1 || n > kMaxLimit)
                return Usage("--limit takes a number from 1 to " + std::to_string(kMaxLimit));
            o.limit = n;
        } else if (arg == "--since") {
            if (!value(o.changes.since)) return Usage("--since needs a time");
        } else if (arg == "--terminal") {
            if (!value(o.changes.terminal)) return Usage("--terminal needs a value");
        } else if (arg == "--kind") {
            if (!value(o.changes.kind)) return Usage("--kind needs a value");
        } else if (arg == "--listen") {
            if (!value(o.listen)) return Usage("--listen needs ADDRESS:PORT");
        } else if (arg == "--tls-cert") {
            if (!value(o.tlsCert)) return Usage("--tls-cert needs a file");
        } else if (arg == "--tls-key") {
            if (!value(o.tlsKey)) return Usage("--tls-key needs a file");
        } else if (arg == "--token-file") {
            if (!value(o.tokenFile)) return Usage("--token-file needs a file");
        } else if (arg.starts_with("--")) {
            return Usage("unknown option " + arg);
        } else {
            o.words.push_back(arg);
        }
    }
    if (o.words.empty()) return Usage("no command");
    const std::string& command = o.words[0];
    const size_t n = o.words.size();
    if (command == "kinds") return KindsList(o);
    // The counts include the command itself. They are what lets OneMachine, Find and the ingest
    // below index words without a check of their own.
    const bool shaped = (command == "ingest" && n == 2) || (command == "machines" && n == 1) ||
                        (command == "machine" && (n == 2 || n == 3)) || (command == "find" && n >= 3) ||
                        (command == "changes" && n == 1) || (command == "anomalies" && n == 1) ||
                        (command == "serve" && n == 1);
    if (!shaped) return Usage("unknown command or wrong arguments: " + command);
    if (o.db.empty()) return Usage("--db is needed");
    std::string error;
    std::unique_ptr<FleetStore> store = FleetStore::Open(o.db, error);
    if (store == nullptr) return Failed(error);
    if (command == "ingest") {
        IngestCounts counts;
        const bool ok = IngestReceived(*store, o.words[1], counts, error);
        // Printed even when the ingest failed, since earlier batches are committed and counted;
        // the error then follows on stderr with exit status 1.
        if (o.json) {
            PrintJson({{"applied", counts.applied},
                       {"repeated", counts.repeated},
                       {"ignored", counts.ignored},
                       {"anomalies", counts.anomalies}});
        } else {
            std::cout << "applied " << counts.applied << ", already applied " << counts.repeated << ", ignored "
                      << counts.ignored << ", anomalies " << counts.anomalies << "\n";
        }
        return ok ? 0 : Failed(error);
    }
    if (command == "machines") return Machines(*store, o);
    if (command == "machine") return OneMachine(*store, o);
    if (command == "find") return Find(*store, o);
    if (command == "changes") return Changes(*store, o);
    if (command == "serve") return Serve(*store, o);
    // Only anomalies is left at this point, as shaped let no other command through.
    return Anomalies(*store, o);
}
