// The queue library with a broker configured, against a real mosquitto: the spool
// is an outbox. Order, exact bytes, removal on acknowledgement, a broker that goes
// away and comes back, a bounded UnInit, and sequence numbers that never go back,
// also across restarts and kill -9 of the pushing process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/HostControl.h"
#include "common/Text.h"
#include "contract/abi.h"
#include "mqtt/BrokerConfig.h"
#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TempDir.h"
#include "tests/mqtt/ForwardSupport.h"

namespace {

using namespace mqtttest;
using cvnclient::mqtt::ProtocolChoice;

std::string ReadFile(const std::string& path) { return MosquittoBroker::ReadFile(path); }

// The forwarder thread of the queue library, while it runs.
int ForwarderThreads() {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (ReadFile(task.path().string() + "/comm") == "cvnmq-forward\n") ++n;
    }
    return n;
}

class SpoolForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        home_.emplace("CVN_HOST_HOME", home.path().c_str());
        terminal = cvnclient::mqtt::TopicLevel(cvnclient::Utf16ToUtf8(cvnclient::U16View(KM3316_GetTerminalId())));
        ASSERT_FALSE(terminal.empty());
    }
    void TearDown() override {
        UnInit();
        cvnclient::SetBrokerSettings(cvnclient::mqtt::BrokerSettings{});
    }
    std::string Spool() const { return home.File("mq"); }

    fakes::TempDir home;
    std::optional<fakes::ScopedEnv> home_;
    std::string terminal;
};

struct OrderCase {
    const char* name;
    ProtocolChoice protocol;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SpoolForwardingOrder : public SpoolForwarding, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SpoolForwardingOrder, FilesLeaveInSequenceOrderWithTheirExactBytesAndGoOnAcknowledgement) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    auto settings = TestSettings(broker.Url());
    settings.protocol = GetParam().protocol;
    cvnclient::SetBrokerSettings(settings);
    ASSERT_EQ(Init(), 0);

    const char16_t* types[] = {u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP", u"T-B", u"x/y+z"};
    const char* topicTypes[] = {"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP", "T-B", "x_y_z"};
    constexpr int kCount = 300;
    std::vector<std::string> payloads;
    for (int i = 0; i < kCount; ++i) {
        std::u16string text = u"<Report n=\"" + cvnclient::Utf8ToUtf16(std::to_string(i)) + u"\">中文 &amp;</Report>";
        std::string bytes = Utf16Le(text);
        if (i % 7 == 0) bytes.pop_back();  // an odd length is forwarded as given
        ASSERT_EQ(MQPushMessage(types[i % 3], text.c_str(), static_cast<uint32_t>(bytes.size())), 0);
        payloads.push_back(bytes);
    }
    ASSERT_TRUE(subscriber.WaitForDistinct(kCount, 10s)) << subscriber.Messages().size();
    const auto messages = subscriber.Messages();
    EXPECT_EQ(TestSubscriber::Distinct(messages).size(), static_cast<size_t>(kCount));
    // Every message names the spool's instance, in the topic (3.1.1) or a property (5).
    const std::string instance = ReadFile(Spool() + "/.instance").substr(0, 32);
    ASSERT_TRUE(cvnclient::mqtt::IsInstance(instance));
    uint64_t expectedSeq = 1;
    for (const Received& r : messages) {
        ASSERT_TRUE(r.key) << r.topic;
        if (r.key->seq < expectedSeq) continue;  // a re-send
        ASSERT_EQ(r.key->seq, expectedSeq) << "out of order";
        const int i = static_cast<int>(expectedSeq - 1);
        EXPECT_EQ(r.key->terminal, terminal);
        EXPECT_EQ(r.key->type, topicTypes[i % 3]);
        EXPECT_EQ(r.key->instance, instance);
        EXPECT_EQ(r.payload, payloads[static_cast<size_t>(i)]) << r.topic;
        if (GetParam().protocol == ProtocolChoice::kV311) {
            EXPECT_EQ(r.topic,
                      "cvn/" + terminal + "/" + topicTypes[i % 3] + "/" + std::to_string(expectedSeq) + "/" + instance);
            EXPECT_FALSE(r.seq);
            EXPECT_FALSE(r.instance);
            EXPECT_FALSE(r.contentType);
        } else {
            EXPECT_EQ(r.topic, "cvn/" + terminal + "/" + topicTypes[i % 3]);
            EXPECT_EQ(r.seq, std::to_string(expectedSeq));
            EXPECT_EQ(r.instance, instance);
            EXPECT_EQ(r.contentType, "application/xml; charset=utf-16le");
        }
        ++expectedSeq;
    }
    EXPECT_TRUE(Eventually([&] { return SpoolMessages(Spool()).empty(); }, 3s)) << SpoolMessages(Spool()).size();
    EXPECT_EQ(UnInit(), 0);
    EXPECT_EQ(ForwarderThreads(), 0);
    // Only the spool's own state is left, the mark exact after a clean end: the next process goes on at 301.
    EXPECT_EQ(ReadFile(Spool() + "/.sequence"), "301\n");
    EXPECT_EQ(ListNames(Spool()), (std::vector<std::string>{".instance", ".ledger", ".sequence"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, SpoolForwardingOrder,
                         ::testing::Values(OrderCase{"Mqtt5", ProtocolChoice::kAuto},
                                           OrderCase{"Mqtt311", ProtocolChoice::kV311}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolForwarding, WhatAnEarlierRunLeftGoesFirst) {
    fs::create_directory(Spool());
    for (const char* name : {"000005_OLD.xml", "000009_OLD.xml"}) std::ofstream(Spool() + "/" + name) << name;
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    cvnclient::SetBrokerSettings(TestSettings(broker.Url()));
    ASSERT_EQ(Init(), 0);
    // The old files are sent and removed before anything new is pushed: the new
    // numbers still come after theirs (a spool without a mark, as a run without a
    // broker leaves it, must not hand out 1, 2, 3 again).
    ASSERT_TRUE(subscriber.WaitForDistinct(2, 5s));
    ASSERT_TRUE(Eventually([&] { return SpoolMessages(Spool()).empty(); }, 3s));
    // A kill now would leave the mark above them too.
    EXPECT_GE(std::stoull(ReadFile(Spool() + "/.sequence")), 10u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(MQPushMessage(u"NEW", u"<r/>", 8), 0);
    ASSERT_TRUE(subscriber.WaitForDistinct(5, 5s));
    EXPECT_EQ(TestSubscriber::Distinct(subscriber.Messages()), (std::vector<uint64_t>{5, 9, 10, 11, 12}));
    EXPECT_EQ(subscriber.Messages()[0].payload, "000005_OLD.xml");
}

// The broker goes away twice while messages are pushed: every one arrives, in
// order of first arrival, and the spool ends empty.
TEST_F(SpoolForwarding, ABrokerStoppedAndStartedWhilePushingLosesNothing) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    cvnclient::SetBrokerSettings(TestSettings(broker.Url()));
    ASSERT_EQ(Init(), 0);
    constexpr int kCount = 1200;
    std::atomic<int> pushed{0};
    std::atomic<bool> refused{false};
    std::thread pusher([&] {
        for (int i = 0; i < kCount; ++i) {
            const std::u16string text = u"<r n=\"" + cvnclient::Utf8ToUtf16(std::to_string(i)) + u"\"/>";
            if (MQPushMessage(u"T", text.c_str(), static_cast<uint32_t>(text.size() * 2)) != 0) refused = true;
            pushed = i + 1;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int at : {300, 800}) {
        ASSERT_TRUE(Eventually([&] { return pushed >= at; }, 10s));
        broker.Stop();
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(broker.Start(), "");
    }
    pusher.join();
    EXPECT_FALSE(refused);
    ASSERT_TRUE(subscriber.WaitForDistinct(kCount, 20s)) << TestSubscriber::Distinct(subscriber.Messages()).size();
    const auto order = TestSubscriber::Distinct(subscriber.Messages());
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i + 1) << "first arrivals out of order at " << i;
    EXPECT_TRUE(Eventually([&] { return SpoolMessages(Spool()).empty(); }, 5s)) << SpoolMessages(Spool()).size();
}

struct DownCase {
    const char* name;
    enum { kNothingListens, kSilentListener, kBrokerStopped, kBrokerPaused } kind;
};

// Whatever the broker does, UnInit returns within about a second and the thread is gone.
TEST_F(SpoolForwarding, UnInitReturnsWithinASecondWhileTheBrokerIsDown) {
    const DownCase cases[] = {{"NothingListens", DownCase::kNothingListens},
                              {"SilentListener", DownCase::kSilentListener},
                              {"BrokerStopped", DownCase::kBrokerStopped},
                              {"BrokerPausedWithMessagesInFlight", DownCase::kBrokerPaused}};
    for (const DownCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RawListener> silent;
        std::optional<MosquittoBroker> broker;
        std::string url;
        if (c.kind == DownCase::kSilentListener) {
            silent.emplace();
            url = "mqtt://127.0.0.1:" + std::to_string(silent->Port());
        } else {
            broker.emplace();
            if (c.kind == DownCase::kBrokerStopped || c.kind == DownCase::kBrokerPaused) {
                ASSERT_EQ(broker->Start(), "");
            }
            url = broker->Url();
        }
        auto settings = TestSettings(url);
        settings.retryInitial = 300ms;  // so that the stop comes during a wait, a connect or a drain
        cvnclient::SetBrokerSettings(settings);
        ASSERT_EQ(Init(), 0);
        if (c.kind == DownCase::kBrokerPaused) {
            ASSERT_TRUE(Eventually([] { return ForwarderThreads() == 1; }, 1s));
            std::this_thread::sleep_for(100ms);  // connected
            broker->Pause();
        }
        for (int i = 0; i < 50; ++i) ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
        if (c.kind == DownCase::kBrokerStopped) {
            std::this_thread::sleep_for(100ms);
            broker->Stop();
        }
        std::this_thread::sleep_for(400ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UnInit(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
        EXPECT_EQ(ForwarderThreads(), 0);
        if (c.kind != DownCase::kBrokerStopped) {
            EXPECT_EQ(SpoolMessages(Spool()).size(), 50u);  // none acknowledged
        }
        for (const std::string& name : SpoolMessages(Spool())) fs::remove(Spool() + "/" + name);
    }
}

// The ledger names each number before its file gets its name; a spool directory
// removed under a running process is made again with its instance, numbers going on.
TEST_F(SpoolForwarding, TheLedgerHoldsEveryNumberUsedAlsoInASpoolMadeAgain) {
    cvnclient::SetBrokerSettings(TestSettings("mqtt://127.0.0.1:" + std::to_string(MosquittoBroker::FreePort())));
    ASSERT_EQ(Init(), 0);
    const std::string instance = ReadFile(Spool() + "/.instance");
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    EXPECT_EQ(ReadFile(Spool() + "/.ledger"), "1 - 000001_T.xml\n2 - 000002_T.xml\n");
    fs::remove_all(Spool());
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    EXPECT_EQ(SpoolMessages(Spool()), std::vector<std::string>{"000003_T.xml"});
    EXPECT_EQ(ReadFile(Spool() + "/.instance"), instance);
    EXPECT_EQ(ReadFile(Spool() + "/.ledger"), "3 - 000003_T.xml\n");
    EXPECT_EQ(UnInit(), 0);
    EXPECT_EQ(ReadFile(Spool() + "/.sequence"), "4\n");  // exact after a clean end
}

// ---- the pushing process, restarted and killed ----

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Child StartPusher(const std::vector<std::string>& args, const std::string& errFile) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(SPOOL_PUSHER)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SPOOL_PUSHER, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

int Wait(Child& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunPusher(const std::vector<std::string>& args, const std::string& errFile) {
    Child child = StartPusher(args, errFile);
    return Wait(child);
}

bool ReadLine(int fd, const std::string& expected) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return line == expected;
        line.push_back(c);
    }
    return false;
}

TEST_F(SpoolForwarding, SequenceNumbersNeverGoBackAcrossRestartsAndKills) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    const std::string err = home.File("pusher.err");
    // A clean run sends everything: the spool ends empty, the mark holds the next number.
    ASSERT_EQ(RunPusher({home.path(), broker.Url(), "5", "--exit-when-sent", "10"}, err), 0) << ReadFile(err);
    EXPECT_EQ(ListNames(Spool()), (std::vector<std::string>{".instance", ".ledger", ".sequence"}));
    ASSERT_EQ(RunPusher({home.path(), broker.Url(), "3", "--exit-when-sent", "10"}, err), 0) << ReadFile(err);
    ASSERT_TRUE(subscriber.WaitForDistinct(8, 5s));
    EXPECT_EQ(TestSubscriber::Distinct(subscriber.Messages()), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Killed after its pushes were sent: the empty spool gives no number again.
    Child killed = StartPusher({home.path(), broker.Url(), "4"}, err);
    ASSERT_TRUE(ReadLine(killed.out, "pushed"));
    ASSERT_TRUE(subscriber.WaitForDistinct(12, 5s));
    ASSERT_TRUE(Eventually([&] { return SpoolMessages(Spool()).empty(); }, 5s));
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(Wait(killed), 128 + SIGKILL);
    ASSERT_EQ(RunPusher({home.path(), broker.Url(), "1", "--exit-when-sent", "10"}, err), 0) << ReadFile(err);
    ASSERT_TRUE(subscriber.WaitForDistinct(13, 5s));
    const auto order = TestSubscriber::Distinct(subscriber.Messages());
    EXPECT_GT(order.back(), 12u);
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_GT(order[i], order[i - 1]);
    }
}

// kill -9 while messages are in flight: the broker is paused, so the window is full
// of unacknowledged messages and the rest waits in the spool. The restarted process
// sends what the spool still holds, oldest first; the receiver gets every message,
// the ones the broker took from the killed process twice.
TEST_F(SpoolForwarding, AProcessKilledMidStreamSendsTheRestAfterItsRestart) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    TestSubscriber subscriber(broker);
    const std::string err = home.File("pusher.err");
    constexpr int kCount = 1000;
    Child child =
        StartPusher({home.path(), broker.Url(), std::to_string(kCount), "--pace-us", "100", "--size", "4096"}, err);
    ASSERT_TRUE(subscriber.WaitForDistinct(150, 10s)) << ReadFile(err);
    broker.Pause();
    ASSERT_TRUE(ReadLine(child.out, "pushed"));
    kill(child.pid, SIGKILL);
    EXPECT_EQ(Wait(child), 128 + SIGKILL);
    broker.Resume();
    const auto left = SpoolMessages(Spool());
    ASSERT_FALSE(left.empty());
    uint64_t lastLeft = 0;
    std::string type;
    ASSERT_TRUE(cvnclient::mqtt::ParseSpoolName(left.back(), lastLeft, type));
    EXPECT_EQ(lastLeft, static_cast<uint64_t>(kCount));

    // The restart pushes nothing new: it only forwards the spool.
    ASSERT_EQ(RunPusher({home.path(), broker.Url(), "0", "--exit-when-sent", "20"}, err), 0) << ReadFile(err);
    EXPECT_TRUE(SpoolMessages(Spool()).empty());
    // Every message arrived: 1 to N without a hole, in order of first arrival.
    ASSERT_TRUE(subscriber.WaitForDistinct(kCount, 5s));
    const auto messages = subscriber.Messages();
    const auto order = TestSubscriber::Distinct(messages);
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i + 1) << "hole or disorder at " << i;
    EXPECT_EQ(order.size(), static_cast<size_t>(kCount));
}

}  // namespace
