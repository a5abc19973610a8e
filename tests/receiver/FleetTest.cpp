// Whole fleets: simulated machines (tests/receiver/machine/FleetMachine.cpp: the real
// libCvnMQApi with its forwarder, one process per machine, each with its own home
// and terminal identifier) push reports through a real mosquitto to a real
// cvnhost-receive, while the broker restarts, a machine is killed, or the receiver
// is away. Every report must be stored exactly once, in push order per terminal.
//
// Sizes: with sanitizers (the ASan/UBSan and TSan builds of scripts/test) the
// fleets are smaller - 50 machines instead of 200, 2,000 messages instead of
// 10,000 across the broker restarts, 1,000 instead of 3,000 for the kill - so that
// a 2-core machine runs each test in well under a minute there too; the faults
// they inject are the same.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/Protocol.h"
#include "tests/fakes/MosquittoBroker.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/receiver/ReceiveSupport.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using clienttest::Process;
using clienttest::ProcessResult;
using mqtttest::CountRows;
using mqtttest::MosquittoBroker;

// 32 lowercase hexadecimal digits, as a machine-id file holds them.
std::string TerminalId(int machine) {
    char id[40];
    std::snprintf(id, sizeof id, "f1ee7%027x", machine);
    return id;
}

// One machine's home: its spool and its machine-id file.
struct MachineHome {
    MachineHome(const fakes::TempDir& root, int machine) : terminal(TerminalId(machine)) {
        home = root.File("machine-" + std::to_string(machine));
        std::filesystem::create_directories(home);
        clienttest::WriteFile(home + "/machine-id", terminal + "\n");
    }
    std::map<std::string, std::string> Env() const {
        return {{"CVN_HOST_HOME", home}, {"CVN_MACHINE_ID_FILES", home + "/machine-id"}};
    }
    std::unique_ptr<Process> Start(const MosquittoBroker& broker, long count, long size = 0) const {
        return std::make_unique<Process>(
            std::vector<std::string>{FLEET_MACHINE_PATH, "--broker", broker.Url(), "--count", std::to_string(count),
                                     "--size", std::to_string(size), "--wait", "60"},
            Env());
    }
    // Message files left in the spool.
    size_t Spooled() const {
        size_t n = 0;
        for (const std::string& name : clienttest::ListDirectory(home + "/mq")) n += name[0] >= '0' && name[0] <= '9';
        return n;
    }
    std::string terminal;
    std::string home;
};

// The index the machine gave report i: <Item n="i" ...>.
constexpr const char* kIndex = "CAST(substr(text, instr(text, '<Item n=\"') + 9) AS INTEGER)";

// The receiver of a test: cvnhost-receive with a session of its own at `broker`.
class ReceiverRun {
public:
    ReceiverRun(const MosquittoBroker& broker, std::string db, std::vector<std::string> more = {})
        : db_(std::move(db)), process_(mqtttest::ReceiverArgs(broker.Url(), db_, [&] {
              more.insert(more.begin(), {"--client-id", "fleet-receiver"});
              return more;
          }())) {}
    bool WaitReceiving() { return mqtttest::WaitReceiving(process_); }
    // Waits until the database holds `count` reports.
    bool WaitStored(long long count, double seconds) {
        return process_.PollUntil([&] { return CountRows(db_, "SELECT count(*) FROM reports") >= count; }, seconds, 20);
    }
    ProcessResult Stop() {
        process_.Signal(SIGTERM);
        return process_.Wait(20);
    }
    Process& process() { return process_; }

private:
    std::string db_;
    Process process_;
};

// Each terminal's reports are 1..perTerminal by index, once each, and arrived
// (rowid order) in the order they were pushed (index order, which is sequence order).
void ExpectEachOnceInPushOrder(const std::string& db, const std::vector<std::string>& terminals, long perTerminal) {
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports"), static_cast<long long>(terminals.size()) * perTerminal);
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports WHERE problem <> ''"), 0);
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM anomalies"), 0);
    for (const std::string& terminal : terminals) {
        SCOPED_TRACE(terminal);
        const std::vector<std::string> rows =
            fakes::Rows(db, "SELECT sequence, " + std::string(kIndex) + " FROM reports WHERE terminal = '" + terminal +
                                "' ORDER BY rowid");
        ASSERT_EQ(rows.size(), static_cast<size_t>(perTerminal));
        long long lastSequence = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const size_t bar = rows[i].find('|');
            const long long sequence = std::stoll(rows[i].substr(0, bar));
            EXPECT_EQ(rows[i].substr(bar + 1), std::to_string(i + 1)) << "arrival " << i;
            EXPECT_GT(sequence, lastSequence) << "arrival " << i;
            lastSequence = sequence;
        }
    }
}

// A broker and a receiver with a session of its own at it, both running.
class Fleet : public ::testing::Test {
protected:
    void StartBrokerAndReceiver() {
        ASSERT_EQ(broker.Start(), "");
        receiver_ = std::make_unique<ReceiverRun>(broker, db);
        ASSERT_TRUE(receiver_->WaitReceiving()) << receiver_->process().Err();
    }

    MosquittoBroker broker;
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    std::unique_ptr<ReceiverRun> receiver_;
};

TEST_F(Fleet, EveryMachineOfAFleetArrives) {
    const int machines = kSanitized ? 50 : 200;
    const long perMachine = 50;
    ASSERT_NO_FATAL_FAILURE(StartBrokerAndReceiver());
    ReceiverRun& receiver = *receiver_;

    std::vector<MachineHome> homes;
    std::vector<std::unique_ptr<Process>> running;
    std::vector<std::string> terminals;
    for (int m = 0; m < machines; ++m) {
        homes.emplace_back(dir, m);
        terminals.push_back(homes.back().terminal);
        running.push_back(homes.back().Start(broker, perMachine));
    }
    for (int m = 0; m < machines; ++m) {
        const ProcessResult r = running[m]->Wait(90);
        ASSERT_EQ(r.exitCode, 0) << "machine " << m << ": " << r.err;
        EXPECT_EQ(homes[m].Spooled(), 0u);
    }
    ASSERT_TRUE(receiver.WaitStored(machines * perMachine, 60)) << CountRows(db, "SELECT count(*) FROM reports");
    const ProcessResult r = receiver.Stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectEachOnceInPushOrder(db, terminals, perMachine);
    // No fault, no redelivery.
    EXPECT_EQ(CountRows(db, "SELECT sum(duplicates) FROM reports"), 0);
    EXPECT_EQ(CountRows(db, "SELECT count(DISTINCT terminal) FROM reports"), machines);
}

TEST_F(Fleet, BrokerStoppedAndStartedTwiceWhileAMachinePushes) {
    const long total = kSanitized ? 2000 : 10000;
    ASSERT_NO_FATAL_FAILURE(StartBrokerAndReceiver());
    ReceiverRun& receiver = *receiver_;

    const MachineHome home(dir, 1);
    std::unique_ptr<Process> machine = home.Start(broker, total, 512);
    for (long at : {total / 3, 2 * total / 3}) {
        ASSERT_TRUE(machine->WaitForOutput("pushed " + std::to_string(at) + "\n", 60)) << machine->Err();
        broker.Stop();  // SIGTERM: the broker saves its sessions and queues
        // The machine goes on pushing into its spool meanwhile.
        const std::string more = "pushed " + std::to_string(at + total / 20) + "\n";
        ASSERT_TRUE(machine->WaitForOutput(more, 60)) << machine->Err();
        ASSERT_EQ(broker.Start(), "");
    }
    const ProcessResult pushed = machine->Wait(90);
    ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
    EXPECT_EQ(home.Spooled(), 0u);
    ASSERT_TRUE(receiver.WaitStored(total, 60)) << CountRows(db, "SELECT count(*) FROM reports");
    const ProcessResult r = receiver.Stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectEachOnceInPushOrder(db, {home.terminal}, total);
    // The receiver lost its connection twice and came back each time.
    EXPECT_NE(r.err.find("connection to the broker lost"), std::string::npos) << r.err;
}

TEST_F(Fleet, MachineKilledWhileForwardingLosesNothing) {
    const long total = kSanitized ? 1000 : 3000;
    ASSERT_NO_FATAL_FAILURE(StartBrokerAndReceiver());
    ReceiverRun& receiver = *receiver_;

    // The forwarder keeps up with the pushes on loopback: the spool is filled while
    // the broker is away, so that the kill comes in the middle of forwarding it.
    broker.Stop();
    const MachineHome home(dir, 7);
    std::unique_ptr<Process> machine = home.Start(broker, total, 4096);
    ASSERT_TRUE(machine->WaitForOutput("pushed " + std::to_string(total) + "\n", 60)) << machine->Err();
    ASSERT_EQ(broker.Start(), "");
    // Killed once the broker has taken a quarter: the rest is in the spool, some in flight.
    ASSERT_TRUE(machine->PollUntil([&] { return home.Spooled() <= static_cast<size_t>(3 * total / 4); }, 60, 1));
    machine->Signal(SIGKILL);
    const ProcessResult killed = machine->Wait(10);
    ASSERT_EQ(killed.signal, SIGKILL);
    const size_t left = home.Spooled();
    ASSERT_GT(left, 0u) << "the kill came after the forwarding";

    // The restarted machine pushes nothing more: it forwards what its spool holds.
    const ProcessResult drained = home.Start(broker, 0)->Wait(90);
    ASSERT_EQ(drained.exitCode, 0) << drained.err;
    EXPECT_EQ(home.Spooled(), 0u);
    ASSERT_TRUE(receiver.WaitStored(total, 60)) << CountRows(db, "SELECT count(*) FROM reports");
    const ProcessResult r = receiver.Stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectEachOnceInPushOrder(db, {home.terminal}, total);
    // Sent again: only what was in flight at the kill, at most the forwarder's window.
    const long long duplicates = CountRows(db, "SELECT sum(duplicates) FROM reports");
    EXPECT_LE(duplicates, cvnclient::mqtt::kMaxInFlight);
    std::printf("killed with %zu of %ld messages in the spool; %lld received twice\n", left, total, duplicates);
}

// The receiver's session outlives the receiver: what arrives while it is away
// (stopped, or killed) waits at the broker and comes when it is back.
TEST_F(Fleet, ReceiverAwayGetsWhatWasPublishedMeanwhile) {
    ASSERT_EQ(broker.Start(), "");
    int machine = 0;
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        const std::string db = dir.File("received-" + std::to_string(sig) + ".db");
        {
            ReceiverRun receiver(broker, db);
            ASSERT_TRUE(receiver.WaitReceiving()) << receiver.process().Err();
            receiver.process().Signal(sig);
            receiver.process().Wait(20);
        }
        const MachineHome home(dir, ++machine);
        const ProcessResult pushed = home.Start(broker, 100)->Wait(60);
        ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
        ASSERT_EQ(home.Spooled(), 0u);  // the broker has them all

        const ProcessResult r = clienttest::RunProcess(
            mqtttest::ReceiverArgs(broker.Url(), db,
                                   {"--client-id", "fleet-receiver", "--count", "100", "--for", "30"}),
            {}, {}, 40);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("(session resumed)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("100 new reports"), std::string::npos) << r.err;
        ExpectEachOnceInPushOrder(db, {home.terminal}, 100);
    }
}

}  // namespace
