// The forwarder component against a real mosquitto and against listeners that
// misbehave: sessions kept, reconnection delays, state lines, protocol fallback.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mqtt/Forwarder.h"
#include "tests/fakes/TempDir.h"
#include "tests/mqtt/ForwardSupport.h"

namespace {

using namespace mqtttest;
using cvnclient::mqtt::Forwarder;
using cvnclient::mqtt::ForwarderOptions;
using cvnclient::mqtt::ProtocolChoice;

class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    ForwarderOptions Options(const cvnclient::mqtt::BrokerSettings& broker) {
        return SpoolForwarderOptions(broker, spool.path(), "term", report);
    }
    void File(const std::string& name, const std::string& content) {
        std::ofstream(spool.File(name), std::ios::binary) << content;
    }

    fakes::TempDir spool;
    ReportLines report;
};

struct SessionCase {
    const char* name;
    ProtocolChoice protocol;
};

TEST_F(ForwarderTest, TheBrokerKeepsTheSessionBetweenConnections) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    for (const SessionCase c :
         {SessionCase{"MQTT 5", ProtocolChoice::kV5}, SessionCase{"MQTT 3.1.1", ProtocolChoice::kV311}}) {
        SCOPED_TRACE(c.name);
        auto settings = TestSettings(broker.Url());
        settings.protocol = c.protocol;
        ForwarderOptions options = Options(settings);
        options.terminal += c.name[5] == '5' ? "-5" : "-3";
        for (int round = 0; round < 2; ++round) {
            Forwarder forwarder(options);
            ASSERT_EQ(forwarder.Start(), "");
            ASSERT_TRUE(Eventually([&] { return forwarder.Stats().connected; }, 5s)) << report.Joined();
            // Not clean: the broker has the session of the first connection at the second.
            EXPECT_EQ(forwarder.Stats().sessionPresent, round == 1);
            forwarder.Stop();
        }
    }
    // mosquitto writes p5 for MQTT 5, p2 for 3.1.1.
    EXPECT_NE(broker.Log().find("(p5, c0, k60)"), std::string::npos) << broker.Log();
    EXPECT_NE(broker.Log().find("(p2, c0, k60)"), std::string::npos) << broker.Log();
}

// Refused while nothing listens, then the broker comes: one line for each state,
// whatever the number of tries, and tries that grow apart.
TEST_F(ForwarderTest, RetriesBackOffAndEachStateIsReportedOnce) {
    MosquittoBroker broker;  // its port is chosen, nothing listens there yet
    File("000001_T.xml", "one");
    Forwarder forwarder(Options(TestSettings(broker.Url())));
    ASSERT_EQ(forwarder.Start(), "");
    std::this_thread::sleep_for(1200ms);
    // 50 ms doubling to 400 ms, each 50-100 % of its nominal value: 25+50+100+200+200+200... ms
    // at the least, 50+100+200+400+400 at the most.
    const uint64_t attempts = forwarder.Stats().attempts;
    EXPECT_GE(attempts, 4u);
    EXPECT_LE(attempts, 9u);
    ASSERT_EQ(report.Lines().size(), 1u) << report.Joined();
    EXPECT_NE(report.Lines()[0].find("cvnhost: broker " + broker.Url() +
                                     ": cannot connect to 127.0.0.1:" + std::to_string(broker.Port()) +
                                     ": Connection refused; messages stay in the spool"),
              std::string::npos)
        << report.Joined();
    EXPECT_TRUE(fs::exists(spool.File("000001_T.xml")));

    ASSERT_EQ(broker.Start(), "");
    ASSERT_TRUE(Eventually([&] { return forwarder.Stats().acknowledged == 1; }, 3s)) << report.Joined();
    EXPECT_FALSE(fs::exists(spool.File("000001_T.xml")));
    ASSERT_EQ(report.Lines().size(), 2u) << report.Joined();
    EXPECT_NE(report.Lines()[1].find("connected (MQTT 5); forwarding the spool"), std::string::npos);

    broker.Stop();
    ASSERT_TRUE(Eventually([&] { return report.Lines().size() >= 3; }, 3s));
    EXPECT_NE(report.Lines()[2].find("connection lost"), std::string::npos) << report.Joined();
    forwarder.Stop();
}

// A listener that takes the connection and then closes it: lost at every try. (MQTT 5
// only: on auto, a CONNECT closed without an answer is tried again in 3.1.1 at once.)
TEST_F(ForwarderTest, AConnectionClosedAtOnceIsRetriedAfterGrowingDelays) {
    RawListener listener(/*closeAtOnce=*/true);
    auto settings = TestSettings("mqtt://127.0.0.1:" + std::to_string(listener.Port()));
    settings.protocol = ProtocolChoice::kV5;
    Forwarder forwarder(Options(settings));
    ASSERT_EQ(forwarder.Start(), "");
    std::this_thread::sleep_for(1300ms);
    forwarder.Stop();
    const auto accepts = listener.Accepts();
    ASSERT_GE(accepts.size(), 4u);
    EXPECT_LE(accepts.size(), 10u);
    // The first gap is 25-50 ms, the third and later ones 100-400 ms: at least twice as long.
    const auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(accepts[i] - accepts[i - 1]);
    };
    EXPECT_LT(gap(1), 200ms);
    EXPECT_GE(gap(accepts.size() - 1), 2 * gap(1));
    EXPECT_EQ(report.Lines().size(), 1u) << report.Joined();
}

// A 3.1.1 broker answers an MQTT 5 CONNECT with "unacceptable protocol version":
// the forwarder speaks 3.1.1 from then on, at once.
TEST_F(ForwarderTest, ABrokerWithoutMqtt5GetsMqtt311) {
    RawListener listener(false, std::string("\x20\x02\x00\x01", 4));
    Forwarder forwarder(Options(TestSettings("mqtt://127.0.0.1:" + std::to_string(listener.Port()))));
    ASSERT_EQ(forwarder.Start(), "");
    ASSERT_TRUE(Eventually([&] { return listener.Bytes().find(std::string("MQTT\x04", 5)) != std::string::npos; }, 3s))
        << report.Joined();
    forwarder.Stop();
    const std::string bytes = listener.Bytes();
    EXPECT_LT(bytes.find(std::string("MQTT\x05", 5)), bytes.find(std::string("MQTT\x04", 5)));
    ASSERT_FALSE(report.Lines().empty());
    EXPECT_NE(report.Lines()[0].find("does not speak MQTT 5: using MQTT 3.1.1"), std::string::npos) << report.Joined();
}

// A broker that speaks 3.1.1 only and closes an MQTT 5 CONNECT without a word: the
// forwarder says so once, tries 3.1.1 at once and publishes in the 3.1.1 topic form.
TEST_F(ForwarderTest, AnMqtt5ConnectClosedWithoutAnAnswerIsTriedAgainIn311) {
    const std::string v5 = std::string("MQTT\x05", 5);
    const std::string v311 = std::string("MQTT\x04", 5);
    RawListener listener(false, {}, [&](const std::string& first, bool& closeIt) {
        closeIt = first.find(v5) != std::string::npos;
        return closeIt ? std::string() : std::string("\x20\x02\x00\x00", 4);  // CONNACK, accepted
    });
    File("000001_T.xml", "one");
    Forwarder forwarder(Options(TestSettings("mqtt://127.0.0.1:" + std::to_string(listener.Port()))));
    ASSERT_EQ(forwarder.Start(), "");
    const std::string topic = "cvn/term-" + std::to_string(getpid()) + "/T/1";
    ASSERT_TRUE(Eventually([&] { return listener.Bytes().find(topic) != std::string::npos; }, 3s))
        << report.Joined() << listener.Bytes().size();
    EXPECT_TRUE(forwarder.Stats().connected);
    forwarder.Stop();
    const std::string bytes = listener.Bytes();
    EXPECT_LT(bytes.find(v5), bytes.find(v311));
    const auto lines = report.Lines();
    ASSERT_EQ(lines.size(), 2u) << report.Joined();
    EXPECT_NE(lines[0].find("the broker closed the MQTT 5 connection without an answer: trying MQTT 3.1.1"),
              std::string::npos)
        << report.Joined();
    EXPECT_NE(lines[1].find("connected (MQTT 3.1.1); forwarding the spool"), std::string::npos) << report.Joined();
}

// Closed in 3.1.1 too: the close was not about the version. MQTT 5 again after the
// delay, the fallback at once after each, and the line said once.
TEST_F(ForwarderTest, ABrokerClosingEveryConnectHearsMqtt5AgainAfterEachDelay) {
    RawListener listener(false, {}, [](const std::string&, bool& closeIt) {
        closeIt = true;
        return std::string();
    });
    Forwarder forwarder(Options(TestSettings("mqtt://127.0.0.1:" + std::to_string(listener.Port()))));
    ASSERT_EQ(forwarder.Start(), "");
    const std::string v5 = std::string("MQTT\x05", 5);
    const std::string v311 = std::string("MQTT\x04", 5);
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return count(listener.Bytes(), v5) >= 3; }, 3s)) << report.Joined();
    forwarder.Stop();
    const std::string bytes = listener.Bytes();
    EXPECT_GE(count(bytes, v311), 2u);
    EXPECT_LE(count(bytes, v311), count(bytes, v5));
    EXPECT_EQ(count(report.Joined(), "without an answer: trying MQTT 3.1.1"), 1u) << report.Joined();
}

// A spool of 4 KB messages against a broker on the loopback: the window keeps the
// connection busy, so the rate is far above one message per round trip.
TEST_F(ForwarderTest, ABacklogOf4KbMessagesLeavesQuickly) {
    const int count = std::getenv("CVN_FORWARD_RATE_COUNT") ? std::atoi(std::getenv("CVN_FORWARD_RATE_COUNT")) : 5000;
    const std::string payload(4096, 'x');
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d_T.xml", i);
        File(name, payload);
    }
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    Forwarder forwarder(Options(TestSettings(broker.Url())));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(forwarder.Start(), "");
    ASSERT_TRUE(Eventually([&] { return forwarder.Stats().acknowledged == static_cast<uint64_t>(count); }, 30s))
        << forwarder.Stats().acknowledged;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(subscriber.WaitForDistinct(static_cast<size_t>(count), 10s));
    forwarder.Stop();
    std::printf("forwarded %d messages of 4 KB in %.3f s: %.0f messages/s, %.1f MB/s\n", count, seconds,
                count / seconds, count * 4096.0 / seconds / 1e6);
    EXPECT_TRUE(SpoolMessages(spool.path()).empty());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(seconds, 30.0);  // a sanitizer slows every step; the figure is the plain build's
#else
    EXPECT_LT(seconds, 10.0);  // at least 500 messages a second
#endif
}

TEST_F(ForwarderTest, WithoutATerminalIdentifierNothingStarts) {
    auto options = Options(TestSettings("mqtt://127.0.0.1:1"));
    options.terminal.clear();
    Forwarder forwarder(options);
    EXPECT_NE(forwarder.Start().find("no terminal identifier"), std::string::npos);
}

}  // namespace
