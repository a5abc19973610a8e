// The broker set up as packaging/mosquitto/ ships it (cvnhost.conf, cvnhost.acl),
// with a login per machine: a real mosquitto, simulated machines (FleetMachine:
// the real queue library and forwarder) and the real cvnhost-receive.
//
// - A machine's login publishes only under its own terminal's topic: reports it
//   sends under another's are refused (MQTT 5 reason 135), set aside in its
//   mq/refused/, and never stored.
// - A fleet's backlog, waiting while the receiver is away, outlives a broker killed
//   with SIGKILL: every report is stored once. With Debian's defaults instead (a
//   queue bound, no saving at each change) reports are lost, and the receiver shows
//   the lost numbers as gaps once later reports arrive.
//
// $CVN_BROKER_BACKLOG_FLEET=MACHINESxREPORTS (default 10x20) sizes the backlog run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/MosquittoBroker.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/receiver/ReceiveSupport.h"

namespace {

using clienttest::Process;
using clienttest::ProcessResult;
using mqtttest::CountRows;
using mqtttest::MosquittoBroker;

constexpr const char* kReceiverUser = "cvnhost-receive";

std::string ShippedFile(const std::string& name) {
    return MosquittoBroker::ReadFile(std::string(SHIPPED_MOSQUITTO_DIR) + "/" + name);
}

// A machine's terminal identifier (32 hexadecimal digits, as in a machine-id file)
// and the password of its login.
std::string Terminal(int machine) {
    char id[40];
    std::snprintf(id, sizeof id, "ac1%029x", machine);
    return id;
}
std::string Password(const std::string& user) { return "pw-" + user; }

enum class BrokerSetup {
    kShipped,        // cvnhost.conf as shipped
    kDebianDefault,  // its queue bound and saving left at Debian's defaults
};

// cvnhost.conf adapted to the test: its listener on the test's port, its files in
// the broker's directory; with kDebianDefault a small queue bound (Debian's is 1000)
// and no saving at each change (Debian saves every 30 minutes and at exit).
std::string BrokerConfig(const MosquittoBroker& broker, BrokerSetup setup) {
    std::istringstream shipped(ShippedFile("cvnhost.conf"));
    std::ostringstream conf;
    for (std::string line; std::getline(shipped, line);) {
        const std::string key = line.substr(0, line.find(' '));
        if (key == "listener") {
            line = "listener " + std::to_string(broker.Port()) + " 127.0.0.1";
        } else if (key == "password_file") {
            line = "password_file " + broker.Dir() + "/passwd";
        } else if (key == "acl_file") {
            line = "acl_file " + broker.Dir() + "/cvnhost.acl";
        } else if (setup == BrokerSetup::kDebianDefault && key == "max_queued_messages") {
            line = "max_queued_messages 100";
        } else if (setup == BrokerSetup::kDebianDefault &&
                   (key == "autosave_on_changes" || key == "autosave_interval")) {
            continue;
        }
        conf << line << "\n";
    }
    // Started as root, mosquitto would become the user "mosquitto", who cannot read the test's files.
    if (const passwd* me = getpwuid(geteuid())) conf << "user " << me->pw_name << "\n";
    conf << "persistence_location " << broker.Dir() << "/\n";
    conf << "log_dest file " << broker.Dir() << "/mosquitto.log\nlog_type all\n";
    return conf.str();
}

// A broker with the logins of `machines` machines and of the receiver, set up as `setup` says.
std::unique_ptr<MosquittoBroker> MakeBroker(int machines, BrokerSetup setup) {
    MosquittoBroker::Options options;
    options.users.emplace_back(kReceiverUser, Password(kReceiverUser));
    for (int m = 0; m < machines; ++m) options.users.emplace_back(Terminal(m), Password(Terminal(m)));
    auto broker = std::make_unique<MosquittoBroker>(options);  // the password file, by mosquitto_passwd -b
    std::ofstream(broker->Dir() + "/cvnhost.acl") << ShippedFile("cvnhost.acl");
    std::ofstream(broker->Dir() + "/mosquitto.conf", std::ios::trunc) << BrokerConfig(*broker, setup);
    return broker;
}

// Starts the broker; "" once it runs with the configuration above.
std::string StartBroker(MosquittoBroker& broker) {
    const std::string error = broker.Start();
    if (!error.empty()) return error;
    // A port taken meanwhile makes Start write its own configuration: not this test's.
    if (MosquittoBroker::ReadFile(broker.Dir() + "/mosquitto.conf").find("cvnhost.acl") == std::string::npos)
        return "the broker's configuration was replaced";
    return "";
}

// A password file of `user`, its password on the first line.
std::string PasswordFile(const fakes::TempDir& dir, const std::string& user) {
    const std::string path = dir.File("password-" + user);
    clienttest::WriteFile(path, Password(user) + "\n");
    chmod(path.c_str(), 0600);
    return path;
}

// One simulated machine: its home (spool, machine-id file with `terminal`), logging in as `user`.
struct Machine {
    Machine(const fakes::TempDir& dir, const std::string& name, std::string terminalId, const std::string& login)
        : terminal(std::move(terminalId)), user(login), home(dir.File(name)) {
        std::filesystem::create_directories(home);
        clienttest::WriteFile(home + "/machine-id", terminal + "\n");
        passwordFile = PasswordFile(dir, user);
    }
    std::unique_ptr<Process> Push(const MosquittoBroker& broker, long count, long first = 1) const {
        return std::make_unique<Process>(
            std::vector<std::string>{FLEET_MACHINE_PATH, "--broker", broker.Url(), "--count", std::to_string(count),
                                     "--first", std::to_string(first), "--wait", "60", "--user", user,
                                     "--password-file", passwordFile},
            std::map<std::string, std::string>{{"CVN_HOST_HOME", home},
                                               {"CVN_MACHINE_ID_FILES", home + "/machine-id"}});
    }
    std::string terminal, user, home, passwordFile;
};

// Runs every machine's pushes at once; "" once each has emptied its spool.
std::string PushAll(const MosquittoBroker& broker, const std::vector<Machine>& machines, long count, long first = 1) {
    std::vector<std::unique_ptr<Process>> running;
    for (const Machine& m : machines) running.push_back(m.Push(broker, count, first));
    std::string errors;
    for (size_t i = 0; i < running.size(); ++i) {
        const ProcessResult r = running[i]->Wait(90);
        if (r.exitCode != 0) errors += machines[i].terminal + ": exit " + std::to_string(r.exitCode) + " " + r.err;
    }
    return errors;
}

std::vector<std::string> ReceiverArgs(const MosquittoBroker& broker, const std::string& db,
                                      const std::string& passwordFile) {
    return mqtttest::ReceiverArgs(
        broker.Url(), db,
        {"--client-id", "setup-receiver", "--broker-user", kReceiverUser, "--broker-password-file", passwordFile});
}

// The index the machine gave a stored report: <Item n="i" ...>.
constexpr const char* kIndex = "CAST(substr(text, instr(text, '<Item n=\"') + 9) AS INTEGER)";

std::set<long> StoredIndices(const std::string& db, const std::string& terminal) {
    std::set<long> indices;
    for (const std::string& row :
         fakes::Rows(db, std::string("SELECT ") + kIndex + " FROM reports WHERE terminal = '" + terminal + "'"))
        indices.insert(std::stol(row));
    return indices;
}

TEST(BrokerSetup, ALoginPublishesOnlyUnderItsOwnTerminal) {
    fakes::TempDir dir;
    std::unique_ptr<MosquittoBroker> broker = MakeBroker(2, BrokerSetup::kShipped);
    ASSERT_EQ(StartBroker(*broker), "");
    const std::string db = dir.File("received.db");
    Process receiver(ReceiverArgs(*broker, db, PasswordFile(dir, kReceiverUser)));
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err() << broker->Log();

    const std::string a = Terminal(0), b = Terminal(1);
    // Machine A's login on a machine that says it is B.
    const Machine impostor(dir, "impostor", b, a);
    ASSERT_EQ(PushAll(*broker, {impostor}, 3, 101), "");
    const Machine machineA(dir, "machine-a", a, a);
    const Machine machineB(dir, "machine-b", b, b);
    ASSERT_EQ(PushAll(*broker, {machineA, machineB}, 5), "");
    ASSERT_TRUE(receiver.PollUntil([&] { return CountRows(db, "SELECT count(*) FROM reports") >= 10; }, 20, 20))
        << receiver.Err();
    receiver.Signal(SIGTERM);
    const ProcessResult r = receiver.Wait(20);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(StoredIndices(db, a), (std::set<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(StoredIndices(db, b), (std::set<long>{1, 2, 3, 4, 5}));  // none of the impostor's 101..103
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports"), 10);
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM anomalies"), 0);

    // Each refused report is set aside with its reason.
    const std::string refused = impostor.home + "/mq/refused";
    std::vector<std::string> names = clienttest::ListDirectory(refused);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 6u) << broker->Log();
    for (size_t i = 0; i < names.size(); i += 2) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i + 1], names[i] + ".reason");
        const std::string report = MosquittoBroker::ReadFile(refused + "/" + names[i]);
        EXPECT_FALSE(report.empty());
        const std::string reason = MosquittoBroker::ReadFile(refused + "/" + names[i + 1]);
        EXPECT_EQ(reason.rfind(
                      "reason: Not authorized (reason 135)\nbroker: " + broker->Url() + "\ntopic: cvn/" + b + "/", 0),
                  0u)
            << reason;
    }
    EXPECT_NE(broker->Log().find("Denied PUBLISH from"), std::string::npos);
}

struct BacklogCase {
    const char* name;
    BrokerSetup setup;
    bool killBroker;  // SIGKILL and a restart on the same persistence directory while the backlog waits
    bool lossless;
};

class BrokerBacklog : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(BrokerBacklog, ReceiverAwayWhileTheFleetPushes) {
    const BacklogCase& c = GetParam();
    int machineCount = 10;
    long perMachine = 20;
    if (const char* size = std::getenv("CVN_BROKER_BACKLOG_FLEET"))
        std::sscanf(size, "%dx%ld", &machineCount, &perMachine);
    fakes::TempDir dir;
    std::unique_ptr<MosquittoBroker> broker = MakeBroker(machineCount, c.setup);
    ASSERT_EQ(StartBroker(*broker), "");
    const std::string db = dir.File("received.db");
    const std::string receiverPassword = PasswordFile(dir, kReceiverUser);
    {
        // The receiver makes its session, then goes away.
        Process receiver(ReceiverArgs(*broker, db, receiverPassword));
        ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err() << broker->Log();
        receiver.Signal(SIGTERM);
        ASSERT_EQ(receiver.Wait(20).exitCode, 0);
    }
    std::vector<Machine> machines;
    for (int m = 0; m < machineCount; ++m)
        machines.emplace_back(dir, "machine-" + std::to_string(m), Terminal(m), Terminal(m));
    ASSERT_EQ(PushAll(*broker, machines, perMachine), "");  // the broker has acknowledged every report
    if (c.killBroker) {
        broker->Kill();
        ASSERT_EQ(StartBroker(*broker), "");
    }

    const long long total = static_cast<long long>(machineCount) * perMachine;
    Process receiver(ReceiverArgs(*broker, db, receiverPassword));
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
    if (c.lossless) {
        ASSERT_TRUE(receiver.PollUntil([&] { return CountRows(db, "SELECT count(*) FROM reports") >= total; }, 60, 20))
            << CountRows(db, "SELECT count(*) FROM reports") << " of " << total << "\n"
            << receiver.Err();
    } else {
        // What survived comes first; then one report more from each machine, after the lost ones.
        ASSERT_EQ(PushAll(*broker, machines, 1, perMachine + 1), "");
        const std::string later =
            "SELECT count(*) FROM reports WHERE " + std::string(kIndex) + " = " + std::to_string(perMachine + 1);
        ASSERT_TRUE(receiver.PollUntil([&] { return CountRows(db, later) >= machineCount; }, 30, 20)) << receiver.Err();
    }
    receiver.Signal(SIGTERM);
    const ProcessResult r = receiver.Wait(20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM anomalies"), 0);
    EXPECT_EQ(CountRows(db, "SELECT sum(duplicates) FROM reports"), 0);

    long long lost = 0;
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.terminal);
        const std::set<long> stored = StoredIndices(db, m.terminal);
        EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports WHERE terminal = '" + m.terminal + "'"),
                  static_cast<long long>(stored.size()));
        // Every number not stored lies in an open gap, and the gaps hold no other.
        long long missing = 0;
        for (long i = 1; i <= perMachine; ++i) {
            if (stored.count(i) != 0) continue;
            ++missing;
            EXPECT_EQ(CountRows(db, "SELECT count(*) FROM gaps WHERE terminal = '" + m.terminal +
                                        "' AND closed IS NULL AND first <= " + std::to_string(i) +
                                        " AND last >= " + std::to_string(i)),
                      1)
                << "report " << i;
        }
        EXPECT_EQ(CountRows(db, "SELECT coalesce(sum(missing), 0) FROM gaps WHERE terminal = '" + m.terminal + "'"),
                  missing);
        lost += missing;
    }
    std::printf("%s: %d machines x %ld reports, %lld lost\n", c.name, machineCount, perMachine, lost);
    if (c.lossless) {
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports"), total);
        EXPECT_EQ(CountRows(db, "SELECT count(*) FROM gaps"), 0);
    } else {
        EXPECT_GT(lost, 0);
    }
    if (c.setup == BrokerSetup::kDebianDefault && !c.killBroker) {
        // Only the queue bound lost reports: it kept the first 100 (when the fleet pushed more).
        EXPECT_EQ(total - lost, std::min<long long>(total, 100));
    }
}

INSTANTIATE_TEST_SUITE_P(BrokerSetup, BrokerBacklog,
                         ::testing::Values(BacklogCase{"Shipped", BrokerSetup::kShipped, true, true},
                                           BacklogCase{"DebianDefaultKilled", BrokerSetup::kDebianDefault, true, false},
                                           BacklogCase{"DebianDefaultQueueBound", BrokerSetup::kDebianDefault, false,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
