// The receiver's tables in PostgreSQL, through the fleet store's connection
// (fleet/Database.h), so that several receivers can share one database: the
// same rows and outcomes as the SQLite file, and a terminal's advisory lock held
// from a transaction's first row of that terminal to its end.
#include "receiver/ReportStore.h"

#ifdef CVN_FLEET_POSTGRES

#include <set>

#include "fleet/Database.h"
#include "fleet/FleetStore.h"

namespace cvnreceive {
namespace {

using cvnfleet::Number;
using cvnfleet::Params;
using cvnfleet::Row;
using cvnfleet::Text;
using cvnfleet::Value;

// The primary key of reports is what makes storing repeatable: a report delivered twice meets its
// own row. In gaps, closed stays NULL while the range is still waiting for numbers, and missing
// counts those yet to come.
constexpr const char* kSchema = R"SQL(
CREATE TABLE reports(
  id BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE, terminal TEXT NOT NULL, instance TEXT NOT NULL DEFAULT '',
  sequence BIGINT NOT NULL, message_type TEXT NOT NULL, action TEXT NOT NULL, received TEXT NOT NULL,
  text TEXT NOT NULL, problem TEXT NOT NULL DEFAULT '', payload BYTEA, duplicates BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY(terminal, instance, sequence));
CREATE TABLE anomalies(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT,
  sequence BIGINT, problem TEXT NOT NULL, payload BYTEA NOT NULL, instance TEXT);
CREATE TABLE gaps(
  terminal TEXT NOT NULL, instance TEXT NOT NULL, first BIGINT NOT NULL, last BIGINT NOT NULL, seen TEXT NOT NULL,
  missing BIGINT NOT NULL, closed TEXT, PRIMARY KEY(terminal, instance, first));
)SQL";

// ReportOf reads these columns by position, so a change of order or number here must be made there
// as well.
constexpr const char* kReportColumns =
    "terminal, instance, sequence, message_type, action, received, text, problem, duplicates";

std::string Str(const Value& v) { return v ? *v : std::string(); }
// NULL becomes 0, which StoreReport relies on: max(sequence) over no rows is NULL and must count
// as "nothing stored yet".
int64_t Int(const Value& v) { return v ? std::strtoll(v->c_str(), nullptr, 10) : 0; }

StoredReport ReportOf(const Row& r) {
    return StoredReport{Str(r[0]), Str(r[1]), Int(r[2]), Str(r[3]), Str(r[4]),
                        Str(r[5]), Str(r[6]), Str(r[7]), Int(r[8])};
}

// PostgreSQL takes well-formed UTF-8 only: what a publisher chose (a topic, a
// reason quoting it) must not make a row it refuses, which would stop the
// receiver at that message for ever.
std::string Utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
        // 14, so 3. A stray continuation byte such as 0xA9 matches no case and gives 0, which is
        // refused below.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        // The zero byte is valid UTF-8, but a PostgreSQL text value cannot hold it.
        bool ok = n > 0 && i + n <= text.size() && b != 0;
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // No overlong forms, surrogates or code points past U+10FFFF.
            char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            // The shape alone is not enough: C0 AF has a proper lead and continuation byte but
            // decodes to 0x2F, below the 0x80 that two bytes must reach, so it is refused.
            ok = (n == 2 && c >= 0x80) || (n == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                 (n == 4 && c >= 0x10000 && c <= 0x10FFFF);
        }
        if (ok) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Only one byte is replaced and the scan resumes at the next, so a good character
            // after a broken lead byte survives: C3 41 becomes "?A".
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

class PostgresReportStore final : public ReportStore {
public:
    explicit PostgresReportStore(std::shared_ptr<cvnfleet::Database> db) : db_(std::move(db)) {}

    bool Open(std::string& error) {
        // One schema for every receiver starting at once: the first makes it.
        if (!db_->All("SELECT pg_advisory_lock(7306102)", {})) return Failed(error);
        // The version table must exist before CreateTables reads it; IF NOT EXISTS lets each later
        // start pass through here unchanged.
        const bool ok =
            db_->Script("CREATE TABLE IF NOT EXISTS receiver_schema(version INTEGER NOT NULL)") && CreateTables();
        // This lock belongs to the database session, not to a transaction, so neither commit nor
        // rollback gives it back. It is released whether or not the tables were made, or other
        // receivers would wait at their start.
        db_->All("SELECT pg_advisory_unlock(7306102)", {});
        if (!ok) return Failed(error);
        // The fleet store works on the same connection, so the transaction it begins and commits
        // also covers the rows written here.
        fleet_ = cvnfleet::FleetStore::Open(db_, error);
        if (fleet_ == nullptr) error = "fleet tables: " + error;
        return fleet_ != nullptr;
    }

    bool Begin() override {
        // Terminal locks end with their transaction, so a name left over from the last one would
        // pass for a lock no longer held.
        claimed_.clear();
        conflict_ = false;
        if (fleet_->Begin()) return true;
        return Fail("begin"), false;
    }
    bool Commit() override {
        claimed_.clear();
        if (fleet_->Commit()) return true;
        return Fail("commit"), false;
    }
    // conflict_ and error_ are left as they are: the receiver rolls back first and only then asks
    // whether the failure was a conflict. Begin resets conflict_.
    void Rollback() override {
        claimed_.clear();
        fleet_->Rollback();
    }

    Claim ClaimTerminal(std::string_view terminal, bool wait) override {
        const std::string key(terminal);
        // A batch often holds many reports of one terminal; only the first costs a query.
        if (claimed_.count(key) != 0) return Claim::kHeld;
        auto rows = db_->All(cvnfleet::TerminalLockSql(wait), {key});
        if (!rows) return Fail("lock"), Claim::kFailed;
        // Without waiting, the query answers at once and only "t" means the lock was obtained.
        // With waiting, the answer itself is not looked at: a query that succeeded holds the lock.
        if (!wait && (rows->empty() || Str((*rows)[0][0]) != "t")) return Claim::kBusy;
        claimed_.insert(key);
        return Claim::kHeld;
    }

    Outcome StoreReport(const StoredReport& r, std::string_view payload, std::vector<Gap>* gaps) override {
        // The lock comes before the highest number is read, so that no other receiver can store a
        // report of this terminal between that read and the insert, which would make the gap
        // computed below wrong. If the caller already claimed the terminal, this returns at once.
        if (ClaimTerminal(r.terminal, true) != Claim::kHeld) return Outcome::kFailed;
        const Params key{r.terminal, r.instance, Number(r.sequence)};
        // Read before the insert, since afterwards the maximum would include this report and no
        // gap would ever show.
        auto highestRows = db_->All("SELECT max(sequence) FROM reports WHERE terminal = ?1 AND instance = ?2",
                                    {r.terminal, r.instance});
        if (!highestRows) return Fail("select"), Outcome::kFailed;
        const int64_t highest = Int((*highestRows)[0][0]);  // 0 when none (NULL)
        // A sequence already stored gives 0 rows instead of an error, which would abort the whole
        // transaction. The payload, at index 8 counting from 0, goes as bytes, and is kept only
        // when the report has a problem.
        const int64_t inserted = db_->RunWithBytes(
            "INSERT INTO reports(terminal, instance, sequence, message_type, action, received, text, problem,"
            " payload) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
            " ON CONFLICT(terminal, instance, sequence) DO NOTHING",
            {r.terminal, r.instance, Number(r.sequence), r.messageType, r.action, r.received, r.text, Utf8(r.problem),
             r.problem.empty() ? Value() : Text(payload)},
            {8});
        if (inserted < 0) return Fail("insert"), Outcome::kFailed;
        if (inserted == 1) {
            // With 5 as the highest and 9 arriving, the gap is 6 to 8 with 9 - 1 - 5 = 3 missing.
            // For an instance not seen before the highest is 0, so a first report numbered 4 opens
            // the gap 1 to 3.
            if (r.sequence > highest + 1) {
                // The numbers between the highest stored and this one have not come (yet).
                const Gap gap{r.terminal, r.instance, highest + 1, r.sequence - 1, r.received, r.sequence - 1 - highest,
                              false};
                if (db_->Run("INSERT INTO gaps(terminal, instance, first, last, seen, missing)"
                             " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                             {gap.terminal, gap.instance, Number(gap.first), Number(gap.last), gap.seen,
                              Number(gap.missing)}) < 0)
                    return Fail("insert gap"), Outcome::kFailed;
                if (gaps != nullptr) gaps->push_back(gap);
            } else if (r.sequence < highest && !CountGaps(r, gaps)) {
                return Outcome::kFailed;
            }
            // Only a new report reaches the fleet tables, so a redelivery is not applied twice. A
            // failure here fails the report too, and the caller's rollback removes the row just
            // inserted.
            return ApplyToFleet(r) ? Outcome::kNew : Outcome::kFailed;
        }
        // The row exists already. It counts as a duplicate only if text and problem are equal too;
        // the problem is compared in its Utf8 form because that is how it was stored.
        const int64_t counted = db_->Run(
            "UPDATE reports SET duplicates = duplicates + 1 WHERE terminal = ?1 AND instance = ?2 AND sequence = ?3"
            " AND text = ?4 AND problem = ?5",
            {r.terminal, r.instance, Number(r.sequence), r.text, Utf8(r.problem)});
        if (counted < 0) return Fail("update"), Outcome::kFailed;
        if (counted == 1) return Outcome::kDuplicate;
        // No row matched, so the number was used again for other content. The first report stays
        // as it is and the newcomer is kept among the anomalies, with an empty topic, as none is
        // passed in here.
        const Outcome kept = StoreAnomaly(r.received, "", r.terminal, r.sequence,
                                          "sequence already stored with another text", payload, r.instance);
        return kept == Outcome::kFailed ? kept : Outcome::kAnomaly;
    }

    Outcome StoreAnomaly(std::string_view received, std::string_view topic, std::string_view terminal,
                         std::optional<int64_t> sequence, std::string_view problem, std::string_view payload,
                         std::optional<std::string_view> instance) override {
        // Topic, terminal, instance and problem may quote whatever a publisher sent, hence Utf8;
        // the payload goes as bytes and needs no such change. An empty terminal is stored as NULL.
        const int64_t n = db_->RunWithBytes(
            "INSERT INTO anomalies(received, topic, terminal, instance, sequence, problem, payload)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            {Text(received), Utf8(topic), terminal.empty() ? Value() : Utf8(terminal),
             instance ? Utf8(*instance) : Value(), sequence ? Number(*sequence) : Value(), Utf8(problem),
             Text(payload)},
            {6});
        return n < 0 ? (Fail("insert anomaly"), Outcome::kFailed) : Outcome::kAnomaly;
    }

    std::optional<StoredReport> ReadReport(std::string_view terminal, std::string_view instance,
                                           int64_t sequence) override {
        auto rows = db_->All(std::string("SELECT ") + kReportColumns +
                                 " FROM reports WHERE terminal = ?1 AND instance = ?2 AND sequence = ?3",
                             {Text(terminal), Text(instance), Number(sequence)});
        // A failed query and a report that is not there both return nothing; only the failure sets
        // the error.
        if (!rows) Fail("select");
        if (!rows || rows->empty()) return std::nullopt;
        return ReportOf((*rows)[0]);
    }

    bool ForEachReport(const std::function<void(const StoredReport&)>& visit) override {
        // COLLATE "C" compares bytes, so the order does not depend on the locale of the database.
        const bool ok =
            db_->Query(std::string("SELECT ") + kReportColumns +
                           " FROM reports ORDER BY terminal COLLATE \"C\", instance COLLATE \"C\", sequence",
                       {}, [&](const Row& r) {
                           visit(ReportOf(r));
                           return true;
                       });
        return ok || Fail("select");
    }

    bool ForEachOpenGap(const std::function<void(const Gap&)>& visit) override {
        const bool ok = db_->Query(
            "SELECT terminal, instance, first, last, seen, missing FROM gaps WHERE closed IS NULL"
            " ORDER BY terminal COLLATE \"C\", instance COLLATE \"C\", first",
            {}, [&](const Row& r) {
                visit(Gap{Str(r[0]), Str(r[1]), Int(r[2]), Int(r[3]), Str(r[4]), Int(r[5]), false});
                return true;
            });
        return ok || Fail("select");
    }

    std::optional<StoreCounts> Counts() override {
        // The columns must stay in the order of the StoreCounts fields. Over an empty table sum
        // gives NULL, which coalesce turns into 0.
        auto rows = db_->All(
            "SELECT count(*), count(DISTINCT terminal),"
            " (SELECT count(*) FROM (SELECT DISTINCT terminal, instance FROM reports) AS pairs),"
            " coalesce(sum(duplicates), 0), count(*) FILTER (WHERE problem <> ''),"
            " (SELECT count(*) FROM anomalies), (SELECT count(*) FROM gaps WHERE closed IS NULL) FROM reports",
            {});
        if (!rows || rows->empty()) {
            Fail("select");
            return std::nullopt;
        }
        const Row& r = (*rows)[0];
        return StoreCounts{Int(r[0]), Int(r[1]), Int(r[2]), Int(r[3]), Int(r[4]), Int(r[5]), Int(r[6])};
    }

private:
    bool Failed(std::string& error) {
        error = "PostgreSQL: " + db_->error();
        return false;
    }

    bool Fail(const char* what) {
        error_ = std::string(what) + ": " + db_->error();
        // Once set, the mark stays until the next Begin, so a later failure in the same
        // transaction cannot hide the conflict. The receiver then reads the messages again without
        // the usual delay.
        conflict_ = conflict_ || db_->conflict();
        return false;
    }

    bool CreateTables() {
        // PostgreSQL can roll back CREATE TABLE, so a failure midway leaves neither some of the
        // tables nor a version row without them.
        if (!db_->Begin()) return false;
        auto rows = db_->All("SELECT version FROM receiver_schema", {});
        bool ok = rows.has_value();
        const int64_t version = ok && !rows->empty() ? Int((*rows)[0][0]) : 0;
        // Tables of a newer version are refused untouched. An empty version table reads as 0 and
        // gets the schema; a version from 1 to kSchemaVersion is left as it is.
        if (ok && version > kSchemaVersion) {
            db_->Rollback();
            return false;
        }
        if (ok && version == 0) {
            ok = db_->Script(kSchema) &&
                 db_->Run("INSERT INTO receiver_schema(version) VALUES(?1)", {Number(kSchemaVersion)}) >= 0;
        }
        if (!ok || !db_->Commit()) {
            db_->Rollback();
            return false;
        }
        return true;
    }

    // A late report counts down the open range it falls in.
    bool CountGaps(const StoredReport& r, std::vector<Gap>* gaps) {
        // SET sees the old values and RETURNING gives the new ones: at missing = 1 this report is
        // the last one awaited, so the row gets its closing time and comes back with 0. For the
        // gap 6 to 8, report 7 leaves 2 missing and the range itself unchanged. No matching row is
        // not an error.
        auto rows = db_->All(
            "UPDATE gaps SET missing = missing - 1, closed = CASE WHEN missing = 1 THEN ?4 END"
            " WHERE terminal = ?1 AND instance = ?2 AND first <= ?3 AND last >= ?3 AND closed IS NULL"
            " RETURNING first, last, seen, missing",
            {r.terminal, r.instance, Number(r.sequence), r.received});
        if (!rows) return Fail("update gap");
        for (const Row& row : *rows) {
            const Gap gap{r.terminal, r.instance, Int(row[0]), Int(row[1]), Str(row[2]), Int(row[3]), Int(row[3]) == 0};
            // Only a closed gap is passed on, because the receiver announces an open one in this
            // list as newly missing.
            if (gaps != nullptr && gap.closed) gaps->push_back(gap);
        }
        return true;
    }

    std::shared_ptr<cvnfleet::Database> db_;
    // Terminals whose lock the current transaction holds.
    std::set<std::string> claimed_;
};

}  // namespace

std::unique_ptr<ReportStore> OpenPostgresReportStore(const std::string& url, std::string& error) {
    std::unique_ptr<cvnfleet::Database> db = cvnfleet::OpenPostgres(url, error);
    if (db == nullptr) return nullptr;
    auto store = std::make_unique<PostgresReportStore>(std::shared_ptr<cvnfleet::Database>(std::move(db)));
    // On failure the half-opened store is destroyed and the caller gets null, with the reason in
    // error.
    if (!store->Open(error)) return nullptr;
    return store;
}

}  // namespace cvnreceive

#endif
