// What the broker will not take, against a real mosquitto: a topic its access rules
// deny and a message over its size limit are set aside in mq/refused/ with their
// reason, one line each, and the messages after them are delivered.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mqtt/Forwarder.h"
#include "tests/fakes/TempDir.h"
#include "tests/mqtt/ForwardSupport.h"

namespace {

using namespace mqtttest;
using cvnclient::mqtt::Forwarder;
using cvnclient::mqtt::ForwarderOptions;
using cvnclient::mqtt::ProtocolChoice;

// Lines added to the broker's configuration before it starts.
void AddToConfig(const MosquittoBroker& broker, const std::string& lines) {
    std::ofstream(broker.Dir() + "/mosquitto.conf", std::ios::app) << lines;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ForwardRefusal : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void File(const std::string& name, const std::string& content) {
        std::ofstream(spool.File(name), std::ios::binary) << content;
        chmod(spool.File(name).c_str(), 0600);
    }

    fakes::TempDir spool;
    ReportLines report;
};

TEST_F(ForwardRefusal, MessagesRefusedForGoodAreSetAsideAndTheRestGoesOn) {
    MosquittoBroker broker;
    // Anonymous clients may read everything and write every type but DENIED; no payload over 100 bytes.
    std::ofstream(broker.Dir() + "/acl") << "topic read cvn/#\ntopic write cvn/+/OK\n";
    AddToConfig(broker, "acl_file " + broker.Dir() + "/acl\nmessage_size_limit 100\n");
    ASSERT_EQ(broker.Start(), "");
    ASSERT_NE(MosquittoBroker::ReadFile(broker.Dir() + "/mosquitto.conf").find("message_size_limit"),
              std::string::npos);
    TestSubscriber subscriber(broker);

    File("000001_OK.xml", "one");
    File("000002_DENIED.xml", "two");
    File("000003_OK.xml", std::string(200, 'x'));  // over the limit
    File("000004_OK.xml", "four");
    File("000005_DENIED.xml", "five");
    File("000006_OK.xml", "six");
    auto settings = TestSettings(broker.Url());
    settings.protocol = ProtocolChoice::kV5;
    Forwarder forwarder(SpoolForwarderOptions(settings, spool.path(), "refusal", report));
    ASSERT_EQ(forwarder.Start(), "");
    ASSERT_TRUE(subscriber.WaitForDistinct(3, 5s)) << report.Joined() << broker.Log();
    ASSERT_TRUE(Eventually([&] { return SpoolMessages(spool.path()).empty(); }, 5s)) << report.Joined();
    forwarder.Stop();
    const auto stats = forwarder.Stats();  // the thread has ended: final

    EXPECT_EQ(TestSubscriber::Distinct(subscriber.Messages()), (std::vector<uint64_t>{1, 4, 6}));
    EXPECT_EQ(stats.acknowledged, 3u);
    EXPECT_EQ(stats.refused, 3u);
    // mosquitto 2 drops the connection after each refusal (its log says "Bad socket
    // read/write"): each costs a reconnection, after a short delay since the connection did its work.
    EXPECT_LE(stats.connections, 10u) << report.Joined();

    const std::string refused = spool.File("refused");
    EXPECT_EQ(Mode(refused), 0700u);
    EXPECT_EQ(ListNames(refused),
              (std::vector<std::string>{"000002_DENIED.xml", "000002_DENIED.xml.reason", "000003_OK.xml",
                                        "000003_OK.xml.reason", "000005_DENIED.xml", "000005_DENIED.xml.reason"}));
    for (const std::string& name : ListNames(refused)) EXPECT_EQ(Mode(refused + "/" + name), 0600u) << name;
    EXPECT_EQ(MosquittoBroker::ReadFile(refused + "/000002_DENIED.xml"), "two");  // the exact bytes, kept
    const std::string denied = MosquittoBroker::ReadFile(refused + "/000002_DENIED.xml.reason");
    EXPECT_EQ(denied, "reason: Not authorized (reason 135)\nbroker: " + broker.Url() + "\ntopic: cvn/refusal-" +
                          std::to_string(getpid()) + "/DENIED\n");
    EXPECT_EQ(MosquittoBroker::ReadFile(refused + "/000003_OK.xml.reason"),
              "reason: Packet too large (reason 149)\nbroker: " + broker.Url() + "\ntopic: cvn/refusal-" +
                  std::to_string(getpid()) + "/OK\n");

    // One line for each, on the forwarder's report channel (standard error by default).
    const std::string lines = report.Joined();
    for (const char* name : {"000002_DENIED.xml", "000003_OK.xml", "000005_DENIED.xml"}) {
        EXPECT_EQ(CountOf(lines, std::string("refused message ") + name + ": "), 1u) << lines;
        EXPECT_EQ(CountOf(lines, "moved to " + refused + "/" + name + "\n"), 1u) << lines;
    }
    EXPECT_NE(lines.find("refused message 000002_DENIED.xml: Not authorized (reason 135); moved to "),
              std::string::npos)
        << lines;
}

// The spool directory's refused/ cannot be made: the message stays where it is,
// passed over on this connection, and the rest still goes on.
TEST_F(ForwardRefusal, WhenItCannotBeSetAsideItStaysAndTheRestGoesOn) {
    MosquittoBroker broker;
    std::ofstream(broker.Dir() + "/acl") << "topic read cvn/#\ntopic write cvn/+/OK\n";
    AddToConfig(broker, "acl_file " + broker.Dir() + "/acl\n");
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    File("000001_DENIED.xml", "one");
    File("000002_OK.xml", "two");
    std::ofstream(spool.File("refused")) << "a file where the folder would go";
    auto settings = TestSettings(broker.Url());
    settings.protocol = ProtocolChoice::kV5;
    Forwarder forwarder(SpoolForwarderOptions(settings, spool.path(), "refusal", report));
    ASSERT_EQ(forwarder.Start(), "");
    ASSERT_TRUE(subscriber.WaitForDistinct(1, 5s)) << report.Joined();
    forwarder.Stop();
    EXPECT_EQ(SpoolMessages(spool.path()), std::vector<std::string>{"000001_DENIED.xml"});
    const std::string lines = report.Joined();
    EXPECT_EQ(CountOf(lines,
                      "refused message 000001_DENIED.xml: Not authorized (reason 135); it stays in the spool "
                      "until the next start (cannot make "),
              1u)
        << lines;
}

}  // namespace
