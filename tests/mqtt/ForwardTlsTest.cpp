// TLS and logins: a verified broker gets the messages; a wrong password, a CA that
// did not sign the broker, a missing client certificate each give one clear line,
// the files stay, and nothing goes over the wire in the clear.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "mqtt/Forwarder.h"
#include "tests/fakes/TempDir.h"
#include "tests/mqtt/ForwardSupport.h"

namespace {

using namespace mqtttest;
using cvnclient::mqtt::Forwarder;
using cvnclient::mqtt::ForwarderOptions;

// Runs a Forwarder over a spool of three files against a broker or a bare listener that a test
// sets up, and checks what arrives, what stays in the spool and what is reported. The spool is
// shared by the cases looped over inside one test, so a case that empties it must fill it again.
// Broker and forwarder are made anew for a case, and the broker or listener comes first because
// its URL goes into the settings. Stop comes before the final checks of report lines and captured
// bytes, so that the forwarder adds no more to them.
class ForwardTls : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a socket that the peer has closed raises SIGPIPE, which by default ends the
        // process; ignored, the write fails with EPIPE instead and the test goes on.
        signal(SIGPIPE, SIG_IGN);
        for (int i = 1; i <= 3; ++i) {
            // Gives 000001_T.xml to 000003_T.xml. The stream is a temporary, so the file is
            // flushed and closed at the end of the statement.
            std::ofstream(spool.File("00000" + std::to_string(i) + "_T.xml"), std::ios::binary) << "message " << i;
        }
    }
    // Reports go to the fixture's own lines unless the caller replaces options.report, as the
    // tests that count lines do.
    ForwarderOptions Options(const cvnclient::mqtt::BrokerSettings& broker) {
        return SpoolForwarderOptions(broker, spool.path(), "tls", report);
    }
    // Writes the same path on each call, so a later password replaces the earlier one. The file
    // ends in a newline, which must not count as part of the password for the login case to
    // succeed.
    std::string PasswordFile(const std::string& password) {
        const std::string path = secrets.File("password");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << password << "\n";
        chmod(path.c_str(), 0600);
        return path;
    }

    // Secrets have a directory of their own, so the password file is never among the spool's files
    // that the tests count.
    fakes::TempDir spool, secrets;
    ReportLines report;
};

struct GoodCase {
    const char* name;
    bool clientCertificate;
    bool login;
};

TEST_F(ForwardTls, AVerifiedBrokerGetsTheMessages) {
    for (const GoodCase c : {GoodCase{"ServerCertificate", false, false}, GoodCase{"ClientCertificate", true, false},
                             GoodCase{"ServerCertificateAndPassword", false, true}}) {
        SCOPED_TRACE(c.name);
        MosquittoBroker::Options bo;
        bo.tls = true;
        bo.requireClientCertificate = c.clientCertificate;
        // The subscriber logs in as a second user, apart from the forwarder's "alice".
        if (c.login) bo.users = {{"alice", "s3cret"}, {"reader", "r"}};
        MosquittoBroker broker(bo);
        ASSERT_EQ(broker.Start(), "");
        TestSubscriber::Login login{broker.CaFile(), c.clientCertificate ? broker.ClientCertFile() : "",
                                    c.clientCertificate ? broker.ClientKeyFile() : "", c.login ? "reader" : "",
                                    c.login ? "r" : ""};
        TestSubscriber subscriber(broker, login);
        auto settings = TestSettings(broker.Url());
        settings.caFile = broker.CaFile();
        if (c.clientCertificate) {
            settings.certFile = broker.ClientCertFile();
            settings.keyFile = broker.ClientKeyFile();
        }
        if (c.login) {
            settings.user = "alice";
            settings.passwordFile = PasswordFile("s3cret");
        }
        // Lines are collected per case; in the fixture's report they would add up and the count of
        // one below would fail from the second case on.
        ReportLines lines;
        auto options = Options(settings);
        options.report = lines.Sink();
        Forwarder forwarder(options);
        ASSERT_EQ(forwarder.Start(), "");
        ASSERT_TRUE(subscriber.WaitForDistinct(3, 5s)) << lines.Joined() << broker.Log();
        // The subscriber can have a message before the forwarder has removed its file, so the
        // empty spool is waited for and not checked at once.
        EXPECT_TRUE(Eventually([&] { return SpoolMessages(spool.path()).empty(); }, 3s));
        const auto messages = subscriber.Messages();
        EXPECT_EQ(messages[0].payload, "message 1");
        forwarder.Stop();
        EXPECT_EQ(lines.Lines().size(), 1u) << lines.Joined();
        for (int i = 1; i <= 3; ++i) {  // for the next case
            std::ofstream(spool.File("00000" + std::to_string(i) + "_T.xml"), std::ios::binary) << "message " << i;
        }
    }
}

struct RefusalCase {
    const char* name;
    bool tls;
    bool requireClientCertificate;
    bool useUsers;
    const char* ca;        // "broker", "other", "" (the system's)
    const char* password;  // null: no login
    bool mqttsToPlain;     // an mqtts:// URL to a plain listener
    const char* expected;  // a part of the one report line
};

TEST_F(ForwardTls, RefusalsGiveOneClearLineAndTheFilesStay) {
    const RefusalCase cases[] = {
        {"WrongPassword", false, false, true, "", "wrong", false,
         "refused the connection: Not authorized (reason 135): check"},
        {"NoPassword", false, false, true, "", nullptr, false,
         "refused the connection: Not authorized (reason 135): check"},
        {"UnknownCa", true, false, false, "other", nullptr, false, "TLS: the broker's certificate is not trusted"},
        {"SystemCasOnly", true, false, false, "", nullptr, false, "TLS: the broker's certificate is not trusted"},
        // The broker's alert may be lost with the connection: "TLS failure" then.
        {"NoClientCertificate", true, true, false, "broker", nullptr, false, "TLS"},
        {"TlsToAPlainListener", false, false, false, "broker", nullptr, true, "TLS failure"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        MosquittoBroker::Options bo;
        bo.tls = c.tls;
        bo.requireClientCertificate = c.requireClientCertificate;
        if (c.useUsers) bo.users = {{"alice", "s3cret"}};
        MosquittoBroker broker(bo);
        std::optional<MosquittoBroker> certificates;  // a CA for the plain listener's case
        // This second broker is never started; it only supplies a CA file, since the broker under
        // test runs without TLS here.
        if (c.mqttsToPlain) certificates.emplace(MosquittoBroker::Options{true, false, {}});
        ASSERT_EQ(broker.Start(), "");
        std::string url = broker.Url();
        if (c.mqttsToPlain) url.replace(0, 4, "mqtts");
        auto settings = TestSettings(url);
        const std::string ca = std::string(c.ca) == "broker"  ? (bo.tls ? broker.CaFile() : certificates->CaFile())
                               : std::string(c.ca) == "other" ? broker.OtherCaFile()
                                                              : "";
        settings.caFile = ca;
        if (c.useUsers) {
            settings.user = "alice";
            // With a null password the user name is still set, so NoPassword sends a name alone.
            if (c.password != nullptr) settings.passwordFile = PasswordFile(c.password);
        }
        ReportLines lines;
        auto options = Options(settings);
        options.report = lines.Sink();
        Forwarder forwarder(options);
        ASSERT_EQ(forwarder.Start(), "");
        // Waiting for at least four attempts gives the single-line check below its meaning: a
        // report per attempt would leave four lines or more.
        ASSERT_TRUE(Eventually([&] { return forwarder.Stats().attempts >= 4; }, 5s)) << lines.Joined();
        forwarder.Stop();
        EXPECT_EQ(forwarder.Stats().acknowledged, 0u);
        EXPECT_EQ(SpoolMessages(spool.path()).size(), 3u);
        ASSERT_EQ(lines.Lines().size(), 1u) << lines.Joined();
        EXPECT_NE(lines.Lines()[0].find(c.expected), std::string::npos) << lines.Joined();
        EXPECT_NE(lines.Lines()[0].find("messages stay in the spool"), std::string::npos) << lines.Joined();
        // The search covers the whole text, so in the WrongPassword case the report may not
        // contain the word "wrong" at all.
        if (c.password != nullptr) {
            EXPECT_EQ(lines.Joined().find(c.password), std::string::npos);
        }
        // No MQTT session was opened: the broker never took a CONNECT of this client.
        EXPECT_EQ(broker.Log().find("New client connected from 127.0.0.1"), std::string::npos) << broker.Log();
    }
}

// What reaches the port: a TLS handshake for mqtts://, never the CONNECT with the
// user name and password; the plain case shows that the capture would see them.
TEST_F(ForwardTls, NothingGoesOverTheWireInTheClear) {
    struct Case {
        const char* scheme;
        // Also the expected answer: the name and password must be found in the capture exactly
        // when this is true.
        bool plain;
    };
    for (const Case c : {Case{"mqtts", false}, Case{"mqtt", true}}) {
        SCOPED_TRACE(c.scheme);
        RawListener listener;
        auto settings = TestSettings(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.Port()));
        settings.user = "alice-the-user";
        settings.passwordFile = PasswordFile("pa55-word-in-file");
        Forwarder forwarder(Options(settings));
        ASSERT_EQ(forwarder.Start(), "");
        // The bytes must be there first, because a search for the password in an empty capture
        // would find nothing and pass.
        ASSERT_TRUE(Eventually([&] { return listener.Bytes().size() >= 40; }, 3s))
            << listener.Bytes().size() << " bytes, " << listener.Accepts().size() << " connections\n"
            << report.Joined();
        forwarder.Stop();
        const std::string bytes = listener.Bytes();
        EXPECT_EQ(bytes.find("pa55-word-in-file") != std::string::npos, c.plain);
        EXPECT_EQ(bytes.find("alice-the-user") != std::string::npos, c.plain);
        if (c.plain) {
            // The packet type, 1, is in the upper four bits and the flags, all zero, in the lower
            // four.
            EXPECT_EQ(bytes[0], '\x10');  // CONNECT
        } else {
            // 0x16 is the record type and 0x03 the major version, which is the same for TLS 1.0 to
            // 1.3; the minor byte is left unchecked.
            EXPECT_EQ(bytes.substr(0, 2), std::string("\x16\x03"));  // a TLS handshake record
        }
    }
}

}  // namespace
