/*
 * Keeps the fleet's reports in SQLite or PostgreSQL and answers queries on them. Open brings the
 * schema up to date before it hands out a store. Apply then decodes a report, and in one
 * transaction notes it as applied, merges its records, logs the changes and rebuilds the
 * terminal's row in machines; between Begin and Commit, several Apply calls share one transaction.
 * Reports may come twice or out of order, so the merge goes by sequence number and not by arrival.
 * The queries read the merged tables, and failures leave their text in error_.
 */
#include "fleet/FleetStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "common/DebianVersion.h"
#include "fleet/Decode.h"

namespace cvnfleet {

namespace {

// The schema's steps: step N takes a database of version N-1 to version N. A
// step is one text for both databases, with the few words that differ filled in.
struct Words {
    const char* id;    // an identity column
    const char* time;  // a time text, compared byte by byte
};

std::string Fill(std::string text, const Words& w, const std::string& jsonVersion) {
    const auto replace = [&](const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement that held its own mark
        // would not loop for ever.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("{ID}", w.id);
    replace("{TIME}", w.time);
    replace("{VERSION}", jsonVersion);
    // The step that creates them gives the fleet's anomalies their name of version 2 at once.
    replace("{ANOMALIES}", "fleet_anomalies");
    return text;
}

// The primary key of applied is what makes a repeated report detectable. records holds one row per
// key with its latest state, and a deleted record stays there with removed = 1, while changes
// keeps a row per report and record. machines names one instance per terminal as the current one,
// and current_records joins on it, so records of a terminal's other instances stay stored but do
// not show in the views.
constexpr const char* kStep1 = R"SQL(
CREATE TABLE applied(
  terminal TEXT NOT NULL, instance TEXT NOT NULL, sequence BIGINT NOT NULL, kind TEXT NOT NULL,
  action TEXT NOT NULL, received {TIME} NOT NULL, records INTEGER NOT NULL,
  PRIMARY KEY(terminal, instance, sequence));
CREATE TABLE instances(
  terminal TEXT NOT NULL, instance TEXT NOT NULL, first_seen {TIME} NOT NULL, last_seen {TIME} NOT NULL,
  last_sequence BIGINT NOT NULL, reports BIGINT NOT NULL, PRIMARY KEY(terminal, instance));
CREATE TABLE machines(
  terminal TEXT PRIMARY KEY, instance TEXT NOT NULL, instances INTEGER NOT NULL, host_name TEXT NOT NULL,
  os TEXT NOT NULL, ip TEXT NOT NULL, mac TEXT NOT NULL, owner TEXT NOT NULL, first_report {TIME} NOT NULL,
  last_report {TIME} NOT NULL, last_inventory {TIME} NOT NULL);
CREATE TABLE records(
  terminal TEXT NOT NULL, instance TEXT NOT NULL, kind TEXT NOT NULL, record_key TEXT NOT NULL,
  fields TEXT NOT NULL, first_seen {TIME} NOT NULL, last_changed {TIME} NOT NULL, removed INTEGER NOT NULL,
  sequence BIGINT NOT NULL, PRIMARY KEY(terminal, instance, kind, record_key));
CREATE INDEX records_by_key ON records(kind, record_key);
CREATE TABLE changes(
  id {ID}, terminal TEXT NOT NULL, instance TEXT NOT NULL, sequence BIGINT NOT NULL, kind TEXT NOT NULL,
  record_key TEXT NOT NULL, action TEXT NOT NULL, received {TIME} NOT NULL, fields TEXT NOT NULL,
  UNIQUE(terminal, instance, sequence, kind, record_key));
CREATE INDEX changes_by_time ON changes(received);
CREATE INDEX changes_by_terminal ON changes(terminal, received);
CREATE INDEX changes_by_kind ON changes(kind, received);
CREATE TABLE {ANOMALIES}(
  source TEXT NOT NULL, origin TEXT NOT NULL, source_rowid BIGINT NOT NULL, received {TIME} NOT NULL,
  topic TEXT NOT NULL, terminal TEXT NOT NULL, sequence TEXT NOT NULL, problem TEXT NOT NULL, size BIGINT NOT NULL,
  PRIMARY KEY(source, origin, source_rowid));
CREATE TABLE ingest_progress(
  source TEXT PRIMARY KEY, report_rowid BIGINT NOT NULL, anomaly_rowid BIGINT NOT NULL);
CREATE VIEW current_records AS
  SELECT r.terminal, m.host_name, r.kind, r.record_key, r.fields, r.first_seen, r.last_changed, r.instance, r.sequence
  FROM records r JOIN machines m ON m.terminal = r.terminal AND m.instance = r.instance WHERE r.removed = 0;
CREATE VIEW software_by_machine AS
  SELECT terminal, host_name, record_key AS name, {VERSION} AS version, last_changed
  FROM current_records WHERE kind = 'software';
CREATE VIEW machines_by_package AS
  SELECT name, version, COUNT(*) AS machines FROM software_by_machine GROUP BY name, version;
CREATE VIEW changes_by_day AS
  SELECT substr(received, 1, 10) AS day, kind, action, COUNT(*) AS changes
  FROM changes GROUP BY substr(received, 1, 10), kind, action;
)SQL";

constexpr Words kSqliteWords{"INTEGER PRIMARY KEY", "TEXT"};
// The "C" collation makes PostgreSQL compare times byte by byte, as SQLite does with TEXT by
// default. With times of one fixed format, the order of the texts is then the order in time, which
// MIN, MAX, the CASE comparisons and ORDER BY on these columns depend on.
constexpr Words kPostgresWords{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "TEXT COLLATE \"C\""};

std::string Str(const Value& v) { return v ? *v : std::string(); }
// NULL and text that does not start with a number both read as 0.
int64_t Int(const Value& v) { return v ? std::strtoll(v->c_str(), nullptr, 10) : 0; }

std::string FieldOf(const std::string& json, const char* name) {
    // Parsing runs with exceptions off: broken text gives a discarded value, which is not an
    // object, so the result is "" just as for a missing field or one that is not a string.
    const auto object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object()) return {};
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Add, Delete, Update; another action word (there is none today) counts as an update.
std::string ActionOf(std::string_view action) {
    if (action == "Add" || action == "Delete") return std::string(action);
    return "Update";
}

// Reads by position, so the order here must stay that of kRecordColumns.
CurrentRecord RecordOf(const Row& r) {
    CurrentRecord c;
    c.terminal = Str(r[0]);
    c.hostName = Str(r[1]);
    c.kind = Str(r[2]);
    c.key = Str(r[3]);
    c.fields = Str(r[4]);
    c.firstSeen = Str(r[5]);
    c.lastChanged = Str(r[6]);
    c.instance = Str(r[7]);
    c.sequence = Int(r[8]);
    return c;
}

constexpr const char* kRecordColumns =
    "r.terminal, m.host_name, r.kind, r.record_key, r.fields, r.first_seen, r.last_changed, r.instance, r.sequence";
// Ends inside its WHERE clause, so a query adds its own conditions with " AND ...". The join on
// both terminal and instance keeps out records of instances that are not current.
constexpr const char* kCurrentJoin =
    " FROM records r JOIN machines m ON m.terminal = r.terminal AND m.instance = r.instance WHERE r.removed = 0";

}  // namespace

// Reads by position in the order of kMachineColumns; a column added there needs its line here and
// its value in RefreshMachine's INSERT.
Machine MachineOf(const Row& r) {
    Machine m;
    m.terminal = Str(r[0]);
    m.instance = Str(r[1]);
    m.instances = Int(r[2]);
    m.hostName = Str(r[3]);
    m.os = Str(r[4]);
    m.ip = Str(r[5]);
    m.mac = Str(r[6]);
    m.owner = Str(r[7]);
    m.firstReport = Str(r[8]);
    m.lastReport = Str(r[9]);
    m.lastInventory = Str(r[10]);
    return m;
}

const char* const kMachineColumns =
    "terminal, instance, instances, host_name, os, ip, mac, owner, first_report, last_report, last_inventory";

// The names are the columns of machines, and ordered_json keeps them in the order written here.
nlohmann::ordered_json MachineJson(const Machine& m) {
    return {{"terminal", m.terminal},
            {"instance", m.instance},
            {"instances", m.instances},
            {"host_name", m.hostName},
            {"os", m.os},
            {"ip", m.ip},
            {"mac", m.mac},
            {"owner", m.owner},
            {"first_report", m.firstReport},
            {"last_report", m.lastReport},
            {"last_inventory", m.lastInventory}};
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    // Each part has a fixed width, so that such texts sort in time order: 5 microseconds print as
    // ".000005Z", not ".5Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
    return text;
}

std::optional<Condition> Condition::Parse(std::string_view text) {
    // The two-character operators come first. Otherwise "Version>=2" would match ">" and be left
    // with the value "=2".
    static constexpr std::pair<const char*, Op> kOps[] = {{"<=", kLe}, {">=", kGe}, {"!=", kNe},
                                                          {"=", kEq},  {"<", kLt},  {">", kGt}};
    const size_t at = text.find_first_of("<>=!");
    // An operator at the very start leaves no field name, and a text without one is no condition.
    if (at == 0 || at == std::string_view::npos) return std::nullopt;
    for (const auto& [word, op] : kOps) {
        if (text.substr(at).starts_with(word)) {
            Condition c;
            c.op = op;
            c.field = std::string(text.substr(0, at));
            c.value = std::string(text.substr(at + std::string_view(word).size()));
            return c;
        }
    }
    // Reached when the first operator character is a "!" without "=" behind it, as in "Name!x".
    return std::nullopt;
}

// Equality compares the texts as they are, while the four order operators follow Debian version
// rules: 1.10 is greater than 1.9 there, though it sorts before it as text. Two versions that
// Debian rules rank equal can therefore still differ under kEq.
bool Condition::Matches(std::string_view actual) const {
    switch (op) {
        case kEq:
            return actual == value;
        case kNe:
            return actual != value;
        case kLt:
            return cvnclient::CompareDebianVersions(actual, value) < 0;
        case kLe:
            return cvnclient::CompareDebianVersions(actual, value) <= 0;
        case kGt:
            return cvnclient::CompareDebianVersions(actual, value) > 0;
        case kGe:
            return cvnclient::CompareDebianVersions(actual, value) >= 0;
    }
    return false;
}

std::unique_ptr<FleetStore> FleetStore::Open(const std::string& target, std::string& error) {
    std::unique_ptr<Database> db = OpenDatabase(target, error);
    if (db == nullptr) return nullptr;
    std::unique_ptr<FleetStore> store = Open(std::shared_ptr<Database>(std::move(db)), error);
    // A PostgreSQL URL can hold a password, so only the name of the system goes into the message;
    // a SQLite store is named by its path. An error from OpenDatabase is passed on as it came.
    if (store == nullptr) error = (IsPostgresUrl(target) ? std::string("PostgreSQL") : target) + ": " + error;
    return store;
}

std::unique_ptr<FleetStore> FleetStore::Open(std::shared_ptr<Database> db, std::string& error) {
    std::unique_ptr<FleetStore> store(new FleetStore(std::move(db)));
    if (!store->Migrate()) {
        // The text is copied out first, since the store that holds it is destroyed on return.
        error = store->error_;
        return nullptr;
    }
    return store;
}

// The lock belongs to the transaction and ends with its commit or rollback, so there is no unlock
// statement. The name is hashed to the 64-bit number the lock takes; two terminals with the same
// hash would only wait for each other. With `wait` false the statement returns at once, and its
// row says whether the lock was taken.
std::string TerminalLockSql(bool wait) {
    return std::string("SELECT ") + (wait ? "pg_advisory_xact_lock" : "pg_try_advisory_xact_lock") +
           "(hashtextextended(?1, 0))";
}

// Takes over the database's error text and returns false, so that callers can write "return
// Fail()" or "|| Fail()". It is called ahead of Rollback, so that the text kept is that of the
// statement that failed.
bool FleetStore::Fail() {
    error_ = db_->error();
    return false;
}

// Builds the expression that reads one JSON field, its name bound as the given parameter. The
// column goes into the SQL as it is, so it must come from the code and not from input.
// PostgreSQL's ->> takes a text key or an integer index, and the ::text cast settles which one the
// parameter is.
std::string FleetStore::JsonField(const std::string& column, int parameter) const {
    const std::string p = std::string("?").append(std::to_string(parameter));
    return db_->dialect() == Dialect::kSqlite ? "json_extract(" + column + ", " + p + ")"
                                              : "(" + column + "::jsonb ->> " + p + "::text)";
}

// The value to bind for JsonField's parameter. SQLite wants a path, and the quotes keep a dot in a
// name from being read as a step in it: Version becomes $."Version". PostgreSQL takes the bare
// name.
Value FleetStore::JsonPath(const std::string& field) const {
    return db_->dialect() == Dialect::kSqlite ? "$.\"" + field + "\"" : field;
}

// Version 2 renames the fleet's `anomalies` of version 1 (a store of its own) to
// `fleet_anomalies`; a store made at version 2 has that name from step 1 on.
bool FleetStore::RenameAnomalies() {
    const bool postgres = db_->dialect() == Dialect::kPostgres;
    // The column source_rowid tells the fleet's table from another table that happens to be called
    // anomalies, which must not be renamed.
    const std::string has = postgres ? "SELECT count(*) FROM information_schema.columns WHERE table_schema ="
                                       " current_schema() AND table_name = ?1 AND column_name = 'source_rowid'"
                                     : "SELECT count(*) FROM pragma_table_info(?1) WHERE name = 'source_rowid'";
    auto old = db_->All(has, {Text("anomalies")});
    auto now = db_->All(has, {Text("fleet_anomalies")});
    if (!old || !now) return Fail();
    // Nothing to rename still counts as success, so that the version number moves on. This is also
    // the path of a new store, whose first step already made fleet_anomalies.
    if (Int((*old)[0][0]) == 0 || Int((*now)[0][0]) != 0) return true;
    return db_->Script("ALTER TABLE anomalies RENAME TO fleet_anomalies") || Fail();
}

bool FleetStore::Migrate() {
    const bool postgres = db_->dialect() == Dialect::kPostgres;
    // Several programs starting at once on one new PostgreSQL database: one creates the
    // schema, the others wait (two CREATE TABLE IF NOT EXISTS at once may both create).
    if (postgres && !db_->All("SELECT pg_advisory_lock(7306101)", {})) return Fail();
    // The advisory lock is held by the session and not by a transaction, so it also covers the
    // CREATE TABLE that MigrateLocked runs before its Begin. It has to be released by hand on
    // success and on failure alike.
    const bool ok = MigrateLocked();
    if (postgres) db_->All("SELECT pg_advisory_unlock(7306101)", {});
    return ok;
}

bool FleetStore::MigrateLocked() {
    const bool postgres = db_->dialect() == Dialect::kPostgres;
    // Runs ahead of the transaction, because the LOCK TABLE and the SELECT below need the table to
    // be there.
    if (!db_->Script("CREATE TABLE IF NOT EXISTS fleet_schema(version INTEGER NOT NULL)")) return Fail();
    if (!db_->Begin()) return Fail();
    // Two programs starting on one new PostgreSQL database: the second waits here for the first's schema.
    if (postgres && !db_->Script("LOCK TABLE fleet_schema IN EXCLUSIVE MODE")) {
        Fail();
        db_->Rollback();
        return false;
    }
    auto rows = db_->All("SELECT version FROM fleet_schema", {});
    if (!rows) {
        Fail();
        db_->Rollback();
        return false;
    }
    // No row means a store whose schema has not been built yet, which counts as version 0.
    int64_t version = rows->empty() ? 0 : Int((*rows)[0][0]);
    // A store written by a newer program is refused and left as it was, since its tables may not
    // fit the statements here.
    if (version > kSchemaVersion) {
        db_->Rollback();
        error_ = "the fleet schema is version " + std::to_string(version) + ", newer than this program's " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    const Words& words = postgres ? kPostgresWords : kSqliteWords;
    const std::string version_expr = postgres ? "(fields::jsonb ->> 'Version')" : "json_extract(fields, '$.Version')";
    // Indexed by the version a step starts from. The entry for version 1 is empty because
    // RenameAnomalies does that step in code; a higher kSchemaVersion needs a further entry here.
    const std::vector<std::string> steps = {Fill(kStep1, words, version_expr), ""};
    bool ok = true;
    // The UPDATE in the loop changes an existing row, so a new store needs one first.
    if (rows->empty()) ok = db_->Run("INSERT INTO fleet_schema(version) VALUES(0)", {}) >= 0;
    // A new store begins at 0: steps[0] creates the tables and 1 is stored, then version 1 goes to
    // RenameAnomalies and 2 is stored. A store already at version 1 enters at the second step, and
    // one at kSchemaVersion skips the loop.
    for (; ok && version < kSchemaVersion; ++version) {
        ok = (version == 1 ? RenameAnomalies() : db_->Script(steps[static_cast<size_t>(version)])) &&
             db_->Run("UPDATE fleet_schema SET version = ?1", {Number(version + 1)}) >= 0;
    }
    // The steps and the version number commit together, so a failure leaves the store at the
    // version it had, ready for another try.
    if (!ok || !db_->Commit()) {
        Fail();
        db_->Rollback();
        return false;
    }
    return true;
}

// Refreshes the statistics the query planner works from. SQLite decides itself which tables need
// it, while PostgreSQL is told the three tables.
bool FleetStore::Analyze() {
    const bool ok = db_->dialect() == Dialect::kSqlite
                        ? db_->Script("PRAGMA optimize")
                        : db_->Script("ANALYZE records; ANALYZE machines; ANALYZE changes");
    return ok || Fail();
}

bool FleetStore::Begin() {
    if (!db_->Begin()) return Fail();
    // Set only once the transaction is open. From here until Commit or Rollback, Apply joins this
    // transaction and does not open its own.
    inBatch_ = true;
    return true;
}

bool FleetStore::Commit() {
    // Cleared before the outcome is known: a failed commit is rolled back right here, so the batch
    // is over either way and the next Apply opens its own transaction.
    inBatch_ = false;
    if (!db_->Commit()) {
        Fail();
        db_->Rollback();
        return false;
    }
    return true;
}

void FleetStore::Rollback() {
    inBatch_ = false;
    db_->Rollback();
}

ApplyResult FleetStore::Apply(const ReportIdentity& identity, std::string_view xml, std::string_view received) {
    ApplyResult result;
    const std::string when = received.empty() ? UtcNow() : std::string(received);
    if (inBatch_) {
        // In a batch a failure is only reported. The transaction belongs to whoever called Begin,
        // who has to call Rollback, which drops the batch's earlier reports too; PostgreSQL
        // refuses further statements in a transaction after an error.
        if (!ApplyInside(identity, xml, when, result)) {
            result.outcome = ApplyResult::kFailed;
            result.problem = error_;
        }
        return result;
    }
    if (!db_->Begin()) {
        Fail();
        result.problem = error_;
        return result;
    }
    if (!ApplyInside(identity, xml, when, result) || !db_->Commit()) {
        // ApplyInside clears error_ at its start and sets it on its own failures, so an empty text
        // here means that the commit failed and its error has yet to be fetched.
        if (error_.empty()) Fail();
        db_->Rollback();
        result.outcome = ApplyResult::kFailed;
        result.problem = error_;
    }
    return result;
}

// Does the work of Apply inside an open transaction, and neither commits nor rolls back. It
// returns false only for a database failure; an ignored or repeated report is a normal result,
// told in `result`. The order matters: the terminal's lock comes before any write, the row in
// applied decides whether to go on, and RefreshMachine comes last because it reads what the other
// steps wrote.
bool FleetStore::ApplyInside(const ReportIdentity& id, std::string_view xml, const std::string& received,
                             ApplyResult& result) {
    error_.clear();
    const DecodedReport report = DecodeReport(xml);
    // Without a type element the text is no report, so nothing is stored, not even in applied.
    if (report.typeElement.empty()) {
        result.outcome = ApplyResult::kIgnored;
        result.problem = report.problem;
        return true;
    }
    // A report of an unknown kind goes on with an empty kind and no records: it gets its row in
    // applied and counts for its instance, and ends as kIgnored.
    const std::string kind = report.kind != nullptr ? report.kind->kind : "";
    const std::string action = ActionOf(report.action);
    // Two writers with reports of one terminal take turns until the transaction ends. Otherwise
    // each could rebuild the machines row without seeing the other's uncommitted rows. SQLite
    // allows one writer at a time and needs no such lock.
    if (db_->dialect() == Dialect::kPostgres && !db_->All(TerminalLockSql(true), {id.terminal})) return Fail();
    const int64_t added = db_->Run(
        "INSERT INTO applied(terminal, instance, sequence, kind, action, received, records)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(terminal, instance, sequence) DO NOTHING",
        {id.terminal, id.instance, Number(id.sequence), kind, action, received,
         Number(static_cast<int64_t>(report.records.size()))});
    if (added < 0) return Fail();
    // No row added means this terminal, instance and sequence were stored before. Leaving here
    // keeps the instance's report count from rising twice for one report.
    if (added == 0) {
        result.outcome = ApplyResult::kRepeated;
        return true;
    }
    // Reports may arrive late, so each bound moves only outward. If last_sequence is 7 and report
    // 5 comes in, it stays 7 while reports still goes up by one. ?3 serves as both first_seen and
    // last_seen of a new row.
    if (db_->Run("INSERT INTO instances(terminal, instance, first_seen, last_seen, last_sequence, reports)"
                 " VALUES(?1, ?2, ?3, ?3, ?4, 1) ON CONFLICT(terminal, instance) DO UPDATE SET"
                 " first_seen = CASE WHEN excluded.first_seen < instances.first_seen"
                 "   THEN excluded.first_seen ELSE instances.first_seen END,"
                 " last_seen = CASE WHEN excluded.last_seen > instances.last_seen"
                 "   THEN excluded.last_seen ELSE instances.last_seen END,"
                 " last_sequence = CASE WHEN excluded.last_sequence > instances.last_sequence"
                 "   THEN excluded.last_sequence ELSE instances.last_sequence END,"
                 " reports = instances.reports + 1",
                 {id.terminal, id.instance, received, Number(id.sequence)}) < 0)
        return Fail();
    // A deletion keeps the row and marks it. Its sequence stays on record, so a late, older Add
    // cannot bring the record back.
    const Value removed = Number(action == "Delete" ? 1 : 0);
    // Many rows a statement (a first inventory has hundreds of packages): one round
    // trip per chunk, not per record. A key given twice in one report keeps its
    // first record, as one statement cannot set a row twice.
    std::vector<const DecodedRecord*> unique;
    {
        // The set holds views into the keys of report.records, and `unique` holds pointers to its
        // elements, so that vector must not change until the chunks are written.
        std::set<std::string_view> keys;
        for (const DecodedRecord& record : report.records)
            if (keys.insert(record.key).second) unique.push_back(&record);
    }
    // A full chunk binds 64 x 9 = 576 parameters for records and 64 x 8 = 512 for changes, which
    // stays under the default limit of 999 in older SQLite. 150 records go out as 64, 64 and 22.
    constexpr size_t kChunk = 64;
    for (size_t from = 0; from < unique.size(); from += kChunk) {
        const size_t count = std::min(kChunk, unique.size() - from);
        std::string recordRows, changeRows;
        Params recordParams, changeParams;
        for (size_t i = 0; i < count; ++i) {
            const DecodedRecord& record = *unique[from + i];
            const std::string fields = record.FieldsJson();
            // Numbers one row's placeholders on from the parameters bound so far: a base of 9 and
            // n of 9 give ?10 to ?18. It must therefore be called before the row's values are
            // pushed.
            const auto placeholders = [](size_t base, size_t n) {
                std::string text = "(";
                for (size_t k = 1; k <= n; ++k) text += (k > 1 ? ", ?" : "?") + std::to_string(base + k);
                return text + ")";
            };
            recordRows += (i > 0 ? ", " : "") + placeholders(recordParams.size(), 9);
            // The nine values follow the column list of the INSERT below; `received` stands twice,
            // as first_seen and as last_changed.
            for (Value v : {Value(id.terminal), Value(id.instance), Value(kind), Value(record.key), Value(fields),
                            Value(received), Value(received), removed, Number(id.sequence)})
                recordParams.push_back(std::move(v));
            if (i > 0) changeRows += ", ";
            changeRows += placeholders(changeParams.size(), 8);
            for (Value v : {Value(id.terminal), Value(id.instance), Number(id.sequence), Value(kind), Value(record.key),
                            Value(action), Value(received), Value(fields)})
                changeParams.push_back(std::move(v));
        }
        // The newer sequence sets the state; the earliest report of the record sets first_seen.
        if (db_->Run("INSERT INTO records(terminal, instance, kind, record_key, fields, first_seen, last_changed,"
                     " removed, sequence) VALUES " +
                         recordRows +
                         " ON CONFLICT(terminal, instance, kind, record_key) DO UPDATE SET"
                         " fields = CASE WHEN excluded.sequence > records.sequence"
                         "   THEN excluded.fields ELSE records.fields END,"
                         " removed = CASE WHEN excluded.sequence > records.sequence"
                         "   THEN excluded.removed ELSE records.removed END,"
                         " last_changed = CASE WHEN excluded.sequence > records.sequence"
                         "   THEN excluded.last_changed ELSE records.last_changed END,"
                         " sequence = CASE WHEN excluded.sequence > records.sequence"
                         "   THEN excluded.sequence ELSE records.sequence END,"
                         " first_seen = CASE WHEN excluded.first_seen < records.first_seen"
                         "   THEN excluded.first_seen ELSE records.first_seen END",
                     recordParams) < 0)
            return Fail();
        // The log takes a row whatever the sequence: a late report that leaves the state in
        // records alone still shows up here.
        if (db_->Run("INSERT INTO changes(terminal, instance, sequence, kind, record_key, action, received, fields)"
                     " VALUES " +
                         changeRows + " ON CONFLICT(terminal, instance, sequence, kind, record_key) DO NOTHING",
                     changeParams) < 0)
            return Fail();
    }
    if (!RefreshMachine(id.terminal)) return false;
    // Counts the records as the report gave them, so a key given twice counts twice although it is
    // stored once.
    result.records = report.records.size();
    if (report.kind == nullptr) {
        result.outcome = ApplyResult::kIgnored;
        result.problem = report.problem;
    } else {
        result.outcome = ApplyResult::kApplied;
    }
    return true;
}

// Rebuilds the terminal's row in machines from instances and records, so calling it again gives
// the same row. It runs inside the caller's transaction.
bool FleetStore::RefreshMachine(const std::string& terminal) {
    auto summary =
        db_->All("SELECT COUNT(*), MIN(first_seen), MAX(last_seen) FROM instances WHERE terminal = ?1", {terminal});
    // The current instance is the one first seen latest, not the one that reported last, so a late
    // report from an older instance does not make that one current again. On equal times the
    // greater instance name wins, which keeps the choice stable.
    auto current = db_->All(
        "SELECT instance, first_seen FROM instances WHERE terminal = ?1"
        " ORDER BY first_seen DESC, instance DESC LIMIT 1",
        {terminal});
    if (!summary || !current) return Fail();
    if (current->empty()) return true;
    const std::string instance = Str((*current)[0][0]);
    // An empty record_key is what a kind without key elements gets. With terminal, instance and
    // kind fixed by the primary key, at most one row of each of the two kinds comes back.
    auto facts = db_->All(
        "SELECT kind, fields FROM records WHERE terminal = ?1 AND instance = ?2 AND record_key = ''"
        " AND kind IN ('base', 'history') AND removed = 0",
        {terminal, instance});
    if (!facts) return Fail();
    std::string base, history;
    for (const Row& row : *facts) (Str(row[0]) == "base" ? base : history) = Str(row[1]);
    // The base record goes first, and history fills in only an owner or system that base leaves
    // empty. Host name, IP and MAC come from base alone.
    std::string owner = base.empty() ? std::string() : FieldOf(base, "ManageUser");
    if (owner.empty() && !history.empty()) owner = FieldOf(history, "UserName");
    std::string os = base.empty() ? std::string() : FieldOf(base, "SystemVersion");
    if (os.empty() && !history.empty()) os = FieldOf(history, "OSVersion");
    const Row& s = (*summary)[0];
    // The values follow kMachineColumns. The instance count and the first and last report span all
    // instances of the terminal, while last_inventory is the first_seen of the current one. Each
    // column is overwritten, so a fact that the current instance lacks becomes empty and does not
    // linger from an earlier one.
    if (db_->Run(std::string("INSERT INTO machines(") + kMachineColumns +
                     ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                     " ON CONFLICT(terminal) DO UPDATE SET instance = excluded.instance,"
                     " instances = excluded.instances, host_name = excluded.host_name, os = excluded.os,"
                     " ip = excluded.ip, mac = excluded.mac, owner = excluded.owner,"
                     " first_report = excluded.first_report, last_report = excluded.last_report,"
                     " last_inventory = excluded.last_inventory",
                 {terminal, instance, s[0], base.empty() ? "" : FieldOf(base, "HostName"), os,
                  base.empty() ? "" : FieldOf(base, "IP"), base.empty() ? "" : FieldOf(base, "Mac"), owner, Str(s[1]),
                  Str(s[2]), Str((*current)[0][1])}) < 0)
        return Fail();
    return true;
}

std::optional<std::vector<Machine>> FleetStore::Machines(int64_t limit) {
    std::vector<Machine> out;
    if (!db_->Query(std::string("SELECT ") + kMachineColumns + " FROM machines ORDER BY terminal LIMIT ?1",
                    {Number(limit)}, [&](const Row& r) {
                        out.push_back(MachineOf(r));
                        return true;
                    })) {
        // nullopt stands for a failed query, while a store without machines gives an empty list.
        // The other list queries keep to the same rule.
        Fail();
        return std::nullopt;
    }
    return out;
}

std::optional<Machine> FleetStore::FindMachine(const std::string& terminal) {
    auto rows = db_->All(std::string("SELECT ") + kMachineColumns + " FROM machines WHERE terminal = ?1", {terminal});
    // An unknown terminal and a failed query both return nullopt, but only the failure sets
    // error_.
    if (!rows || rows->empty()) {
        if (!rows) Fail();
        return std::nullopt;
    }
    return MachineOf((*rows)[0]);
}

// Counts the records of the current instance that are not removed. A kind without such records is
// left out and not listed as 0.
std::optional<std::vector<std::pair<std::string, int64_t>>> FleetStore::KindCounts(const std::string& terminal) {
    std::vector<std::pair<std::string, int64_t>> out;
    if (!db_->Query(std::string("SELECT r.kind, COUNT(*)") + kCurrentJoin +
                        " AND r.terminal = ?1 GROUP BY r.kind ORDER BY r.kind",
                    {terminal}, [&](const Row& r) {
                        out.emplace_back(Str(r[0]), Int(r[1]));
                        return true;
                    })) {
        Fail();
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<CurrentRecord>> FleetStore::Records(const std::string& terminal, const KindDescription& kind,
                                                              int64_t limit) {
    std::vector<CurrentRecord> out;
    if (!db_->Query(std::string("SELECT ") + kRecordColumns + kCurrentJoin +
                        " AND r.terminal = ?1 AND r.kind = ?2 ORDER BY r.record_key LIMIT ?3",
                    {terminal, kind.kind, Number(limit)}, [&](const Row& r) {
                        out.push_back(RecordOf(r));
                        return true;
                    })) {
        Fail();
        return std::nullopt;
    }
    return out;
}

// Filters in two stages: equality goes into the SQL, and the other operators are tested here on
// each row, as Debian version order is not something the databases can compare. `conditions` is a
// copy because its field names are rewritten.
std::optional<std::vector<CurrentRecord>> FleetStore::Find(const KindDescription& kind,
                                                           std::vector<Condition> conditions, int64_t limit) {
    // The field names as the reports write them, from a stored record of the kind.
    auto sample = db_->All("SELECT fields FROM records WHERE kind = ?1 LIMIT 1", {kind.kind});
    if (!sample) {
        Fail();
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const char* key : kind.keys) names.emplace_back(key);
    if (!sample->empty()) {
        const auto object = nlohmann::json::parse(Str((*sample)[0][0]), nullptr, false);
        if (object.is_object())
            for (const auto& item : object.items()) names.push_back(item.key());
    }
    for (Condition& c : conditions) {
        bool known = false;
        for (const std::string& name : names) {
            // The user's spelling is replaced by the stored one, since looking up a JSON field
            // minds the case: "version" becomes "Version" if the reports write it so.
            if (EqualsIgnoringCase(name, c.field)) {
                c.field = name;
                known = true;
                break;
            }
        }
        if (!known) {
            if (sample->empty()) return std::vector<CurrentRecord>{};  // nothing of the kind is stored
            // A misspelt field is an error, so that it does not pass for a search without hits.
            error_ = std::string(kind.kind) + " has no field " + c.field;
            return std::nullopt;
        }
    }
    std::string sql = std::string("SELECT ") + kRecordColumns + kCurrentJoin + " AND r.kind = ?1";
    Params params{Text(kind.kind)};
    // Points into `conditions`, which must not grow or shrink from here on.
    std::vector<const Condition*> after;  // compared here: by version order, or not equality
    for (const Condition& c : conditions) {
        if (c.op != Condition::kEq) {
            // With a single key element, record_key is that field's value, and the index on kind
            // and record_key can serve the search. With several, record_key is the joined text, so
            // the field is read from the JSON.
            after.push_back(&c);
        } else if (kind.keys.size() == 1 && c.field == kind.keys[0]) {
            params.push_back(c.value);
            sql += " AND r.record_key = ?" + std::to_string(params.size());
        } else {
            // Each such condition binds two parameters, the field and then the value. After the
            // kind as ?1, the first takes ?2 and ?3.
            params.push_back(JsonPath(c.field));
            sql += " AND " + JsonField("r.fields", static_cast<int>(params.size()));
            params.push_back(c.value);
            sql += " = ?" + std::to_string(params.size());
        }
    }
    sql += " ORDER BY r.terminal, r.record_key";
    // The database may cut the list only when it has tested every condition. Otherwise its LIMIT
    // could use up the rows before a match is reached, so the count is kept in the visitor.
    if (after.empty()) {
        params.push_back(Number(limit));
        sql += " LIMIT ?" + std::to_string(params.size());
    }
    std::vector<CurrentRecord> out;
    if (!db_->Query(sql, params, [&](const Row& r) {
            CurrentRecord record = RecordOf(r);
            if (!after.empty()) {
                const auto object = nlohmann::json::parse(record.fields, nullptr, false);
                for (const Condition* c : after) {
                    const auto found = object.is_object() ? object.find(c->field) : object.end();
                    // A field that is absent or not a string is compared as "", so a != condition
                    // with a non-empty value holds for it.
                    const std::string actual =
                        found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
                    // Returning true goes on to the next row; the record is dropped as soon as one
                    // condition fails.
                    if (!c->Matches(actual)) return true;
                }
            }
            out.push_back(std::move(record));
            // Stops the query once the list is full, which is what bounds it when the SQL has no
            // LIMIT.
            return static_cast<int64_t>(out.size()) < limit;
        })) {
        Fail();
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<Change>> FleetStore::Changes(const ChangeFilter& filter, int64_t limit) {
    // A condition that always holds, so that each filter can start with AND whichever of them are
    // set.
    std::string where = " WHERE 1 = 1";
    Params params;
    if (!filter.since.empty()) {
        // The bound is inclusive and compared as text. A bare day sorts before the times of that
        // day, so it takes in the whole day.
        params.push_back(filter.since);
        where += " AND received >= ?" + std::to_string(params.size());
    }
    if (!filter.terminal.empty()) {
        params.push_back(filter.terminal);
        where += " AND terminal = ?" + std::to_string(params.size());
    }
    if (!filter.kind.empty()) {
        params.push_back(filter.kind);
        where += " AND kind = ?" + std::to_string(params.size());
    }
    // Pushed after the filters, so the number of the LIMIT placeholder is the size of params.
    params.push_back(Number(limit));
    // Without a start time the newest changes are wanted, so they are read backwards and turned
    // round below. Of ids 1 to 5 with a limit of 2, the query gives 5 and 4, and the caller gets 4
    // and 5. With a start time the list begins there and runs forward. In both cases id settles
    // the order of equal times.
    const bool latest = filter.since.empty();
    const std::string sql =
        "SELECT terminal, instance, sequence, kind, record_key, action, received, fields FROM changes" + where +
        (latest ? " ORDER BY received DESC, id DESC" : " ORDER BY received, id") + " LIMIT ?" +
        std::to_string(params.size());
    std::vector<Change> out;
    if (!db_->Query(sql, params, [&](const Row& r) {
            Change c;
            c.terminal = Str(r[0]);
            c.instance = Str(r[1]);
            c.sequence = Int(r[2]);
            c.kind = Str(r[3]);
            c.key = Str(r[4]);
            c.action = Str(r[5]);
            c.received = Str(r[6]);
            c.fields = Str(r[7]);
            out.push_back(std::move(c));
            return true;
        })) {
        Fail();
        return std::nullopt;
    }
    if (latest) std::reverse(out.begin(), out.end());
    return out;
}

std::optional<std::vector<Anomaly>> FleetStore::Anomalies(int64_t limit) {
    std::vector<Anomaly> out;
    if (!db_->Query(
            "SELECT source, origin, received, topic, terminal, sequence, problem, size FROM fleet_anomalies"
            " ORDER BY received, source, source_rowid LIMIT ?1",
            {Number(limit)}, [&](const Row& r) {
                // Filled by position, so the columns of the SELECT must stay in the order of
                // Anomaly's members.
                out.push_back({Str(r[0]), Str(r[1]), Str(r[2]), Str(r[3]), Str(r[4]), Str(r[5]), Str(r[6]), Int(r[7])});
                return true;
            })) {
        Fail();
        return std::nullopt;
    }
    return out;
}

std::optional<IngestProgress> FleetStore::Progress(const std::string& source) {
    auto rows = db_->All("SELECT report_rowid, anomaly_rowid FROM ingest_progress WHERE source = ?1", {source});
    if (!rows) {
        Fail();
        return std::nullopt;
    }
    // A source not seen before gives a default IngestProgress, which differs from the nullopt of a
    // failed query.
    IngestProgress p;
    if (!rows->empty()) {
        p.reportRowid = Int((*rows)[0][0]);
        p.anomalyRowid = Int((*rows)[0][1]);
    }
    return p;
}

// Replaces the stored positions without comparing them, so a lower one moves the source back.
// Called within a batch, it commits together with the reports applied there, so the position
// cannot run ahead of them.
bool FleetStore::SetProgress(const std::string& source, const IngestProgress& p) {
    if (db_->Run("INSERT INTO ingest_progress(source, report_rowid, anomaly_rowid) VALUES(?1, ?2, ?3)"
                 " ON CONFLICT(source) DO UPDATE SET report_rowid = excluded.report_rowid,"
                 " anomaly_rowid = excluded.anomaly_rowid",
                 {source, Number(p.reportRowid), Number(p.anomalyRowid)}) < 0)
        return Fail();
    return true;
}

// The source, origin and row number identify an anomaly. Adding the same one again changes nothing
// and still returns true, so a source can be read a second time from an earlier position.
bool FleetStore::AddAnomaly(const Anomaly& a, int64_t sourceRowid) {
    if (db_->Run(
            "INSERT INTO fleet_anomalies(source, origin, source_rowid, received, topic, terminal, sequence, problem,"
            " size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
            " ON CONFLICT(source, origin, source_rowid) DO NOTHING",
            {a.source, a.origin, Number(sourceRowid), a.received, a.topic, a.terminal, a.sequence, a.problem,
             Number(a.size)}) < 0)
        return Fail();
    return true;
}

}  // namespace cvnfleet
