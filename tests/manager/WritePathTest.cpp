// The real manager and monitors on a real database file: what a host that
// refuses, a damaged or locked database and a stop in the middle of work cost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "manager/CHostResInforMgr.h"
#include "store/ThreadConnection.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::SetFieldText;

constexpr char16_t kSoftwareType[] = u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-SOFTWARE";

// "About a second" is a figure of the real build; the sanitizers make every
// step several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kPromptStop{3000};
#else
constexpr std::chrono::milliseconds kPromptStop{1000};
#endif

std::vector<_HostSoftware> Software(int count) {
    std::vector<_HostSoftware> list(count);
    for (int i = 0; i < count; ++i) SetFieldText(list[i].SoftwareName, "package-" + std::to_string(i));
    return list;
}

std::vector<_ArpInfo> Arp(int count) {
    std::vector<_ArpInfo> list(count);
    for (int i = 0; i < count; ++i) {
        SetFieldText(list[i].IP, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        SetFieldText(list[i].MAC, "02:00:" + std::to_string(i));
    }
    return list;
}

int ScanStates(int32_t state) {
    int count = 0;
    for (const fakes::host::Call& call : fakes::host::Calls())
        if (call.name == "HostRes/ScanState" && call.argument1 == state) ++count;
    return count;
}

class WritePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        CHostResInforMgr::ResetProcessStateForTest();
        testEnv.paths.SetDirectory(dir.dir());
        fakes::host::SetAppInfo(u"Runtime/HostResInventoryNow", u"1");
        fakes::collector::SetRecords(Getter::Software, Software(3));
    }
    void TearDown() override {
        hostres::SetConnectionBusyTimeout(60000);
        hostres::CloseThreadConnections();
    }
    std::string Db() const { return dir.File("HostResource.db"); }

    // Runs a real manager until it tells the host that the first complete
    // inventory has ended, then stops it. The clock watcher's own thread moves
    // the manual clock on, so the end is watched from here, on the real clock.
    void RunUntilInventory(std::function<void()> each = nullptr) {
        const int before = ScanStates(CHostResInforMgr::kInventoryComplete);
        CHostResInforMgr manager(testEnv.env);
        manager.StartThread();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ScanStates(CHostResInforMgr::kInventoryComplete) == before &&
               std::chrono::steady_clock::now() < deadline) {
            if (each) each();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        manager.StopThread();
        EXPECT_EQ(ScanStates(CHostResInforMgr::kInventoryComplete), before + 1);
    }
    size_t SoftwareReports() const {
        size_t count = 0;
        for (const fakes::mq::Message& m : fakes::mq::Messages()) count += m.type == kSoftwareType;
        return count;
    }
    // The clock watcher's audit of a clock change (the only three-and-one record)
    // is left out of what these tests count: the scan thread's sleeps move the
    // manual clock, and a watcher thread starved on a loaded machine sees it a
    // minute or more ahead at its next look, an audit that may come at any time.
    int Pending() const {
        return std::stoi(fakes::Rows(Db(), "SELECT count(*) FROM tlkHostResOutbox WHERE Kind <> 3").at(0));
    }
    static size_t Audits() {
        size_t count = 0;
        for (const fakes::audit::Record& r : fakes::audit::Records()) count += r.kind != 3;
        return count;
    }

    fakes::TempDir dir;
    fakes::TestEnv testEnv;
};

TEST_F(WritePathTest, InventoryNowCompletesTheFirstPassAndTellsTheHost) {
    fakes::collector::SetRecords(Getter::Account, std::vector<_HostAccountInfo>(1));
    RunUntilInventory();
    const std::vector<fakes::host::Call> calls = fakes::host::Calls();
    std::vector<std::pair<intptr_t, intptr_t>> states;
    for (const fakes::host::Call& call : calls)
        if (call.name == "HostRes/ScanState") states.push_back({call.argument1, call.argument2});
    // The first pass ends the first complete inventory (later passes may
    // follow before the stop: the clock watcher drives the manual clock).
    ASSERT_GE(states.size(), 2u);
    const std::vector<std::pair<intptr_t, intptr_t>> expected{{1, 1}, {2, 1}};
    EXPECT_EQ(std::vector(states.begin(), states.begin() + 2), expected);
    EXPECT_EQ(SoftwareReports(), 1u);
    EXPECT_GE(fakes::collector::Calls(Getter::Account), 1);
    EXPECT_EQ(fakes::collector::Calls(Getter::PatchInstLeak), 1);
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Audits(), 3u);
}

// Every report stays in the outbox while the host refuses, and they all arrive
// in their order once it takes them again; a restart in between loses none.
TEST_F(WritePathTest, RefusedReportsAreKeptAcrossARestartAndArriveInOrder) {
    fakes::collector::SetRecords(Getter::Arp, Arp(2));
    fakes::mq::SetRefusing(true);
    RunUntilInventory();
    EXPECT_TRUE(fakes::mq::Messages().empty());
    const int pendingReports =
        std::stoi(fakes::Rows(Db(), "SELECT count(*) FROM tlkHostResOutbox WHERE Kind = 1").at(0));
    EXPECT_GE(pendingReports, 4);  // history, base information, software, ARP, ...

    fakes::mq::SetRefusing(false);
    CHostResInforMgr::ResetProcessStateForTest();
    fakes::host::SetAppInfo(u"Runtime/HostResInventoryNow", u"1");
    RunUntilInventory();
    EXPECT_EQ(Pending(), 0);
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    // The restart finds nothing new: what arrives is what was kept, plus the
    // history report of this start.
    ASSERT_EQ(messages.size(), static_cast<size_t>(pendingReports) + 1);
    size_t softwareAudits = 0;
    for (const fakes::audit::Record& r : fakes::audit::Records())
        softwareAudits += r.texts.at(2).rfind(u"添加软件：", 0) == 0;
    EXPECT_EQ(softwareAudits, 3u);
    EXPECT_EQ(SoftwareReports(), 1u);
    EXPECT_NE(messages[0].type.find(u"HARDWARE"), std::u16string::npos);  // the first run's history report
}

TEST_F(WritePathTest, ADamagedDatabaseIsMovedAsideAndTheMachineInventoriedAnew) {
    fakes::log::Start();
    {
        std::ofstream garbage(Db(), std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    RunUntilInventory();
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("HostResource.db.corrupt-", 0) == 0)
            aside.push_back(entry.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].size(), std::string("HostResource.db.corrupt-").size() + 14);  // YYYYmmddHHMMSS
    EXPECT_EQ(std::filesystem::file_size(dir.File(aside[0])), 8192u);
    EXPECT_EQ(SoftwareReports(), 1u);
    EXPECT_EQ(fakes::Rows(Db(), "SELECT count(*) FROM tlkTerminalSoftware"), std::vector<std::string>{"3"});
    EXPECT_EQ(ScanStates(CHostResInforMgr::kTablesFailing), 0);  // recovered within the same pass
    bool told = false;
    for (const fakes::log::Record& r : fakes::log::Records())
        told |= r.message.find("moved aside") != std::string::npos;
    EXPECT_TRUE(told);
}

// Two faults in a row: a report the queue refused is still in the outbox when a
// table page is damaged. The database is moved aside, and the report it held
// is carried into the new one and delivered.
TEST_F(WritePathTest, AReportRefusedBeforeTheDatabaseIsDamagedArrivesAfterTheRebuild) {
    RunUntilInventory();
    ASSERT_EQ(SoftwareReports(), 1u);
    fakes::mq::SetRefusing(true);
    fakes::collector::SetRecords(Getter::Software, Software(2));
    CHostResInforMgr::ResetProcessStateForTest();
    fakes::host::SetAppInfo(u"Runtime/HostResInventoryNow", u"1");
    RunUntilInventory();
    ASSERT_EQ(SoftwareReports(), 1u) << "the queue took the removal";
    ASSERT_GE(std::stoi(fakes::Rows(Db(), "SELECT count(*) FROM tlkHostResOutbox WHERE Kind = 1").at(0)), 1);

    // Every page in the main file, then the software table's first page overwritten.
    hostres::CloseThreadConnections();
    fakes::Rows(Db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    const int page = std::stoi(fakes::Rows(Db(), "PRAGMA page_size").at(0));
    const int root =
        std::stoi(fakes::Rows(Db(), "SELECT rootpage FROM sqlite_master WHERE name = 'tlkTerminalSoftware'").at(0));
    {
        std::fstream file(Db(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(root - 1) * page);
        file << std::string(static_cast<size_t>(page), 'x');
    }

    fakes::log::Start();
    fakes::mq::SetRefusing(false);
    CHostResInforMgr::ResetProcessStateForTest();
    fakes::host::SetAppInfo(u"Runtime/HostResInventoryNow", u"1");
    RunUntilInventory();
    size_t removals = 0;
    for (const fakes::mq::Message& m : fakes::mq::Messages())
        removals += m.type == kSoftwareType && m.text.find(u"Delete") != std::u16string::npos;
    EXPECT_EQ(removals, 1u) << "the refused removal was lost with the damaged file";
    EXPECT_EQ(Pending(), 0);
    bool carried = false;
    for (const fakes::log::Record& r : fakes::log::Records())
        carried |= r.message.find("carried into the new database") != std::string::npos;
    EXPECT_TRUE(carried);
}

// A database removed while the plug-in runs is made again at the next pass,
// and everything is found and reported again (nothing is written into a file
// that no longer has a name).
TEST_F(WritePathTest, ARemovedDatabaseIsMadeAgainAndTheMachineInventoriedAnew) {
    fakes::log::Start();
    CHostResInforMgr manager(testEnv.env);
    manager.StartThread();
    auto waitFor = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    ASSERT_TRUE(waitFor([] { return ScanStates(CHostResInforMgr::kInventoryComplete) == 1; }));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Db() + suffix);
    const bool again = waitFor([&] { return SoftwareReports() == 2; });
    manager.StopThread();
    EXPECT_TRUE(again);
    EXPECT_EQ(fakes::Rows(Db(), "SELECT count(*) FROM tlkTerminalSoftware"), std::vector<std::string>{"3"});
    bool told = false;
    for (const fakes::log::Record& r : fakes::log::Records())
        told |= r.message.find("removed or replaced") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(WritePathTest, ALockedDatabaseHoldsScanningUntilItIsFreed) {
    fakes::log::Start();
    hostres::SetConnectionBusyTimeout(20);
    HostResDB holder;
    holder.open(Db().c_str());
    holder.execDML("BEGIN EXCLUSIVE;");
    RunUntilInventory([&] {
        if (holder.inTransaction() && ScanStates(CHostResInforMgr::kTablesFailing) >= 2) holder.execDML("COMMIT;");
    });
    // Each try is told; the retry waits a pass on the manual clock, that is not at
    // all, so a busy machine may see a third try before the holder lets go.
    EXPECT_GE(ScanStates(CHostResInforMgr::kTablesFailing), 2);
    EXPECT_EQ(ScanStates(CHostResInforMgr::kInventoryComplete), 1);
    EXPECT_EQ(SoftwareReports(), 1u);
    size_t failing = 0, recovered = 0;
    for (const fakes::log::Record& r : fakes::log::Records()) {
        failing += r.message.find("cannot be initialised") != std::string::npos;
        recovered += r.message.find("initialised again") != std::string::npos;
    }
    EXPECT_EQ(failing, 1u);
    EXPECT_EQ(recovered, 1u);
}

// A lock held elsewhere is waited for up to the busy timeout (a minute), but
// a stopping plug-in does not wait it out.
TEST_F(WritePathTest, StopIsPromptWhileTheDatabaseIsLocked) {
    HostResDB holder;
    holder.open(Db().c_str());
    holder.execDML("BEGIN EXCLUSIVE;");
    CHostResInforMgr manager(testEnv.env);
    manager.StartThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the busy wait of the first table
    const auto start = std::chrono::steady_clock::now();
    manager.StopThread();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kPromptStop);
    holder.execDML("COMMIT;");
}

// A stop in the middle of a long first inventory gives up between records;
// what was not stored is found and reported by the next start.
TEST_F(WritePathTest, StopIsPromptInTheMiddleOfAFirstInventoryAndNothingIsLost) {
    constexpr int kRecords = 200000;
    fakes::collector::SetRecords(Getter::Arp, Arp(kRecords));
    {
        CHostResInforMgr manager(testEnv.env);
        manager.StartThread();
        while (fakes::collector::Calls(Getter::Arp) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        manager.StopThread();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptStop);
    }
    const std::string stored = fakes::Rows(Db(), "SELECT count(*) FROM tlkHostArp").at(0);
    size_t reported = 0;
    for (const fakes::mq::Message& m : fakes::mq::Messages()) reported += m.type.find(u"ARP") != std::u16string::npos;
    // Rows and report go together: both or neither.
    EXPECT_TRUE((stored == "0" && reported == 0) || (stored == std::to_string(kRecords) && reported == 1))
        << stored << " rows, " << reported << " reports";

    CHostResInforMgr::ResetProcessStateForTest();
    RunUntilInventory();
    EXPECT_EQ(fakes::Rows(Db(), "SELECT count(*) FROM tlkHostArp").at(0), std::to_string(kRecords));
    reported = 0;
    for (const fakes::mq::Message& m : fakes::mq::Messages()) reported += m.type.find(u"ARP") != std::u16string::npos;
    EXPECT_EQ(reported, 1u);
}

}  // namespace
