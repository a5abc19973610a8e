// cvnhost --once with a real mosquitto: after the inventory it waits, bounded,
// for the broker to take the spool, and its summary and exit status say what the
// broker took, what it refused and what still waits.
#include <signal.h>

#include <fstream>

#include "tests/cvnhost/RunSupport.h"
#include "tests/fakes/MosquittoBroker.h"

namespace clienttest::tool {
namespace {

using fault::Tail;
using mqtttest::MosquittoBroker;

constexpr const char* kSoftwareType = "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-SOFTWARE";

class BrokerOnce : public ::testing::Test {
protected:
    void SetUp() override { fault::WriteCollector(collector, fault::FirstInventory()); }

    ProcessResult RunOnce(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--once"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProcess(Cvnhost(home, all), CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    }

    size_t Waiting() const { return static_cast<size_t>(fault::CountSpoolFiles(home + "/mq")); }

    // The messages set aside with their reason.
    std::vector<std::string> Refused() const {
        std::vector<std::string> out;
        for (const std::string& name : ListDirectory(home + "/mq/refused")) {
            if (!name.ends_with(".reason") && fs::exists(home + "/mq/refused/" + name + ".reason")) out.push_back(name);
        }
        return out;
    }

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
};

TEST_F(BrokerOnce, TheFirstInventoryIsDeliveredBeforeItEnds) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    const ProcessResult r = RunOnce({"--broker", broker.Url()});
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 40);
    EXPECT_EQ(Waiting(), 0u) << Tail(r.err, 40);
    const std::string stored = SummaryValue(r.err, "messages stored");
    EXPECT_GT(std::stoi(stored), 10) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "broker"), broker.Url()) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages broker took"), stored) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages broker refused"), "0") << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages still waiting"), "0") << r.err;
    EXPECT_EQ(SummaryValue(r.err, "result"), "ok") << r.err;
    EXPECT_EQ(r.err.find("protocol 3.1.1"), std::string::npos) << r.err;
}

// Nothing listens: the wait ends at its bound, and what waits is said and kept.
TEST_F(BrokerOnce, ABrokerThatTakesNothingEndsItWithinTheBoundWithSeven) {
    MosquittoBroker broker;  // never started
    const ProcessResult r = RunOnce({"--broker", broker.Url(), "--drain", "2"});
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 7) << Tail(r.err, 40);
    const size_t waiting = Waiting();
    EXPECT_EQ(std::to_string(waiting), SummaryValue(r.err, "messages stored")) << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages broker took"), "0") << r.err;
    EXPECT_EQ(SummaryValue(r.err, "messages still waiting"), std::to_string(waiting) + " (in mq/, for the broker)")
        << r.err;
    EXPECT_EQ(SummaryValue(r.err, "result"),
              std::to_string(waiting) + " messages still wait in mq/ for the broker after 2 s (exit 7)")
        << r.err;
    // The inventory takes seconds; the wait after it two more, not the default 30.
    EXPECT_LT(r.seconds, 25) << r.err;

    // Once the broker is there, the next --once delivers what waited as well.
    ASSERT_EQ(broker.Start(), "");
    const ProcessResult again = RunOnce({"--broker", broker.Url()});
    EXPECT_EQ(again.exitCode, 0) << Tail(again.err, 40);
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(std::stoul(SummaryValue(again.err, "messages broker took")),
              waiting + std::stoul(SummaryValue(again.err, "messages stored")))
        << again.err;
}

// The broker's access rules deny the software reports: set aside, counted, exit 4.
TEST_F(BrokerOnce, AMessageTheBrokerRefusesIsCountedAndEndsItWithFour) {
    MosquittoBroker broker;
    std::ofstream(broker.Dir() + "/acl") << "topic deny cvn/+/" << kSoftwareType << "\ntopic readwrite cvn/#\n";
    std::ofstream(broker.Dir() + "/mosquitto.conf", std::ios::app) << "acl_file " << broker.Dir() << "/acl\n";
    ASSERT_EQ(broker.Start(), "");
    const ProcessResult r = RunOnce({"--broker", broker.Url()});
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 4) << Tail(r.err, 40);
    const std::vector<std::string> refused = Refused();
    ASSERT_FALSE(refused.empty()) << Tail(r.err, 40) << broker.Log();
    for (const std::string& name : refused) {
        EXPECT_TRUE(name.ends_with(std::string("_") + kSoftwareType + ".xml")) << name;
        EXPECT_NE(r.err.find("refused message " + name + ": "), std::string::npos) << r.err;
    }
    EXPECT_EQ(Waiting(), 0u) << r.err;
    const size_t n = refused.size();
    EXPECT_EQ(SummaryValue(r.err, "messages broker refused"),
              std::to_string(n) + " (set aside in mq/refused/, each with its reason)")
        << r.err;
    EXPECT_EQ(std::stoul(SummaryValue(r.err, "messages broker took")) + n,
              std::stoul(SummaryValue(r.err, "messages stored")))
        << r.err;
    EXPECT_EQ(SummaryValue(r.err, "result"), std::to_string(n) + (n == 1 ? " message" : " messages") +
                                                 " refused by the broker (set aside in mq/refused/) (exit 4)")
        << r.err;

    // Set aside in an earlier run: not counted again.
    const ProcessResult again = RunOnce({"--broker", broker.Url()});
    EXPECT_EQ(SummaryValue(again.err, "messages broker refused"), "0") << again.err;
    EXPECT_EQ(again.exitCode, 0) << Tail(again.err, 40);
}

// MQTT 3.1.1 cannot tell a refusal: said once, at start.
TEST_F(BrokerOnce, Protocol311IsAdvisedAgainstOnce) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fs::create_directories(home);
    std::ofstream(home + "/broker.conf") << "url = " << broker.Url() << "\nprotocol = 3.1.1\n";
    const ProcessResult r = RunOnce({});
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 40);
    const std::string line =
        "cvnhost: protocol 3.1.1: an MQTT 3.1.1 broker cannot refuse a message (one its access rules drop is "
        "acknowledged and lost); protocol 5 or auto is advised\n";
    const size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
    EXPECT_EQ(Waiting(), 0u) << r.err;
}

// Without a broker the summary says nothing of one and the run ends after its inventory.
TEST_F(BrokerOnce, WithoutABrokerNothingIsWaitedFor) {
    const ProcessResult r = RunOnce({"--drain", "60"});
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 40);
    EXPECT_EQ(SummaryValue(r.err, "broker"), "") << r.err;
    EXPECT_GT(Waiting(), 10u);
    EXPECT_LT(r.seconds, 45) << r.err;
}

}  // namespace
}  // namespace clienttest::tool
