/*
 * Copies new rows of a receiver's SQLite database into the fleet store, one transaction per batch.
 * Each pass asks the store how far this source got, applies the reports after that rowid, turns to
 * the anomalies table once the reports fall short of a full batch, and commits the rows together
 * with the new position. A pass that fails is rolled back, so the next run reads its rows again. A
 * pass that finds no rows ends the loop.
 */
#include "fleet/Ingest.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <optional>

namespace cvnfleet {
namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// NULL becomes an empty string. The text is fetched before its size because sqlite3_column_bytes
// measures the form last converted to, and the explicit size keeps a NUL inside the text.
std::string ColumnText(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3_stmt, Closer> st(raw);
    sqlite3_bind_text(raw, 1, column, -1, SQLITE_STATIC);
    return sqlite3_step(raw) == SQLITE_ROW;
}

}  // namespace

bool IngestReceived(FleetStore& store, const std::string& receivedPath, IngestCounts& counts, std::string& error,
                    int64_t batch) {
    // The resolved path is the key of the saved progress: a symbolic link or another spelling must
    // lead to the same position, or the rows would be offered again. realpath allocates its
    // result, hence the free once it is copied.
    char* resolved = realpath(receivedPath.c_str(), nullptr);
    if (resolved == nullptr) {
        error = receivedPath + ": no such file";
        return false;
    }
    const std::string source = resolved;
    free(resolved);
    sqlite3* raw = nullptr;
    // Read only: the receiver may be writing it at the same time (WAL).
    if (sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // SQLite can leave a handle even when opening fails; it carries the message and still has
        // to be closed.
        error = source + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot be opened");
        sqlite3_close(raw);
        return false;
    }
    std::unique_ptr<sqlite3, Closer> db(raw);
    sqlite3_busy_timeout(raw, 10000);
    if (!HasColumn(raw, "reports", "text")) {
        error = source + ": not a receiver's database (no table reports)";
        return false;
    }
    // The spool's identity, where the receiver keeps one.
    const std::string instance = HasColumn(raw, "reports", "instance") ? "instance" : "''";
    const bool anomalies = HasColumn(raw, "anomalies", "problem");
    const std::string reportSql = "SELECT rowid, terminal, " + instance +
                                  ", sequence, received, text, problem, message_type, length(payload)"
                                  " FROM reports WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
    const char* anomalySql =
        "SELECT rowid, received, topic, terminal, sequence, problem, length(payload) FROM anomalies"
        " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
    sqlite3_stmt* reports = nullptr;
    sqlite3_stmt* odd = nullptr;
    if (sqlite3_prepare_v2(raw, reportSql.c_str(), -1, &reports, nullptr) != SQLITE_OK ||
        (anomalies && sqlite3_prepare_v2(raw, anomalySql, -1, &odd, nullptr) != SQLITE_OK)) {
        error = source + ": " + sqlite3_errmsg(raw);
        sqlite3_finalize(reports);
        return false;
    }
    // Declared after db, so the statements are finalized before the connection closes;
    // sqlite3_close refuses while statements are open.
    std::unique_ptr<sqlite3_stmt, Closer> reportsOwner(reports), oddOwner(odd);

    for (;;) {
        std::optional<IngestProgress> progress = store.Progress(source);
        if (!progress) {
            error = store.error();
            return false;
        }
        if (!store.Begin()) {
            error = store.error();
            return false;
        }
        int64_t rows = 0;
        bool failed = false;
        IngestCounts batchCounts;
        sqlite3_reset(reports);
        sqlite3_bind_int64(reports, 1, progress->reportRowid);
        sqlite3_bind_int64(reports, 2, batch);
        int rc = SQLITE_DONE;
        while (!failed && (rc = sqlite3_step(reports)) == SQLITE_ROW) {
            ++rows;
            // Moves on for a bad row too, so a report that ends as an anomaly is not read again.
            progress->reportRowid = sqlite3_column_int64(reports, 0);
            const ReportIdentity identity{ColumnText(reports, 1), ColumnText(reports, 2),
                                          sqlite3_column_int64(reports, 3)};
            const std::string received = ColumnText(reports, 4);
            const std::string problem = ColumnText(reports, 6);
            std::string why = problem;
            if (problem.empty()) {
                const ApplyResult r = store.Apply(identity, ColumnText(reports, 5), received);
                if (r.outcome == ApplyResult::kFailed) {
                    failed = true;
                    break;
                }
                batchCounts.applied += r.outcome == ApplyResult::kApplied;
                batchCounts.repeated += r.outcome == ApplyResult::kRepeated;
                batchCounts.ignored += r.outcome == ApplyResult::kIgnored;
                // An ignored report becomes an anomaly only if the store names a problem; a
                // repeated one is just counted.
                why = r.outcome == ApplyResult::kIgnored ? r.problem : "";
            }
            if (!why.empty()) {
                const Anomaly a{source,
                                "reports",
                                received,
                                "cvn/" + identity.terminal + "/" + ColumnText(reports, 7),
                                identity.terminal,
                                std::to_string(identity.sequence),
                                why,
                                sqlite3_column_int64(reports, 8)};
                if (!store.AddAnomaly(a, progress->reportRowid)) failed = true;
                ++batchCounts.anomalies;
            }
        }
        if (!failed && rc != SQLITE_DONE) {
            error = source + ": " + sqlite3_errmsg(raw);
            store.Rollback();
            return false;
        }
        // With a batch of 500 and 1200 reports, the passes read 500, 500 and 200 reports; only the
        // third has room for anomalies, up to 500 of them, and a later pass with 0 rows ends the
        // run.
        if (!failed && rows < batch && odd != nullptr) {
            sqlite3_reset(odd);
            sqlite3_bind_int64(odd, 1, progress->anomalyRowid);
            sqlite3_bind_int64(odd, 2, batch);
            while (!failed && sqlite3_step(odd) == SQLITE_ROW) {
                ++rows;
                progress->anomalyRowid = sqlite3_column_int64(odd, 0);
                const Anomaly a{source,
                                "anomalies",
                                ColumnText(odd, 1),
                                ColumnText(odd, 2),
                                ColumnText(odd, 3),
                                ColumnText(odd, 4),
                                ColumnText(odd, 5),
                                sqlite3_column_int64(odd, 6)};
                failed = !store.AddAnomaly(a, progress->anomalyRowid);
                ++batchCounts.anomalies;
            }
        }
        if (failed || !store.SetProgress(source, *progress) || !store.Commit()) {
            error = store.error();
            store.Rollback();
            return false;
        }
        // Added only after the commit, so the totals never include a batch that was rolled back.
        counts.applied += batchCounts.applied;
        counts.repeated += batchCounts.repeated;
        counts.ignored += batchCounts.ignored;
        counts.anomalies += batchCounts.anomalies;
        if (rows == 0) {
            // Reached once, after the last commit, and skipped when nothing was applied.
            if (counts.applied > 0 && !store.Analyze()) {
                error = store.error();
                return false;
            }
            return true;
        }
    }
}

}  // namespace cvnfleet
