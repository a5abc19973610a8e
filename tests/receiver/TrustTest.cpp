// cvnhost-receive trusts nothing a message says: each refusal (a <Reporter> that is
// not the topic's terminal, an unknown type, a body that is not a well-formed
// report, one larger than --max-size) is kept in the anomalies with its reason and
// told in one line, and its memory stays bounded whatever arrives. Instances: two
// of one terminal are both stored, the numbers of each are followed for gaps, and
// two reporting at the same time are told. A broker without MQTT 5 is told plainly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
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
using mqtttest::ReceiverArgs;
using mqtttest::TestPublisher;

constexpr const char* kA = "0123456789abcdef0123456789abcdef";
constexpr const char* kB = "fedcba9876543210fedcba9876543210";
// The sanitizers' shadow memory and quarantine are not the receiver's own: there
// the bound only catches a payload held many times over.
#if defined(__SANITIZE_THREAD__)
constexpr long kRssBoundKb = 4096 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKb = 640 * 1024;
#else
constexpr long kRssBoundKb = 64 * 1024;
#endif

std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A report of `terminal` as UTF-16LE with `inner` (ASCII, or \uXXXX written as the two bytes) in its type element.
std::string Report(const std::string& terminal, const std::string& inner, const std::string& prolog = "") {
    return Utf16Le(prolog + "<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>" + terminal +
                   "</Reporter>") +
           inner + Utf16Le("</ArpType></AssetsReport></CorvaneTelkin>");
}

std::string Topic(const std::string& terminal, const std::string& type = mqtttest::kArpType) {
    return "cvn/" + terminal + "/" + type;
}

TEST(ReceiveTrust, EachRefusalIsKeptWithItsReasonAndTold) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    const std::string laughs =
        "<!DOCTYPE CorvaneTelkin [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>";
    struct Case {
        const char* name;
        std::string terminal;  // of the topic
        std::string type;
        std::string payload;
        std::string problem;  // the anomaly's reason (a prefix of it)
    };
    const std::vector<Case> cases = {
        {"a spoofed reporter", "victim", mqtttest::kArpType,
         Report("attacker", Utf16Le("<Items><Item Name=\"openssh-server\" Version=\"9.9-backdoored\"/></Items>")),
         "the report's <Reporter> \"attacker\" is not the topic's terminal \"victim\""},
        {"an unknown type", "T", "\xE1\x9A\xA0'\";--", Report("T", Utf16Le("<Items/>")),
         "unknown message type \"\xE1\x9A\xA0'\";--\""},
        {"U+0001", "T", mqtttest::kArpType, Report("T", Utf16Le("<N>a") + std::string("\x01\x00", 2) + Utf16Le("</N>")),
         "not well-formed XML: not well-formed (invalid token) at line 1, column "},
        {"a duplicate attribute", "T", mqtttest::kArpType, Report("T", Utf16Le("<I a=\"1\" a=\"2\"/>")),
         "not well-formed XML: duplicate attribute"},
        {"an undefined entity", "T", mqtttest::kArpType, Report("T", Utf16Le("<N>&nbsp;</N>")),
         "not well-formed XML: undefined entity"},
        {"U+FFFE", "T", mqtttest::kArpType, Report("T", Utf16Le("<N>") + std::string("\xFE\xFF", 2) + Utf16Le("</N>")),
         "U+FFFE at UTF-16 unit "},
        {"< in an attribute value", "T", mqtttest::kArpType, Report("T", Utf16Le("<I a=\"1<2\"/>")),
         "not well-formed XML: not well-formed (invalid token)"},
        {"a DOCTYPE of nested entities", "T", mqtttest::kArpType, Report("T", Utf16Le("<N>&d;</N>"), laughs),
         "a document type declaration (<!DOCTYPE>) is not allowed"},
        {"over --max-size, under the packet bound", "T", mqtttest::kArpType,
         Report("T", Utf16Le("<N>" + std::string(35000, 'x') + "</N>")), "larger than --max-size 65536: "},
    };
    Process receiver(ReceiverArgs(broker.Url(), db, {"--count", "1", "--for", "60", "--max-size", "65536"}));
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
    {
        TestPublisher pub(broker.Port());
        uint64_t seq = 0;
        for (const Case& c : cases) pub.Publish(Topic(c.terminal, c.type), c.payload, std::to_string(++seq), kA);
        // Far past the packet bound the receiver asked for: the broker does not send it.
        pub.Publish(Topic("T"), Report("T", Utf16Le("<N>" + std::string(25 << 20, 'x') + "</N>")),
                    std::to_string(++seq), kA);
        pub.PublishReport("T", ++seq, "<Items/>", kA);  // ends the run
        ASSERT_TRUE(pub.WaitAcked(60));
    }
    const ProcessResult r = receiver.Wait(60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> rows =
        fakes::Rows(db, "SELECT sequence, terminal, instance, problem, length(payload) FROM anomalies ORDER BY rowid");
    ASSERT_EQ(rows.size(), cases.size()) << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string prefix = std::to_string(i + 1) + "|" + cases[i].terminal + "|" + kA + "|" + cases[i].problem;
        EXPECT_EQ(rows[i].rfind(prefix, 0), 0u) << rows[i];
        // One line each: what was refused and why.
        EXPECT_NE(r.err.find("cvnhost-receive: refused " + Topic(cases[i].terminal, cases[i].type) + " #" +
                             std::to_string(i + 1) + ": " + cases[i].problem),
                  std::string::npos)
            << r.err;
    }
    EXPECT_NE(
        rows.back().find("65536: " + std::to_string(cases.back().payload.size()) + " bytes (the first 4096 kept)|4096"),
        std::string::npos)
        << rows.back();
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports"), 1);
    // The 25 MB message never reached the receiver: its number is a gap.
    const std::string big = std::to_string(cases.size() + 1);
    EXPECT_NE(r.err.find("terminal T instance " + std::string(kA) + ": 1-" + big + " missing"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 new reports (0 duplicates, 9 anomalies of which 9 refused, 1 gaps opened, 0 closed)"),
              std::string::npos)
        << r.err;
}

// Many bodies of 10 MB and one of 50 MB: what is stored is stored, what is too large
// is not even sent, and the peak resident memory stays under 64 MB.
TEST(ReceiveTrust, MemoryStaysBoundedWhateverArrives) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    const int large = 8;
    Process receiver(ReceiverArgs(broker.Url(), db, {"--count", std::to_string(large + 1), "--for", "120"}));
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
    long peak = 0;
    {
        TestPublisher pub(broker.Port());
        uint64_t seq = 0;
        pub.Publish(Topic("T"), Report("T", Utf16Le("<N>" + std::string(25 << 20, 'x') + "</N>")),
                    std::to_string(++seq), kA);
        for (int i = 0; i < large; ++i) {
            pub.PublishReport("T", ++seq, "<N>" + std::string(5 << 20, static_cast<char>('a' + i)) + "</N>", kA);
            peak = std::max(peak, mqtttest::PeakRssKb(db));
        }
        pub.PublishReport("T", ++seq, "<Items/>", kA);
        ASSERT_TRUE(pub.WaitAcked(120));
    }
    ASSERT_TRUE(receiver.PollUntil(
        [&] {
            peak = std::max(peak, mqtttest::PeakRssKb(db));
            return CountRows(db, "SELECT count(*) FROM reports") >= large + 1;
        },
        120, 50))
        << receiver.Err();
    peak = std::max(peak, mqtttest::PeakRssKb(db));
    const ProcessResult r = receiver.Wait(60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::printf("peak resident memory of cvnhost-receive: %ld kB\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kRssBoundKb);
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports WHERE length(text) > 5000000"), large);
    EXPECT_NE(r.err.find("terminal T instance " + std::string(kA) + ": 1 missing"), std::string::npos) << r.err;
}

// A broker that ignores the maximum packet size: the 50 MB message still arrives,
// is refused, acknowledged, and memory stays bounded - by the packet: libmosquitto
// holds it whole, and its message a copy, before the receiver sees it.
class FakeBroker {
public:
    // `connack`: the bytes answering the CONNECT; `publish`: sent after the SUBACK, if any.
    FakeBroker(std::string connack, std::string publish = {})
        : connack_(std::move(connack)), publish_(std::move(publish)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = MosquittoBroker::Loopback(0);
        socklen_t length = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeBroker() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    bool Acknowledged() const { return acknowledged_; }

private:
    void Run() {
        int client = -1;
        std::string in;
        bool subscribed = false;
        while (!stop_) {
            pollfd p{client < 0 ? fd_ : client, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (client < 0) {
                client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                in.clear();
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) {
                close(client);
                client = -1;
                continue;
            }
            const bool first = in.empty();
            in.append(buffer, static_cast<size_t>(n));
            if (first) Send(client, connack_);
            // SUBSCRIBE (0x82, short): SUBACK granting QoS 1 to its packet id, then the message.
            const size_t sub = in.find('\x82');
            if (!subscribed && sub != std::string::npos && in.size() >= sub + 4) {
                subscribed = true;
                Send(client, std::string("\x90\x04", 2) + in.substr(sub + 2, 2) + std::string("\x00\x01", 2));
                Send(client, publish_);
            }
            if (subscribed && in.find(std::string("\x40\x02\x00\x07", 4)) != std::string::npos) acknowledged_ = true;
        }
        if (client >= 0) close(client);
    }
    static void Send(int fd, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    std::string connack_, publish_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> acknowledged_{false};
    std::thread thread_;
};

std::string VarInt(size_t n) {
    std::string out;
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n > 0) b |= 128;
        out.push_back(static_cast<char>(b));
    } while (n > 0);
    return out;
}

// An MQTT 5 PUBLISH at QoS 1, packet id 7, with the "seq" and "instance" user properties.
std::string Publish5(const std::string& topic, const std::string& seq, const std::string& instance,
                     const std::string& payload) {
    const auto str = [](const std::string& s) {
        return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
    };
    const std::string props = "\x26" + str("seq") + str(seq) + "\x26" + str("instance") + str(instance);
    const std::string body = str(topic) + std::string("\x00\x07", 2) + VarInt(props.size()) + props + payload;
    return "\x32" + VarInt(body.size()) + body;
}

TEST(ReceiveTrust, AMessageOverTheBoundThatStillArrivesIsRefused) {
    const std::string payload = Report("T", Utf16Le("<N>" + std::string(25 << 20, 'x') + "</N>"));
    FakeBroker broker(std::string("\x20\x03\x00\x00\x00", 5), Publish5(Topic("T"), "1", kA, payload));
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    Process receiver(ReceiverArgs(broker.Url(), db, {"--for", "60"}));
    long peak = 0;
    ASSERT_TRUE(receiver.PollUntil(
        [&] {
            peak = std::max(peak, mqtttest::PeakRssKb(db));
            return broker.Acknowledged();
        },
        60, 20))
        << receiver.Err();
    peak = std::max(peak, mqtttest::PeakRssKb(db));
    receiver.Signal(SIGTERM);
    const ProcessResult r = receiver.Wait(20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::printf("peak resident memory of cvnhost-receive with a 50 MB packet: %ld kB\n", peak);
    EXPECT_LT(peak, kRssBoundKb + 2 * static_cast<long>(payload.size() / 1024));
    EXPECT_EQ(fakes::Rows(db, "SELECT problem, length(payload) FROM anomalies"),
              (std::vector<std::string>{"larger than --max-size 16777216: " + std::to_string(payload.size()) +
                                        " bytes (the first 4096 kept)|4096"}));
    EXPECT_NE(r.err.find("refused " + Topic("T") + " #1: larger than --max-size"), std::string::npos) << r.err;
}

// A broker of MQTT 3.1.1 only answers the MQTT 5 CONNECT with "unacceptable
// protocol version": one clear line, status 1, no retrying for ever.
TEST(ReceiveTrust, ABrokerWithoutMqtt5IsToldPlainly) {
    FakeBroker broker(std::string("\x20\x02\x00\x01", 4));
    fakes::TempDir dir;
    const ProcessResult r =
        clienttest::RunProcess(ReceiverArgs(broker.Url(), dir.File("r.db"), {"--for", "20"}), {}, {}, 30);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_LT(r.seconds, 10);
    EXPECT_NE(r.err.find("does not speak MQTT 5, which the receiver needs (its session, and the \"seq\" and "
                         "\"instance\" properties of the reports)"),
              std::string::npos)
        << r.err;
}

// Two instances of one terminal (a clone, two homes): both stored, none an anomaly,
// --list shows both; sent at the same time they are told once; late reports close a gap.
TEST(ReceiveTrust, TwoInstancesOfOneTerminalAndTheirGaps) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    Process receiver(ReceiverArgs(broker.Url(), db, {"--count", "8", "--for", "60"}));
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
    {
        TestPublisher pub(broker.Port());
        pub.PublishReport("T", 1, "<a1/>", kA);
        pub.PublishReport("T", 1, "<b1/>", kB);
        pub.PublishReport("T", 2, "<a2/>", kA);
        pub.PublishReport("T", 2, "<b2/>", kB);
        pub.PublishReport("T", 5, "<a5/>", kA);  // 3-4 missing
        ASSERT_TRUE(pub.WaitAcked());
        ASSERT_TRUE(receiver.PollUntil([&] { return receiver.Err().find("3-4 missing") != std::string::npos; }, 20))
            << receiver.Err();
        pub.PublishReport("T", 4, "<a4/>", kA);
        pub.PublishReport("T", 3, "<a3/>", kA);  // late: the gap closes
        pub.PublishReport("T", 3, "<b3/>", kB);
        ASSERT_TRUE(pub.WaitAcked());
    }
    const ProcessResult r = receiver.Wait(60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM anomalies"), 0);
    EXPECT_EQ(CountRows(db, "SELECT count(DISTINCT instance) FROM reports WHERE terminal = 'T'"), 2);
    const std::string same = "cvnhost-receive: terminal T: instances " + std::string(kA) + " and " + kB +
                             " report at the same time: a cloned machine-id?\n";
    ASSERT_NE(r.err.find(same), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(same, r.err.find(same) + 1), std::string::npos) << r.err;  // once
    EXPECT_NE(r.err.find("terminal T instance " + std::string(kA) + ": 3-4 received late: the gap is closed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fakes::Rows(db, "SELECT first, last, missing, closed IS NOT NULL FROM gaps"),
              (std::vector<std::string>{"3|4|0|1"}));
    const ProcessResult list = clienttest::RunProcess({mqtttest::ReceiverPath(), "--db", db, "--list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find(" instance=" + std::string(kA) + " "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" instance=" + std::string(kB) + " "), std::string::npos) << list.out;
    EXPECT_NE(
        list.err.find("8 reports from 1 terminals, 2 instances (0 duplicates received, 0 anomalies, 0 gaps open)"),
        std::string::npos)
        << list.err;
}

}  // namespace
