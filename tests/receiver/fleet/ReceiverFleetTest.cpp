// The receiver keeps the fleet's current state itself: simulated machines
// (report texts published through a real mosquitto, as forwarders send them) send
// first inventories of every kind (the golden reports, per machine), then installs,
// upgrades, removals and a reinstall with a new spool, to real cvnhost-receive
// processes on a SQLite file and on a real PostgreSQL (one server for the
// executable, a new database per test). The state must equal the same reports
// applied in order to a store of their own; `cvnhost-fleet find software
// name=hello` must list exactly the machines that have it now; and so whatever the
// order, with every report delivered twice, and with two or four receivers sharing
// the subscription, one of them killed with SIGKILL mid-stream.
//
// CVN_RECEIVER_FLEET_MACHINES, CVN_RECEIVER_FLEET_REPORTS: see ReceiverRate.FirstInventories.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "common/Text.h"
#include "fleet/Database.h"
#include "fleet/FleetStore.h"
#include "receiver/ReportStore.h"
#include "tests/fakes/MosquittoBroker.h"
#ifndef CLIENT_LIB_DIR
// The fallback stands before ProcessSupport.h, so the name is defined whenever that header is
// read, whatever the build passes.
#define CLIENT_LIB_DIR ""
#endif
#include "tests/fakes/ProcessSupport.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestPublisher.h"
#include "tests/fleet/FleetScenario.h"
#include "tests/fleet/PostgresServer.h"
#include "tests/report/GoldenReports.h"

namespace {

using clienttest::Process;
using mqtttest::MosquittoBroker;

// Null when no PostgreSQL was found: tests that need it then skip. Not null with serverProblem set
// means it was found but did not start: the ReceiverFleet and SharedReceivers tests fail then
// instead of skipping.
fleettest::PostgresServer* server = nullptr;
std::string serverProblem;

class ServerEnvironment : public ::testing::Environment {
public:
    // The pointer is set before Start() is tried, so a failed start keeps the object, and its
    // reason goes to serverProblem. Tests can thus tell a missing PostgreSQL from a broken one.
    void SetUp() override {
        if (fleettest::PostgresServer::BinDirectory().empty()) return;
        server = new fleettest::PostgresServer;
        if (!server->Start()) serverProblem = server->why();
    }
    void TearDown() override {
        // Deleting null is harmless, so this also serves a run without PostgreSQL.
        delete server;
        server = nullptr;
    }
};

// Initialized before main, so the environment is registered before the tests run; the variable
// only gives the call a place to happen. GoogleTest owns the object and deletes it, so nothing
// here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// 32 hex digits: the prefix f1ee7 and the machine number padded to 27, so machine 4 ends in
// ...0004. Expected values are computed from the same function, so changing the format changes
// both sides together.
std::string TerminalId(int machine) {
    char id[40];
    std::snprintf(id, sizeof id, "f1ee7%027x", machine);
    return id;
}

// 32 hex digits again: two for the spool, then 30 for the machine. Spool 2 of machine 4 starts
// with 02 and ends in 4, so two spools of one machine never share an id.
std::string InstanceId(int machine, int spool) {
    char id[40];
    std::snprintf(id, sizeof id, "%02x%030x", spool, machine);
    return id;
}

// The topic's type part for the software reports built here; the golden reports bring their own
// type.
constexpr const char* kSoftwareType = "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-SOFTWARE";

// One report as a machine's forwarder publishes it.
struct Sent {
    std::string terminal, instance, type, text;  // text: UTF-8
    // Counts from 1 within one instance and starts again with a new spool, so a report is
    // identified by terminal, instance and sequence together, not by the sequence alone.
    int64_t sequence = 0;
};

// What a machine sends, in two phases (its spool's life; then, for some, the new
// spool of a reinstall), and whether it has hello at the end.
struct Life {
    // Kept apart so that a test can wait until all of the first is stored before it sends the
    // second. The second is empty for a machine that is not reinstalled.
    std::vector<Sent> first, second;
    bool hello = false;
};

// Machine m: the first inventory of every golden kind (but the user assets, whose
// <Reporter> is the owner's and so refused from a machine's topic), then its own packages in one
// software report; m % 3 == 0 had hello and removes it, == 1 installs it and upgrades it,
// == 2 keeps the hello it had; m % 4 == 3 upgrades openssl; m % 5 == 4 is reinstalled:
// its new spool's first inventory has no hello.
Life LifeOf(int m) {
    // Machine 3 removes hello (3 % 3 == 0) and upgrades openssl (3 % 4 == 3). Machine 4 installs
    // and upgrades hello (4 % 3 == 1), then loses it to the reinstall (4 % 5 == 4). Machine 19
    // meets the install, the openssl upgrade and the reinstall at once.
    Life life;
    const std::string t = TerminalId(m);
    int64_t seq = 0;
    std::string instance = InstanceId(m, 1);
    // Takes instance and seq by reference: assigning them further down moves all later reports to
    // the new spool without changing the calls. The increment comes first, so the first report
    // gets sequence 1.
    const auto add = [&](std::vector<Sent>& into, const std::string& type, const std::string& text) {
        into.push_back({t, instance, type, text, ++seq});
    };
    // The reports go to the list given, under whatever instance is current. One golden kind may
    // fill several texts, and each becomes a report with its own sequence.
    const auto inventory = [&](std::vector<Sent>& into, bool hello) {
        for (const golden::Expected& e : {golden::Software().expected,
                                          golden::HardwareDevices().expected,
                                          golden::InstalledPatches().expected,
                                          golden::Accounts().expected,
                                          golden::BaseInformation().expected,
                                          golden::Groups().expected,
                                          golden::NetworkShares().expected,
                                          golden::Services().expected,
                                          golden::ScheduledJobs().expected,
                                          golden::Drivers().expected,
                                          golden::NetworkServiceProviders().expected,
                                          golden::AutorunItems().expected,
                                          golden::ArpTable().expected,
                                          golden::SecurityConfiguration().expected,
                                          golden::UsbMedia().expected,
                                          golden::BrowserPlugins().expected,
                                          golden::MissingPatches().expected,
                                          golden::HardwareSummary().expected,
                                          golden::LogonItems().expected,
                                          golden::History().expected,
                                          golden::Processes().expected,
                                          golden::SecurityPolicyOfTwoRecords().expected,
                                          golden::ResourceUsage().expected}) {
            const std::u16string reporter = cvnclient::Utf8ToUtf16(t);
            for (const std::u16string& text : golden::Fill(e, reporter, u"Add"))
                add(into, cvnclient::Utf16ToUtf8(e.type), cvnclient::Utf16ToUtf8(text));
        }
        // The package named after the machine differs from machine to machine, so records stored
        // under the wrong terminal would show in the state comparison.
        std::vector<fleettest::Package> own = {{"openssl", "3.0.2-0ubuntu1"},
                                               {"pkg-" + std::to_string(m), "1." + std::to_string(m)}};
        if (hello) own.push_back({"hello", "2.10-3"});
        add(into, kSoftwareType, fleettest::SoftwareReport("Add", t, own));
    };
    // Remainders 0 and 2 have hello from the inventory on; remainder 1 must start without it, as
    // its install comes as a separate report below.
    life.hello = m % 3 != 1;
    inventory(life.first, life.hello);
    if (m % 3 == 0) {
        // Carries a higher sequence than the inventory that listed hello. A receiver that gets the
        // two in the other order must still end without hello.
        add(life.first, kSoftwareType, fleettest::SoftwareReport("Delete", t, {{"hello", "2.10-3"}}));
        life.hello = false;
    } else if (m % 3 == 1) {
        // Install and upgrade are two reports in a row, so the final version is 2.11-1 only if the
        // higher sequence wins, also when they arrive swapped.
        add(life.first, kSoftwareType, fleettest::SoftwareReport("Add", t, {{"hello", "2.10-3"}}));
        add(life.first, kSoftwareType, fleettest::SoftwareReport("Update", t, {{"hello", "2.11-1"}}));
        life.hello = true;
    }
    if (m % 4 == 3)
        add(life.first, kSoftwareType, fleettest::SoftwareReport("Update", t, {{"openssl", "3.0.11-1~deb12u2"}}));
    // Comes last because it switches instance and seq for everything added after it. Sequences of
    // the new spool start at 1 again and so repeat those of the old one; only the instance tells
    // them apart.
    if (m % 5 == 4) {
        instance = InstanceId(m, 2);
        seq = 0;
        inventory(life.second, false);
        // Overrides whatever the first phase left: machine 14 kept hello (14 % 3 == 2), but its
        // new inventory does not list it.
        life.hello = false;
    }
    return life;
}

struct Fleet {
    std::vector<Sent> first, second;
    std::set<std::string> withHello;
};

// Lists machine after machine, each in sequence order. All second phases are gathered behind all
// first ones, so a new spool never comes before the old one when both lists are applied in turn.
Fleet FleetOf(int machines) {
    Fleet fleet;
    for (int m = 0; m < machines; ++m) {
        Life life = LifeOf(m);
        fleet.first.insert(fleet.first.end(), life.first.begin(), life.first.end());
        fleet.second.insert(fleet.second.end(), life.second.begin(), life.second.end());
        if (life.hello) fleet.withHello.insert(TerminalId(m));
    }
    return fleet;
}

// Low byte first, with no byte order mark added: "A" becomes 41 00. A character outside the basic
// plane is two char16_t units and so gives four bytes.
std::string Utf16LeBytes(const std::string& utf8) {
    const std::u16string wide = cvnclient::Utf8ToUtf16(utf8);
    std::string bytes;
    for (char16_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Returns nothing because ASSERT needs a void function. A failure only leaves this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop too. The acknowledgements come from the
// broker and do not mean that a receiver has stored anything: callers wait for that with
// WaitStored.
void Publish(mqtttest::TestPublisher& publisher, const std::vector<Sent>& reports) {
    for (const Sent& r : reports)
        publisher.Publish("cvn/" + r.terminal + "/" + r.type, Utf16LeBytes(r.text), std::to_string(r.sequence),
                          r.instance);
    ASSERT_TRUE(publisher.WaitAcked(120));
}

// The state of every machine and current record, without the times (those are the receiver's).
std::string StateOf(cvnfleet::FleetStore& store) {
    // The text is compared whole, and each record brings its instance and sequence: right fields
    // taken from the wrong report still make a difference. The failures are EXPECT, as ASSERT
    // cannot be used in a function that returns a value; after one, the text is simply incomplete.
    std::string out;
    const auto machines = store.Machines(100000);
    EXPECT_TRUE(machines.has_value()) << store.error();
    if (!machines) return out;
    for (const cvnfleet::Machine& m : *machines) {
        out += m.terminal + " " + m.instance + " " + std::to_string(m.instances) + " " + m.hostName + " " + m.os + " " +
               m.ip + " " + m.mac + " " + m.owner + "\n";
        for (const cvnfleet::KindDescription& kind : cvnfleet::Kinds()) {
            const auto records = store.Records(m.terminal, kind, 100000);
            EXPECT_TRUE(records.has_value()) << store.error();
            if (!records) continue;
            for (const cvnfleet::CurrentRecord& r : *records)
                out += "  " + r.kind + " " + r.key + " " + r.fields + " " + r.instance + " " +
                       std::to_string(r.sequence) + "\n";
        }
    }
    return out;
}

// The same reports applied in order to a store of their own.
std::string ExpectedState(const fakes::TempDir& dir, const Fleet& fleet) {
    // The file name is fixed, so call this once per TempDir: a second call would open the store
    // that the first one filled.
    std::string error;
    auto store = cvnfleet::FleetStore::Open(dir.File("reference.db"), error);
    EXPECT_NE(store, nullptr) << error;
    if (store == nullptr) return {};
    // The order is the point of the reference: each machine's reports go in by rising sequence,
    // and the old spool before the new.
    for (const std::vector<Sent>* phase : {&fleet.first, &fleet.second})
        for (const Sent& r : *phase) {
            const auto result = store->Apply({r.terminal, r.instance, r.sequence}, r.text);
            EXPECT_NE(result.outcome, cvnfleet::ApplyResult::kFailed) << result.problem;
        }
    return StateOf(*store);
}

using fleettest::Count;

// cvnhost-receive with its standard error in a file (several run at once, and
// nobody reads their pipes while the test waits on the database).
class Receiver {
public:
    Receiver(const MosquittoBroker& broker, const std::string& db, const std::string& clientId, const std::string& log,
             std::vector<std::string> more = {})
        : log_(log) {
        // The shell takes the first word after the script as $0 and the rest as $@, so the
        // receiver's path and options pass without quoting. exec puts the receiver in the shell's
        // place: signals reach it directly and the exit code is its own. The log is opened for
        // appending, so a receiver started again keeps what the earlier one wrote. The log's path
        // stands in single quotes and must not contain one.
        std::vector<std::string> args = {"/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 2>>'" + log + "'",
                                         CVNHOST_RECEIVE_PATH,
                                         "--broker",
                                         broker.Url(),
                                         "--db",
                                         db,
                                         "--client-id",
                                         clientId};
        args.insert(args.end(), more.begin(), more.end());
        process_ = std::make_unique<Process>(args);
    }
    // Tests wait for this before they publish: the broker keeps no ordinary message for a client
    // that has never subscribed, so an earlier report would be lost and the count never reached.
    bool WaitReceiving() {
        return process_->PollUntil([&] { return Log().find("receiving ") != std::string::npos; }, 30, 20);
    }
    std::string Log() const { return MosquittoBroker::ReadFile(log_); }
    void Signal(int sig) { process_->Signal(sig); }
    clienttest::ProcessResult Wait() { return process_->Wait(30); }

private:
    std::string log_;
    std::unique_ptr<Process> process_;
};

// Counts rows, not deliveries: a report received twice stays one row and is counted in its
// duplicates column. The result is false when the time runs out, and the caller must assert it.
bool WaitStored(const std::string& db, long long count, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Count(db, "SELECT count(*) FROM reports") >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::set<std::string> FoundWithHello(const std::string& db) {
    // Asks through the real command line program, so the search and its JSON output are tested
    // along with the state. The limit is far above the number of machines, so it cuts nothing off.
    const clienttest::ProcessResult r = clienttest::RunProcess(
        {CVNHOST_FLEET_PATH, "--db", db, "--json", "--limit", "100000", "find", "software", "name=hello"}, {}, {}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> out;
    // With exceptions off, text that is not JSON gives a discarded value, which is not an array:
    // the test reports the output instead of throwing.
    const auto found = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(found.is_array()) << r.out;
    // The set holds a machine once, however many rows it has. A row without a terminal adds an
    // empty string, which matches no machine and so fails the comparison.
    if (found.is_array())
        for (const auto& row : found) out.insert(row.value("terminal", ""));
    return out;
}

// Twenty covers every remainder by 3, 4 and 5. Machines 4, 9, 14 and 19 are reinstalled, and ten
// machines have hello at the end: 1, 2, 5, 7, 8, 10, 11, 13, 16 and 17. ExpectState counts on this
// number, so the tests that call it must build their fleet with it.
constexpr int kMachines = 20;

enum class Backend { kSqlite, kPostgres };

class ReceiverFleet : public ::testing::TestWithParam<Backend> {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies may use the
    // server and the broker without checks of their own.
    void SetUp() override {
        if (GetParam() == Backend::kPostgres) {
            if (server == nullptr) GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh installs it)";
            ASSERT_EQ(serverProblem, "");
        }
        ASSERT_EQ(broker.Start(), "");
    }
    // For SQLite a new file name from the counter (received-1.db first), for PostgreSQL the URL of
    // a new database. Both are accepted wherever a --db value or a store path is needed.
    std::string NewDatabase() {
        if (GetParam() == Backend::kSqlite) return dir.File("received-" + std::to_string(++databases) + ".db");
        const std::string url = server->NewDatabase();
        EXPECT_NE(url, "");
        return url;
    }
    // Every report once in the database, no anomaly, and the fleet state as sent.
    void ExpectState(const std::string& db, const Fleet& fleet) {
        // The number of distinct reports, also when a test sent some of them twice. Rows in
        // reports and in applied must both equal it: stored but not applied, or applied twice,
        // shows here.
        const long long reports = static_cast<long long>(fleet.first.size() + fleet.second.size());
        EXPECT_EQ(Count(db, "SELECT count(*) FROM reports"), reports);
        EXPECT_EQ(Count(db, "SELECT count(*) FROM anomalies"), 0);
        EXPECT_EQ(Count(db, "SELECT count(*) FROM applied"), reports);
        std::string error;
        auto store = cvnfleet::FleetStore::Open(db, error);
        ASSERT_NE(store, nullptr) << error;
        const std::string state = StateOf(*store);
        // The reference store is built from the fleet in its sending order, so the fleet passed in
        // must be the unshuffled one.
        EXPECT_EQ(state, ExpectedState(dir, fleet));
        EXPECT_EQ(store->Machines(1000)->size(), static_cast<size_t>(kMachines));
        EXPECT_EQ(FoundWithHello(db), fleet.withHello);
    }

    MosquittoBroker broker;
    fakes::TempDir dir;
    int databases = 0;
};

TEST_P(ReceiverFleet, TheStateIsWhatEachMachineSent) {
    const Fleet fleet = FleetOf(kMachines);
    const std::string db = NewDatabase();
    Receiver receiver(broker, db, "fleet-receiver", dir.File("receiver.log"));
    ASSERT_TRUE(receiver.WaitReceiving()) << receiver.Log();
    {
        mqtttest::TestPublisher publisher(broker.Port());
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, fleet.first));
        // The first phase must be stored before any new spool appears, so the reinstall is seen as
        // the later event.
        ASSERT_TRUE(WaitStored(db, static_cast<long long>(fleet.first.size()))) << receiver.Log();
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, fleet.second));
    }
    ASSERT_TRUE(WaitStored(db, static_cast<long long>(fleet.first.size() + fleet.second.size()))) << receiver.Log();
    // The receiver is asked to end and must exit with 0 before the database is examined, so
    // nothing is written during the checks.
    receiver.Signal(SIGTERM);
    EXPECT_EQ(receiver.Wait().exitCode, 0) << receiver.Log();
    ExpectState(db, fleet);
    // The reinstalled machine: its new spool is current, the old one's hello no longer counts.
    std::string error;
    auto store = cvnfleet::FleetStore::Open(db, error);
    ASSERT_NE(store, nullptr) << error;
    // Machine 4 is the first with m % 5 == 4. Both of its spools count as instances, but only the
    // second is current.
    const auto reinstalled = store->FindMachine(TerminalId(4));
    ASSERT_TRUE(reinstalled.has_value());
    EXPECT_EQ(reinstalled->instance, InstanceId(4, 2));
    EXPECT_EQ(reinstalled->instances, 2);
    EXPECT_EQ(reinstalled->hostName, "PC&1");
    const auto upgraded = store->Records(TerminalId(3), *cvnfleet::FindKind("software"), 100);
    ASSERT_TRUE(upgraded.has_value());
    // Stays false both when openssl is missing and when its version is the old one, so the one
    // check at the end covers both. Machine 3 is the first with m % 4 == 3.
    bool openssl = false;
    for (const auto& r : *upgraded)
        if (r.key == "openssl") openssl = r.fields.find("\"Version\":\"3.0.11-1~deb12u2\"") != std::string::npos;
    EXPECT_TRUE(openssl);
}

// Each phase shuffled across machines, half of it sent twice: the same state.
TEST_P(ReceiverFleet, ShuffledAndTwiceGiveTheSameState) {
    const Fleet fleet = FleetOf(kMachines);
    const std::string db = NewDatabase();
    Receiver receiver(broker, db, "fleet-receiver", dir.File("receiver.log"));
    ASSERT_TRUE(receiver.WaitReceiving()) << receiver.Log();
    // The fixed seed gives the same order on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(7);
    // Works on a copy, so the fleet keeps its order for the reference state. The size is taken
    // before the loop because the loop lengthens the vector: of 5 reports, numbers 0, 2 and 4 are
    // added again, which makes 8 messages.
    const auto shuffled = [&](std::vector<Sent> reports) {
        const size_t n = reports.size();
        for (size_t i = 0; i < n; i += 2) reports.push_back(reports[i]);
        std::shuffle(reports.begin(), reports.end(), random);
        return reports;
    };
    {
        mqtttest::TestPublisher publisher(broker.Port());
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, shuffled(fleet.first)));
        // Shuffling stays within a phase. Without this wait, reports of a new spool could mix with
        // those of the old one.
        ASSERT_TRUE(WaitStored(db, static_cast<long long>(fleet.first.size()))) << receiver.Log();
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, shuffled(fleet.second)));
    }
    const long long all = static_cast<long long>(fleet.first.size() + fleet.second.size());
    ASSERT_TRUE(WaitStored(db, all)) << receiver.Log();
    // Each phase repeats half of its reports, rounded up, so this is never more than what was sent
    // twice: phases of 5 and 3 reports repeat 3 + 2 = 5, and 8 / 2 is 4.
    const long long twice = all / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // All rows can be there while repeated copies are still on their way, so the duplicates need a
    // wait of their own. Running out of time is no failure here; the check after the receiver's
    // exit decides.
    while (Count(db, "SELECT sum(duplicates) FROM reports") < twice && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver.Signal(SIGTERM);
    EXPECT_EQ(receiver.Wait().exitCode, 0) << receiver.Log();
    EXPECT_GE(Count(db, "SELECT sum(duplicates) FROM reports"), twice - 2);
    ExpectState(db, fleet);
}

// The last argument names the cases, so they appear as .../Sqlite and .../Postgres instead of /0
// and /1.
INSTANTIATE_TEST_SUITE_P(Backends, ReceiverFleet, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return info.param == Backend::kSqlite ? "Sqlite" : "Postgres"; });

// A receiver's file of before the fleet tables: opened, it gets them, and its reports
// are applied once, in order of arrival; also when cvnhost-fleet added the tables
// first; a start interrupted while applying them goes on where it stopped.
TEST(ReceiverFile, AFileWithoutTheFleetTablesGetsThemWithItsReportsApplied) {
    fakes::TempDir dir;
    // Machines 0 and 1 only. Neither is reinstalled, so the second phase is empty; between them
    // they still cover a removal, an install and an upgrade of hello.
    const Fleet fleet = FleetOf(2);
    std::vector<Sent> all = fleet.first;
    all.insert(all.end(), fleet.second.begin(), fleet.second.end());
    // 0: as made; 1: half applied by a start that was killed; 2: cvnhost-fleet opened it first.
    for (int resumed : {0, 1, 2}) {
        SCOPED_TRACE(resumed);
        const std::string path = dir.File("old-" + std::to_string(resumed) + ".db");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The receiver's tables alone, marked as schema version 2, with none of the tables for the
        // fleet state. Opening the file has to add those.
        std::string sql =
            "CREATE TABLE reports(terminal TEXT NOT NULL, instance TEXT NOT NULL DEFAULT '', sequence INTEGER NOT NULL,"
            " message_type TEXT NOT NULL, action TEXT NOT NULL, received TEXT NOT NULL, text TEXT NOT NULL,"
            " problem TEXT NOT NULL DEFAULT '', payload BLOB, duplicates INTEGER NOT NULL DEFAULT 0,"
            " PRIMARY KEY(terminal, instance, sequence));"
            "CREATE TABLE anomalies(received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT, sequence INTEGER,"
            " problem TEXT NOT NULL, payload BLOB NOT NULL, instance TEXT);"
            "CREATE TABLE gaps(terminal TEXT NOT NULL, instance TEXT NOT NULL, first INTEGER NOT NULL,"
            " last INTEGER NOT NULL, seen TEXT NOT NULL, missing INTEGER NOT NULL, closed TEXT,"
            " PRIMARY KEY(terminal, instance, first));"
            "PRAGMA user_version = 2;";
        // Stands for a start that stopped halfway: target is the number of reports, done how many
        // were applied. With 51 reports done is 25, and 26 remain.
        if (resumed == 1)
            sql +=
                "CREATE TABLE fleet_catch_up(target INTEGER NOT NULL, done INTEGER NOT NULL);"
                "INSERT INTO fleet_catch_up VALUES(" +
                std::to_string(all.size()) + ", " + std::to_string(all.size() / 2) + ");";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_stmt* insert = nullptr;
        // Type and action are the same constants in every row, though some texts are removals and
        // upgrades. The state can match the reference only if the texts themselves are applied.
        sqlite3_prepare_v2(db,
                           "INSERT INTO reports(terminal, instance, sequence, message_type, action, received, text)"
                           " VALUES(?1, ?2, ?3, 'T', 'Add', ?4, ?5)",
                           -1, &insert, nullptr);
        int step = 0;
        // Rows go in by sending order, and step rises with each, so order of arrival and order of
        // sequence agree for each machine.
        for (const Sent& r : all) {
            const std::string received = fleettest::Time(1, ++step);
            sqlite3_bind_text(insert, 1, r.terminal.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, r.instance.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, r.sequence);
            sqlite3_bind_text(insert, 4, received.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, r.text.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            // A statement that has run must be reset before values can be bound to it again;
            // without this the second row's binds would fail.
            sqlite3_reset(insert);
        }
        // Finalized before the close: sqlite3_close refuses a connection that still has a
        // statement, and the file would stay open while the stores use it.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        std::string error;
        // This open adds the tables but applies no report: the count expected below is still all
        // of them.
        if (resumed == 2) {
            ASSERT_NE(cvnfleet::FleetStore::Open(path, error), nullptr) << error;
        }

        auto store = cvnreceive::ReportStore::Open(path, error);
        ASSERT_NE(store, nullptr) << error;
        // Subtracting, rather than halving again, keeps an odd total right: 51 - 25 = 26.
        const size_t applied = resumed == 1 ? all.size() - all.size() / 2 : all.size();
        EXPECT_EQ(store->caughtUp(), static_cast<int64_t>(applied));
        // Compared only here: in case 1 the half marked as done was never really applied to this
        // file, so its state cannot be complete.
        if (resumed == 0) {
            EXPECT_EQ(StateOf(store->fleet()), ExpectedState(dir, fleet));
        }
        EXPECT_EQ(Count(path, "SELECT count(*) FROM applied"), static_cast<long long>(applied));
        // Closes the first store, so the second open works on the file as a later start would find
        // it.
        store.reset();
        // Once only.
        store = cvnreceive::ReportStore::Open(path, error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->caughtUp(), 0);
    }
}

// Two and four receivers of one share group writing one PostgreSQL; one is killed
// with SIGKILL mid-stream and started again (its session holds what it had not
// acknowledged): every report stored once, the state right.
class SharedReceivers : public ::testing::TestWithParam<int> {};

TEST_P(SharedReceivers, OneKilledMidStreamLosesNothing) {
    if (server == nullptr) GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh installs it)";
    ASSERT_EQ(serverProblem, "");
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = server->NewDatabase();
    ASSERT_NE(db, "");
    const int count = GetParam();
    const Fleet fleet = FleetOf(kMachines);
    std::vector<std::unique_ptr<Receiver>> receivers;
    // The client id and the log depend only on the number, so starting number 1 again gives the
    // broker the same client, to which it hands over the session of the killed one.
    const auto start = [&](int i) {
        return std::make_unique<Receiver>(broker, db, "shared-" + std::to_string(i),
                                          dir.File("receiver-" + std::to_string(i) + ".log"),
                                          std::vector<std::string>{"--share", "fleet"});
    };
    // All are subscribed before anything is published, so the broker can spread the stream over
    // the whole group from the start.
    for (int i = 0; i < count; ++i) {
        receivers.push_back(start(i));
        ASSERT_TRUE(receivers.back()->WaitReceiving()) << receivers.back()->Log();
    }
    EXPECT_NE(receivers[0]->Log().find("receiving $share/fleet/cvn/# at QoS 1"), std::string::npos);
    const long long all = static_cast<long long>(fleet.first.size() + fleet.second.size());
    long long killedAt = 0;
    {
        mqtttest::TestPublisher publisher(broker.Port());
        // Sends without Publish(), which would wait for the acknowledgements: the kill has to come
        // while reports are still under way.
        for (const Sent& r : fleet.first)
            publisher.Publish("cvn/" + r.terminal + "/" + r.type, Utf16LeBytes(r.text), std::to_string(r.sequence),
                              r.instance);
        // Killed once a third is stored, while the rest streams in.
        ASSERT_TRUE(WaitStored(db, static_cast<long long>(fleet.first.size()) / 3, 60));
        receivers[1]->Signal(SIGKILL);
        // Collects the killed process, so the count on the next line is taken after its death. Its
        // result is ignored, as a killed process has no exit code of 0 to check. The other
        // receivers go on storing meanwhile.
        receivers[1]->Wait();
        killedAt = Count(db, "SELECT count(*) FROM reports");
        ASSERT_TRUE(publisher.WaitAcked(120));
        receivers[1] = start(1);
        ASSERT_TRUE(receivers[1]->WaitReceiving()) << receivers[1]->Log();
        // Includes the reports that the killed receiver had been given and not acknowledged. Only
        // then may the new spools be sent.
        ASSERT_TRUE(WaitStored(db, static_cast<long long>(fleet.first.size()))) << receivers[0]->Log();
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, fleet.second));
    }
    ASSERT_TRUE(WaitStored(db, all)) << receivers[0]->Log();
    // Each receiver has ended before the logs are searched, so the logs are complete. The search
    // below is for " 0 new reports" with its leading blank, so a line with "10 new reports" does
    // not match.
    for (auto& r : receivers) {
        r->Signal(SIGTERM);
        EXPECT_EQ(r->Wait().exitCode, 0) << r->Log();
    }
    // Each receiver took a share.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(receivers[i]->Log().find(" 0 new reports"), std::string::npos) << receivers[i]->Log();
    std::printf("%d receivers: killed one with %lld of %lld reports stored; %lld received twice\n", count, killedAt,
                all, Count(db, "SELECT sum(duplicates) FROM reports"));
    // If everything had been stored before the kill, the rest of the test would prove nothing
    // about losing reports.
    EXPECT_LT(killedAt, static_cast<long long>(fleet.first.size())) << "the kill came after the stream";
    EXPECT_EQ(Count(db, "SELECT count(*) FROM reports"), all);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM anomalies"), 0);
    // Receivers that share a stream can store a machine's reports out of sequence, so gaps may
    // open on the way. Once everything is stored, none may be left open.
    EXPECT_EQ(Count(db, "SELECT count(*) FROM gaps WHERE closed IS NULL"), 0);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM applied"), all);
    std::string error;
    auto store = cvnfleet::FleetStore::Open(db, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(StateOf(*store), ExpectedState(dir, fleet));
    EXPECT_EQ(FoundWithHello(db), fleet.withHello);
}

// The rate of first inventories into the receiver's state (README, "The fleet store"):
// each machine sends the golden inventory, then software reports of 8 packages each up
// to CVN_RECEIVER_FLEET_REPORTS reports (default 40), for CVN_RECEIVER_FLEET_MACHINES
// machines (default 10), published while the receivers run: into SQLite with one
// receiver, PostgreSQL with one and with four of a share group.
long EnvNumber(const char* name, long fallback) {
    // Unset, zero, negative or non-numeric values give the fallback, as atol returns 0 for text
    // without a leading number. The result is therefore positive whenever the fallback is.
    const char* value = std::getenv(name);
    return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

TEST(ReceiverRate, FirstInventories) {
    const int machines = static_cast<int>(EnvNumber("CVN_RECEIVER_FLEET_MACHINES", 10));
    const long perMachine = EnvNumber("CVN_RECEIVER_FLEET_REPORTS", 40);
    std::vector<Sent> reports;
    for (int m = 0; m < machines; ++m) {
        const std::string t = TerminalId(m);
        std::vector<Sent> first = LifeOf(m).first;
        // Only ever shortens. A limit of at least 1 leaves one report or more, so back() below is
        // valid.
        first.resize(std::min(first.size(), static_cast<size_t>(perMachine)));
        // The golden software record of the first inventory, and more packages, 8 a report.
        int64_t seq = first.back().sequence;
        // Goes on with the sequence of the same spool. Report k names packages k * 8 to k * 8 + 7,
        // so these reports do not repeat one another's packages. Versions vary by machine: m = 1
        // and p = 4 give 1 + 5 % 3 = 3, so 3.0-1.
        for (int k = 0; static_cast<long>(first.size()) < perMachine; ++k) {
            std::vector<fleettest::Package> packages;
            for (int p = 0; p < 8; ++p)
                packages.push_back({"pkg-" + std::to_string(k * 8 + p), std::to_string(1 + (m + p) % 3) + ".0-1"});
            first.push_back({t, InstanceId(m, 1), kSoftwareType, fleettest::SoftwareReport("Add", t, packages), ++seq});
        }
        reports.insert(reports.end(), first.begin(), first.end());
    }
    struct Case {
        Backend backend;
        int receivers;
    };
    for (const Case& c : {Case{Backend::kSqlite, 1}, Case{Backend::kPostgres, 1}, Case{Backend::kPostgres, 4}}) {
        const bool postgres = c.backend == Backend::kPostgres;
        // Without PostgreSQL the SQLite case is still measured, so this goes on instead of
        // skipping the test.
        if (postgres && server == nullptr) continue;
        SCOPED_TRACE(c.receivers);
        MosquittoBroker broker;
        ASSERT_EQ(broker.Start(), "");
        fakes::TempDir dir;
        const std::string db = postgres ? server->NewDatabase() : dir.File("received.db");
        std::vector<std::unique_ptr<Receiver>> running;
        for (int i = 0; i < c.receivers; ++i) {
            std::vector<std::string> more;
            if (c.receivers > 1) more = {"--share", "rate"};
            running.push_back(std::make_unique<Receiver>(broker, db, "rate-" + std::to_string(i),
                                                         dir.File("r" + std::to_string(i) + ".log"), more));
            ASSERT_TRUE(running.back()->WaitReceiving()) << running.back()->Log();
        }
        // Starts once all receivers are subscribed, so their start is not measured. The time
        // includes publishing and ends when WaitStored sees the last row, which it looks for every
        // 50 ms.
        const auto start = std::chrono::steady_clock::now();
        {
            mqtttest::TestPublisher publisher(broker.Port());
            ASSERT_NO_FATAL_FAILURE(Publish(publisher, reports));
        }
        // The long limit is for large fleets set through the environment; the default of 60
        // seconds could end such a run early.
        ASSERT_TRUE(WaitStored(db, static_cast<long long>(reports.size()), 3600)) << running[0]->Log();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& r : running) {
            r->Signal(SIGTERM);
            r->Wait();
        }
        EXPECT_EQ(Count(db, "SELECT count(*) FROM applied"), static_cast<long long>(reports.size()));
        std::printf("%s, %d receiver%s: %d machines x %ld reports (%lld records) in %.1f s: %.0f reports/s\n",
                    postgres ? "PostgreSQL" : "SQLite", c.receivers, c.receivers > 1 ? "s" : "", machines, perMachine,
                    Count(db, "SELECT count(*) FROM records"), seconds, static_cast<double>(reports.size()) / seconds);
    }
}

// The count must be at least 2: the test kills receiver number 1 and needs another to carry on.
INSTANTIATE_TEST_SUITE_P(Receivers, SharedReceivers, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
