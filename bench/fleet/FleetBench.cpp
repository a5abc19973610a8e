// The fleet store's figures: `ingest` of simulated machines' first inventories
// (reports/s and records/s) and `find software name=X` over the whole fleet, on
// SQLite and on a PostgreSQL of its own (as the tests start one).
//
//   build/bench/fleet_bench [--machines 1000] [--packages 900] [--backend sqlite|postgres|both]
//                           [--postgres postgresql://...]   (a server of your own)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/FleetStore.h"
#include "fleet/Ingest.h"
#include "tests/fleet/FleetScenario.h"
#include "tests/fleet/PostgresServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so a change of the system time during a run can't distort a figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Pads the machine number in hex to 27 digits after the fixed five-character prefix, 32 characters
// in all, which fits the buffer with its terminator. Machine 10 ends in "a" after 26 zeros.
// Distinct numbers give distinct terminals, as the primary key of the reports table needs.
std::string Terminal(int m) {
    char id[40];
    std::snprintf(id, sizeof id, "f1ee7%027x", m);
    return id;
}

// Used both to fill the inventories and to build the queries, so a searched name matches a stored
// one.
std::string PackageName(int p) { return "pkg-" + std::to_string(p); }

// A receiver's file holding every machine's first inventory: base information,
// the software in one report, ten accounts, five services (one report each).
int64_t MakeReceived(const std::string& path, int machines, int packages, int64_t& records) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The trailing BEGIN opens one transaction for all the inserts below; otherwise each row would
    // be committed on its own.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE reports(terminal TEXT NOT NULL, sequence INTEGER NOT NULL,"
                 " message_type TEXT NOT NULL, action TEXT NOT NULL, received TEXT NOT NULL, text TEXT NOT NULL,"
                 " problem TEXT NOT NULL DEFAULT '', payload BLOB, duplicates INTEGER NOT NULL DEFAULT 0,"
                 " PRIMARY KEY(terminal, sequence)); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // The columns left out take their defaults: an empty problem, a null payload and zero
    // duplicates.
    sqlite3_prepare_v2(db,
                       "INSERT INTO reports(terminal, sequence, message_type, action, received, text)"
                       " VALUES(?1, ?2, 'T', 'Add', ?3, ?4)",
                       -1, &st, nullptr);
    int64_t reports = 0;
    records = 0;
    for (int m = 0; m < machines; ++m) {
        const std::string t = Terminal(m);
        std::vector<std::string> texts;
        texts.push_back(fleettest::BaseReport(t, "host-" + std::to_string(m), "10.1.0.1", "owner"));
        std::vector<fleettest::Package> software;
        // The major version cycles through 1, 2 and 3 with package plus machine: package 4 on
        // machine 1 gets 1 + 5 % 3 = 3, so "3.4-1". Each package thus has major 1 on about a third
        // of the machines, which the version>=2.0 query has to leave out.
        for (int p = 0; p < packages; ++p)
            software.push_back({PackageName(p), std::to_string(1 + (p + m) % 3) + "." + std::to_string(p % 10) + "-1"});
        texts.push_back(fleettest::SoftwareReport("Add", t, software));
        std::string accounts = "<HostAccountInfo>";
        for (int a = 0; a < 10; ++a)
            accounts += "<HostAccount><Name>user" + std::to_string(a) +
                        "</Name><Type>普通用户</Type><Status>正常</Status><FullName></FullName><Remark></Remark>"
                        "<LastLoginTime></LastLoginTime></HostAccount>";
        texts.push_back(fleettest::Envelope("HostAccountInfoType", "Add", t, accounts + "</HostAccountInfo>"));
        for (int s = 0; s < 5; ++s)
            texts.push_back(fleettest::Envelope(
                "RunTimeServiceType", "Add", t,
                "<ServiceInfo><Service><ServiceName>svc" + std::to_string(s) +
                    "</ServiceName><Describe></Describe><Company></Company><ServiceStatus>1</ServiceStatus>"
                    "<StartType>自动</StartType><LoginType></LoginType><DisplayName></DisplayName></Service>"
                    "</ServiceInfo>"));
        // With 900 packages a machine counts 916 records, carried by eight reports: base,
        // software, accounts and five services.
        records += 1 + packages + 10 + 5;
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string received = fleettest::Time(1 + m % 28, static_cast<int>(i));
            sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
            // Sequences start at 1 for each terminal and follow the order of the texts, so the
            // pair of terminal and sequence stays unique.
            sqlite3_bind_int64(st, 2, static_cast<int64_t>(i + 1));
            sqlite3_bind_text(st, 3, received.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, texts[i].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            // A reset statement keeps its bindings, but all four are bound anew for the next row.
            sqlite3_reset(st);
            ++reports;
        }
    }
    // The statement has to be finalized before the close, as sqlite3_close refuses a connection
    // that still has one open. The COMMIT must come first too, or the rows would be rolled back.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return reports;
}

// Opens the store at `target`, times one ingest of the received file, then times the finds on what
// that ingest stored. `backend` is only the label in the output. Any failure is printed to stderr
// and ends the measurement with false.
bool Measure(const std::string& backend, const std::string& target, const std::string& received, int machines,
             int packages, int64_t reports, int64_t records) {
    std::string error;
    auto store = cvnfleet::FleetStore::Open(target, error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s: %s\n", backend.c_str(), error.c_str());
        return false;
    }
    cvnfleet::IngestCounts counts;
    // Started after the store is open, so connecting and opening don't count as ingest.
    const auto start = Clock::now();
    if (!cvnfleet::IngestReceived(*store, received, counts, error)) {
        std::fprintf(stderr, "%s: ingest: %s\n", backend.c_str(), error.c_str());
        return false;
    }
    const double ingest = Seconds(start);
    std::printf(
        "%-9s ingest of %d machines' first inventories: %lld reports (%lld records) in %.1f s: %.0f reports/s, %.0f records/s\n",
        backend.c_str(), machines, static_cast<long long>(counts.applied), static_cast<long long>(records), ingest,
        static_cast<double>(reports) / ingest, static_cast<double>(records) / ingest);
    const cvnfleet::KindDescription& software = *cvnfleet::FindKind("software");
    // The first pass searches by name alone, the second adds the version condition to the same 25
    // names.
    for (const bool versioned : {false, true}) {
        std::vector<double> times;
        size_t found = 0;
        for (int i = 0; i < 25; ++i) {
            // The step of 37 spreads the queries over the packages, and the modulo keeps them
            // among the stored names: with 900 packages they run from 0 to 888, with 100 the
            // fourth is 111 % 100 = 11.
            std::vector<cvnfleet::Condition> conditions = {
                *cvnfleet::Condition::Parse("name=" + PackageName((i * 37) % packages))};
            if (versioned) conditions.push_back(*cvnfleet::Condition::Parse("version>=2.0"));
            const auto t = Clock::now();
            const auto rows = store->Find(software, conditions, 1000000);
            times.push_back(Seconds(t) * 1000);
            if (!rows) {
                std::fprintf(stderr, "%s: find: %s\n", backend.c_str(), store->error().c_str());
                return false;
            }
            // Overwritten by each query, so the printed machine count is that of the last one.
            found = rows->size();
        }
        // Sorting puts the median of the 25 times at index 12 and the maximum at the end.
        std::sort(times.begin(), times.end());
        std::printf("%-9s find software name=X%s over %d x %d: %zu machines, median %.1f ms, max %.1f ms\n",
                    backend.c_str(), versioned ? " version>=2.0" : "", machines, packages, found,
                    times[times.size() / 2], times.back());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int machines = 1000, packages = 900;
    std::string backend = "both";
    std::string postgresUrl;  // a server of your own instead of one started here
    // Takes arguments in pairs of flag and value. An unknown flag is skipped with its value, and a
    // last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--machines") machines = std::atoi(argv[i + 1]);
        else if (arg == "--packages") packages = std::atoi(argv[i + 1]);
        else if (arg == "--backend") backend = argv[i + 1];
        else if (arg == "--postgres") postgresUrl = argv[i + 1];
    }
    // atoi gives 0 for text that is no number, so that ends here too. Zero packages would also
    // make the modulo in the find loop divide by zero.
    if (machines < 1 || packages < 1) return 2;
    std::string dir = (std::filesystem::temp_directory_path() / "fleet-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `dir` then holds the real path.
    if (mkdtemp(dir.data()) == nullptr) return 1;
    int64_t records = 0;
    const std::string received = dir + "/received.db";
    // Generated once and read by each backend measured, so their figures rest on the same input.
    const int64_t reports = MakeReceived(received, machines, packages, records);
    bool ok = true;
    if (backend == "sqlite" || backend == "both")
        ok = Measure("SQLite", dir + "/fleet.db", received, machines, packages, reports, records) && ok;
    if (!postgresUrl.empty() && (backend == "postgres" || backend == "both")) {
        // Measure stands before `&& ok`, so PostgreSQL is measured even when SQLite failed, and
        // the earlier failure still counts.
        ok = Measure("PostgreSQL", postgresUrl, received, machines, packages, reports, records) && ok;
    } else if (backend == "postgres" || backend == "both") {
        // Local to this branch, so the server object outlives the measurement and is gone before
        // the directory is removed.
        fleettest::PostgresServer server;
        if (!server.Start()) {
            std::fprintf(stderr, "PostgreSQL: %s\n", server.why().c_str());
            ok = false;
        } else {
            ok = Measure("PostgreSQL", server.NewDatabase(), received, machines, packages, reports, records) && ok;
        }
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
