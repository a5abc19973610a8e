// The software monitor over n installed packages, in its two costly moments:
// the first inventory (empty database: create the table, add every package)
// and a restart on an unchanged machine (load the stored table into the cache,
// then one scan that finds nothing). Both should grow linearly with n.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitors/CHostSoftware.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::SetFieldText;

// Packages as the dpkg reader gives them: short texts, most fields empty.
std::vector<_HostSoftware> MakeSoftware(int count) {
    static const char* const kStems[] = {"libfoo", "python3-bar", "fonts-baz", "golang-qux", "node-quux"};
    static const char* const kMaintainers[] = {"Debian Foo Maintainers", "Ubuntu Developers", "Jane Packager",
                                               "Debian Python Team", "Debian Go Packaging Team"};
    std::vector<_HostSoftware> records(count);
    for (int i = 0; i < count; ++i) {
        _HostSoftware& r = records[i];
        const std::string name = std::string(kStems[i % 5]) + "-" + std::to_string(i);
        SetFieldText(r.SoftwareName, name);
        SetFieldText(r.InstallDate, "2023" + std::to_string(10 + i % 3) + std::to_string(10 + i % 19));
        SetFieldText(r.InstallPath, "/usr/share/doc/" + name);
        SetFieldText(r.SoftwareState, "installed");
        SetFieldText(r.SoftwareSize, std::to_string(16 + i % 50000) + " KB");
        SetFieldText(r.companyName, kMaintainers[i % 5]);
        SetFieldText(r.version, std::to_string(1 + i % 9) + "." + std::to_string(i % 100) + "-" +
                                    std::to_string(1 + i % 4) + "ubuntu1");
        SetFieldText(r.dispatcher, name);
        SetFieldText(r.softID, name + ":amd64");
        SetFieldText(r.helpLink, "https://packages.example.org/" + name);
    }
    return records;
}

int64_t StoredRows(const std::string& db) {
    const std::vector<std::string> rows = fakes::Rows(db, "SELECT COUNT(*) FROM tlkTerminalSoftware;");
    return rows.empty() ? -1 : std::stoll(rows[0]);
}

// Init on a fresh database file and one scan that adds all n. No listener is
// registered: a listener would copy every record, which is not the monitor's
// cost. The audit double still receives the additions, as the real one would.
void BM_SoftwareFirstInventory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<_HostSoftware> records = MakeSoftware(count);
    fakes::TestEnv testEnv;
    for (auto _ : state) {
        state.PauseTiming();
        fakes::ResetAll();  // also drops the audit records of the last round
        CHostSoftware::ResetProcessStateForTest();
        fakes::collector::SetRecords(Getter::Software, records);
        auto dir = std::make_unique<fakes::TempDir>();
        const std::string db = dir->File("HostResource.db");
        auto monitor = std::make_unique<CHostSoftware>(db.c_str(), testEnv.env);
        state.ResumeTiming();

        const uint32_t initialised = monitor->InitHostResDBTable();
        monitor->CheckHostResChanged();

        state.PauseTiming();
        if (initialised != 1 || StoredRows(db) != count || fakes::collector::Outstanding() != 0) {
            state.SkipWithError("the first inventory did not store every record");
            break;
        }
        monitor.reset();  // frees the cache outside the timing
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The rows the first inventory stores for `records` on a machine whose
// Installer knows no product: usage date from the install date, "rarely".
// Written in one transaction, as the per-row writes would take as long as the
// first inventory itself; the restart's empty listener proves them equal.
void StoreSnapshot(const std::string& db, const std::vector<_HostSoftware>& records) {
    sqlite3* connection = nullptr;
    if (sqlite3_open(db.c_str(), &connection) != SQLITE_OK) {
        sqlite3_close(connection);
        throw std::runtime_error("cannot open " + db);
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_exec(connection, "BEGIN;", nullptr, nullptr, nullptr);
    const char* sql =
        "INSERT INTO tlkTerminalSoftware (SoftwareName, InstallDate, InstallPath, SoftwareSize, SoftwareState, "
        "companyName, version, useDate, frequency, dispatcher, softID, helpLink) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
    const int prepared = sqlite3_prepare_v2(connection, sql, -1, &insert, nullptr);
    if (prepared != SQLITE_OK) {
        sqlite3_close(connection);
        throw std::runtime_error("cannot prepare the snapshot insert in " + db);
    }
    const char* rarely = CHostSoftware::GetUseFrequencyText(0);  // UTF-8, the test env's code page
    for (const _HostSoftware& r : records) {
        const char* values[] = {r.SoftwareName,  r.InstallDate, r.InstallPath, r.SoftwareSize,
                                r.SoftwareState, r.companyName, r.version,     r.InstallDate,
                                rarely,          r.dispatcher,  r.softID,      r.helpLink};
        for (int i = 0; i < 12; ++i) sqlite3_bind_text(insert, i + 1, values[i], -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const int committed = sqlite3_exec(connection, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    if (committed != SQLITE_OK) throw std::runtime_error("cannot store the snapshot in " + db);
}

// A database holding the n packages (stored outside the timing), then per
// round a new monitor as after a restart: init loads the cache, and one scan
// over the same n finds nothing. The recording listener costs nothing while
// nothing changes and proves that nothing did.
void BM_SoftwareUnchangedRestart(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<_HostSoftware> records = MakeSoftware(count);
    fakes::ResetAll();
    fakes::TempDir dir;
    fakes::TestEnv testEnv;
    const std::string db = dir.File("HostResource.db");
    CHostSoftware(db.c_str(), testEnv.env).InitHostResDBTable();  // the table as the monitor creates it
    StoreSnapshot(db, records);
    if (StoredRows(db) != count) {
        state.SkipWithError("the stored snapshot does not hold every record");
        return;
    }

    for (auto _ : state) {
        state.PauseTiming();
        fakes::ResetAll();
        CHostSoftware::ResetProcessStateForTest();  // a restart is a new process: usage is looked up again
        fakes::collector::SetRecords(Getter::Software, records);
        fakes::RecordingListener<IHostSoftwareChangedNotify> listener;
        auto monitor = std::make_unique<CHostSoftware>(db.c_str(), testEnv.env);
        monitor->RegisterNotify(&listener);
        state.ResumeTiming();

        const uint32_t initialised = monitor->InitHostResDBTable();
        monitor->CheckHostResChanged();

        state.PauseTiming();
        if (initialised != 1 || !listener.calls.empty() || monitor->Cache().size() != records.size() ||
            fakes::collector::Calls(Getter::Software) != 1 || fakes::collector::Outstanding() != 0) {
            state.SkipWithError("the restart did not find the stored snapshot unchanged");
            break;
        }
        monitor.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Iteration counts for the per-row writes of today, where one first inventory
// of 100,000 takes over a minute (one iteration there); the binary stays
// under two minutes.
BENCHMARK(BM_SoftwareFirstInventory)->ArgName("records")->Arg(1000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareFirstInventory)->ArgName("records")->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareFirstInventory)->ArgName("records")->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareUnchangedRestart)->ArgName("records")->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareUnchangedRestart)->ArgName("records")->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareUnchangedRestart)->ArgName("records")->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
