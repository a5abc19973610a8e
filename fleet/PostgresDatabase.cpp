/*
 * Runs the fleet store's SQL on PostgreSQL through libpq or, where CVN_FLEET_POSTGRES is not
 * defined, only reports that it cannot. OpenPostgres connects, sets up the session and hands the
 * connection to the class, which closes it in its destructor. Run and Query send their text
 * through Execute, which prepares it on first use and keeps the name. Ok judges the results and
 * records the error and whether it was a conflict.
 */
#include "fleet/Database.h"

#ifdef CVN_FLEET_POSTGRES
#include <libpq-fe.h>

#include <cstdlib>
#include <map>

namespace cvnfleet {
namespace {

// ?N (outside quotes) as $N: one statement text serves both databases.
std::string Numbered(const std::string& sql) {
    std::string out;
    out.reserve(sql.size());
    bool quoted = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // For example, a = ?1 AND b = '?2' becomes a = $1 AND b = '?2'. A doubled quote inside a
        // literal flips the flag twice, so the state after it is right.
        if (c == '\'') quoted = !quoted;
        out += !quoted && c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9' ? '$' : c;
    }
    return out;
}

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(PGconn* conn) : conn_(conn) {}
    ~PostgresDatabase() override { PQfinish(conn_); }
    Dialect dialect() const override { return Dialect::kPostgres; }

    bool Script(const std::string& sql) override {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok = Ok(r);
        PQclear(r);
        return ok;
    }

    int64_t Run(const std::string& sql, const Params& params) override { return RunWithBytes(sql, params, {}); }

    // Returns the number of affected rows, 0 for a command that reports none, or -1 on failure.
    // bytes holds zero-based positions in params, so 1 means ?2.
    int64_t RunWithBytes(const std::string& sql, const Params& params, const std::vector<size_t>& bytes) override {
        PGresult* r = Execute(sql, params, bytes);
        if (r == nullptr) return -1;
        if (!Ok(r)) {
            PQclear(r);
            return -1;
        }
        const char* tuples = PQcmdTuples(r);
        const int64_t n = tuples != nullptr && *tuples != 0 ? std::strtoll(tuples, nullptr, 10) : 0;
        PQclear(r);
        return n;
    }

    // libpq holds the whole result in memory before the first visit, so visit may stop early and
    // leave the connection ready for the next statement; stopping counts as success. SQL NULL
    // arrives as nullopt, distinct from an empty string.
    bool Query(const std::string& sql, const Params& params, const std::function<bool(const Row&)>& visit) override {
        PGresult* r = Execute(sql, params);
        if (r == nullptr) return false;
        if (!Ok(r)) {
            PQclear(r);
            return false;
        }
        const int rows = PQntuples(r), columns = PQnfields(r);
        Row row;
        for (int i = 0; i < rows; ++i) {
            row.assign(static_cast<size_t>(columns), std::nullopt);
            for (int c = 0; c < columns; ++c) {
                if (!PQgetisnull(r, i, c))
                    row[static_cast<size_t>(c)] =
                        std::string(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
            }
            if (!visit(row)) break;
        }
        PQclear(r);
        return true;
    }

    bool Begin() override { return Script("BEGIN"); }
    bool Commit() override { return Script("COMMIT"); }
    void Rollback() override {
        // Outside a transaction ROLLBACK would only draw a warning. It is sent directly, not
        // through Script, so error_ keeps the failure that led here.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    const std::string& error() const override { return error_; }
    bool conflict() const override { return conflict_; }

private:
    bool Ok(PGresult* r) {
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        const std::string code = state != nullptr ? state : "";
        // These are serialization failure, deadlock and unique violation, which concurrent writers
        // can cause. The flag is written only on failure, so it describes the last failed
        // statement.
        conflict_ = code == "40001" || code == "40P01" || code == "23505";
        error_ = PQresultErrorMessage(r);
        while (!error_.empty() && error_.back() == '\n') error_.pop_back();
        return false;
    }

    // Each text is prepared once per connection, under a name of its own.
    PGresult* Execute(const std::string& sql, const Params& params, const std::vector<size_t>& bytes = {}) {
        auto found = prepared_.find(sql);
        if (found == prepared_.end()) {
            // Names run s0, s1 and so on by the size of the map. A text that fails to prepare is
            // not stored, so its name is free for the next one.
            const std::string name = std::string("s").append(std::to_string(prepared_.size()));
            PGresult* r = PQprepare(conn_, name.c_str(), Numbered(sql).c_str(), 0, nullptr);
            const bool ok = Ok(r);
            PQclear(r);
            if (!ok) return nullptr;
            found = prepared_.emplace(sql, name).first;
        }
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats(params.size(), 0);
        for (const Value& v : params) {
            // The pointers lead into params, which must stay alive until PQexecPrepared returns.
            // The lengths matter only to binary values; text ends at its NUL.
            values.push_back(v ? v->c_str() : nullptr);
            lengths.push_back(v ? static_cast<int>(v->size()) : 0);
        }
        for (size_t i : bytes)
            if (i < formats.size()) formats[i] = 1;  // binary: the bytes as they are
        return PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                              lengths.data(), formats.data(), 0);
    }

    PGconn* conn_;
    std::map<std::string, std::string> prepared_;
    std::string error_;
    bool conflict_ = false;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string& error) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        error = std::string("PostgreSQL: ") + (conn != nullptr ? PQerrorMessage(conn) : "out of memory");
        while (!error.empty() && error.back() == '\n') error.pop_back();
        // PQconnectdb gives an object even for a failed connection, and its message goes with it,
        // so the message is copied first.
        PQfinish(conn);
        return nullptr;
    }
    // libpq prints notices on stderr by default; this keeps those below a warning out.
    PQclear(PQexec(conn, "SET client_min_messages = warning"));
    PQclear(PQexec(conn, "SET client_encoding = 'UTF8'"));
    // Each statement planned for its values: a generic plan of the find query, not
    // knowing how few rows one package name has, joins every machine with every row.
    PQclear(PQexec(conn, "SET plan_cache_mode = force_custom_plan"));
    return std::make_unique<PostgresDatabase>(conn);
}

}  // namespace cvnfleet

#else

namespace cvnfleet {
std::unique_ptr<Database> OpenPostgres(const std::string&, std::string& error) {
    error = "this cvnhost-fleet was built without PostgreSQL (libpq-dev was not installed)";
    return nullptr;
}
}  // namespace cvnfleet

#endif
