// The fleet store on a real PostgreSQL: the same scenario as on SQLite, the same
// state in every order. One server for the whole executable (registered as one
// test with CTest), a new database for each test.
#include <gtest/gtest.h>

#include <memory>

#include "fleet/FleetStore.h"
#include "fleet/Ingest.h"
#include "tests/fleet/FleetScenario.h"
#include "tests/fleet/PostgresServer.h"

namespace {

using namespace cvnfleet;

// Set only between the environment's SetUp and TearDown, so tests may use it but static
// initialisers may not.
fleettest::PostgresServer* server = nullptr;
// Empty after a good start; otherwise the reason, which each test reports.
std::string startProblem;

// A failed start is only noted here. The fixture decides for each test whether it means a skip or
// a failure.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new fleettest::PostgresServer;
        if (!server->Start()) startProblem = server->why();
    }
    void TearDown() override {
        delete server;
        server = nullptr;
    }
};

// The variable exists so that its initialiser registers the environment before the tests run.
// googletest takes ownership of the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

class FleetPostgres : public ::testing::Test {
protected:
    // With no PostgreSQL binaries found, the test is skipped; with binaries but a server that did
    // not start, it fails, so a broken setup does not pass as a skip.
    void SetUp() override {
        if (fleettest::PostgresServer::BinDirectory().empty()) GTEST_SKIP() << startProblem;
        ASSERT_EQ(startProblem, "");
    }
    // Uses EXPECT because ASSERT needs a function returning void. A failure therefore still
    // returns null, and callers must check before using the store.
    std::unique_ptr<FleetStore> Open() {
        const std::string url = server->NewDatabase();
        EXPECT_NE(url, "");
        std::string error;
        auto store = FleetStore::Open(url, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
};

TEST_F(FleetPostgres, SchemaIsCreatedAndVersioned) {
    const std::string url = server->NewDatabase();
    std::string error;
    // This store is a temporary and is gone before the next Open, which therefore meets a database
    // that already has its schema.
    ASSERT_NE(FleetStore::Open(url, error), nullptr) << error;
    auto again = FleetStore::Open(url, error);
    ASSERT_NE(again, nullptr) << error;
    auto version = again->database().All("SELECT version FROM fleet_schema", {});
    ASSERT_TRUE(version.has_value()) << again->database().error();
    // A second row would mean that reopening recorded the version again.
    ASSERT_EQ(version->size(), 1u);
    EXPECT_EQ(*(*version)[0][0], std::to_string(FleetStore::kSchemaVersion));
}

TEST_F(FleetPostgres, TheScenarioGivesOneStateInEveryOrderWithDuplicates) {
    const auto reports = fleettest::Scenario();
    auto ordered = Open();
    ASSERT_NE(ordered, nullptr);
    fleettest::ApplyAll(*ordered, reports);
    fleettest::ExpectScenarioState(*ordered);
    const std::string expected = fleettest::StateOf(*ordered);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        auto shuffled = Open();
        ASSERT_NE(shuffled, nullptr);
        // The last argument is false for seed 1 and true for seeds 2 and 3, so both settings are
        // compared with the ordered state.
        fleettest::ApplyAll(*shuffled, fleettest::Shuffled(reports, seed, seed != 1));
        EXPECT_EQ(fleettest::StateOf(*shuffled), expected);
        fleettest::ExpectScenarioState(*shuffled);
    }
    // Applies the same reports to a store that already holds them, which must change nothing.
    fleettest::ApplyAll(*ordered, reports);
    EXPECT_EQ(fleettest::StateOf(*ordered), expected);
}

TEST_F(FleetPostgres, ValuesAreBoundAndTheViewsAnswer) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    fleettest::ApplyAll(*store, fleettest::Scenario());
    const KindDescription& software = *FindKind("software");
    // The quote and the OR belong to the value sought. Were they spliced into the SQL, 1=1 would
    // match rows and the result would not be empty.
    auto injected = store->Find(software, {*Condition::Parse("companyname=Debian' OR 1=1 --")}, 10);
    ASSERT_TRUE(injected.has_value()) << store->error();
    EXPECT_TRUE(injected->empty());
    // Shows that matching rows exist, so the empty result above is not due to missing data; the
    // limit of 3 caps the answer.
    EXPECT_EQ(store->Find(software, {*Condition::Parse("companyname=Debian")}, 3)->size(), 3u);
    auto byPackage = store->database().All(
        "SELECT version, machines FROM machines_by_package WHERE name = 'openssl' ORDER BY version", {});
    ASSERT_TRUE(byPackage.has_value()) << store->database().error();
    ASSERT_EQ(byPackage->size(), 2u);
    EXPECT_EQ(*(*byPackage)[0][1], "2");
    auto byDay = store->database().All("SELECT day FROM changes_by_day ORDER BY day LIMIT 1", {});
    ASSERT_TRUE(byDay.has_value()) << store->database().error();
    EXPECT_EQ(*(*byDay)[0][0], "2026-01-01");
    cvnfleet::ChangeFilter since;
    since.since = "2026-01-04";
    const auto changes = store->Changes(since, 100);
    ASSERT_TRUE(changes.has_value()) << store->error();
    EXPECT_EQ(changes->size(), 7u);  // t1 1, t3 2, t5 4
}

}  // namespace
