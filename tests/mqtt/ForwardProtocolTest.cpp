// The wire rule both ends follow (mqtt/Protocol.h), the spool's file names
// and the reconnection delays: pure functions, no broker.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/Forwarder.h"
#include "mqtt/Protocol.h"

namespace {

using namespace std::chrono_literals;
using cvnclient::mqtt::MessageKey;
using cvnclient::mqtt::ParseMessage;
using cvnclient::mqtt::PublishTopic;
using cvnclient::mqtt::Version;

// An MQTT 3.1.1 message has no user properties, so its number has to be the last topic level. MQTT
// 5 leaves it out of the topic, and ParseMessage gets it as a separate argument. Both forms must
// give the same key, or the receiver could not tell a re-send from a new message across versions.
TEST(ForwardProtocol, TopicsOfBothVersionsReadBackToTheSameKey) {
    EXPECT_EQ(PublishTopic("t1", "ARP", 42, Version::k5), "cvn/t1/ARP");
    EXPECT_EQ(PublishTopic("t1", "ARP", 42, Version::k311), "cvn/t1/ARP/42");
    const auto v5 = ParseMessage("cvn/t1/ARP", "42");
    const auto v311 = ParseMessage("cvn/t1/ARP/42", std::nullopt);
    // Stops here if either is empty, because the loop dereferences both.
    ASSERT_TRUE(v5 && v311);
    for (const auto& key : {*v5, *v311}) {
        EXPECT_EQ(key.terminal, "t1");
        EXPECT_EQ(key.type, "ARP");
        EXPECT_EQ(key.seq, 42u);
    }
}

struct ParseCase {
    const char* topic;
    // nullopt stands for a message without the property, which is not the same as a property with
    // an empty text.
    std::optional<const char*> seqProperty;
    std::optional<uint64_t> seq;  // nullopt: not a message of the rule
};

TEST(ForwardProtocol, MessagesThatBreakTheRuleAreRefused) {
    const ParseCase cases[] = {
        {"cvn/t/A", "7", 7},
        {"cvn/t/A/7", std::nullopt, 7},
        {"cvn/t/A/7", "7", 7},                    // both, agreeing
        {"cvn/t/A/7", "8", std::nullopt},         // both, disagreeing
        {"cvn/t/A", std::nullopt, std::nullopt},  // neither
        {"cvn/t/A", "0", std::nullopt},
        {"cvn/t/A", "07", std::nullopt},  // not canonical: two texts for one number
        {"cvn/t/A", "-7", std::nullopt},
        {"cvn/t/A", "7 ", std::nullopt},
        {"cvn/t/A", "9223372036854775807", 9223372036854775807ull},
        {"cvn/t/A", "9223372036854775808", std::nullopt},  // past a signed 64-bit integer
        {"cvn/t/A/x", std::nullopt, std::nullopt},
        {"cvn/t/A/7/8", std::nullopt, std::nullopt},
        {"cvn/t", "7", std::nullopt},
        {"other/t/A", "7", std::nullopt},
        {"cvn//A", "7", std::nullopt},
        {"cvn/t/", "7", std::nullopt},
        {"", "7", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        // The cast gives both branches of the conditional one type. The view points into a string
        // literal, so it stays valid for the call.
        const auto key =
            ParseMessage(c.topic, c.seqProperty ? std::optional<std::string_view>(*c.seqProperty) : std::nullopt);
        SCOPED_TRACE(std::string(c.topic) + " seq=" + (c.seqProperty ? *c.seqProperty : "(none)"));
        // Once this holds, a key implies that c.seq has a value, so the dereference below is
        // sound.
        ASSERT_EQ(key.has_value(), c.seq.has_value());
        if (key) {
            EXPECT_EQ(key->seq, *c.seq);
        }
    }
}

TEST(ForwardProtocol, TerminalsBecomeOneTopicLevel) {
    EXPECT_EQ(cvnclient::mqtt::TopicLevel("0a1b2c"), "0a1b2c");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of \x7f.
    // The separator, both wildcards and both control characters each become one underscore, so two
    // stand before the "e".
    EXPECT_EQ(cvnclient::mqtt::TopicLevel("a/b+c#d\x01\x7f"
                                          "e"),
              "a_b_c_d__e");
    // Bytes outside ASCII are kept as they are.
    EXPECT_EQ(cvnclient::mqtt::TopicLevel("终端"), "终端");
    EXPECT_EQ(cvnclient::mqtt::ClientId("a/b"), "cvnhost-a_b");
}

struct NameCase {
    // When false, seq and type are not compared, so ParseSpoolName may leave anything in them.
    const char* name;
    bool ok;
    uint64_t seq;
    const char* type;
};

// Unlike the sequence property, a file name may have leading zeros, and a number wider than six
// digits is accepted as well. Zero, an empty type and any ending after .xml are refused.
TEST(ForwardProtocol, SpoolFileNames) {
    const NameCase cases[] = {
        {"000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml", true, 1, "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP"},
        {"1234567_T.xml", true, 1234567, "T"},
        {"000000_T.xml", false, 0, ""},
        {"000001_.xml", false, 0, ""},
        {"000001_T.xml.tmp", false, 0, ""},
        {"000001T.xml", false, 0, ""},
        {".sequence", false, 0, ""},
        {".tmp.123.4", false, 0, ""},
        {"_T.xml", false, 0, ""},
        {"99999999999999999999_T.xml", false, 0, ""},  // past the largest number
    };
    for (const NameCase& c : cases) {
        uint64_t seq = 0;
        std::string type;
        EXPECT_EQ(cvnclient::mqtt::ParseSpoolName(c.name, seq, type), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(seq, c.seq) << c.name;
            EXPECT_EQ(type, c.type) << c.name;
        }
    }
}

// The nominal delay is initial * 2^(failures - 1), limited to the cap. Half of it is fixed and the
// random factor scales the other half. With 3 failures the nominal is 4000 ms, so 0.0 gives 2000
// and 0.5 gives 3000. The seventh failure would give 64000 and is cut to 60000.
TEST(ForwardProtocol, RetryDelaysDoubleUpToTheirCapWithHalfOfEachRandom) {
    struct Case {
        // The row with 1000 checks that the doubling cannot overflow: the result must still be the
        // cap.
        unsigned failures;
        long long nominal;  // ms, for 1 s initial and 60 s cap
    } cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {30, 60000}, {1000, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(cvnclient::mqtt::RetryDelay(c.failures, 1s, 60s, 0.0).count(), c.nominal / 2);
        EXPECT_EQ(cvnclient::mqtt::RetryDelay(c.failures, 1s, 60s, 0.5).count(), c.nominal / 2 + c.nominal / 4);
        const auto top = cvnclient::mqtt::RetryDelay(c.failures, 1s, 60s, 0.999999).count();
        // A factor just below 1 may lose up to a millisecond when the result becomes whole
        // milliseconds, so the check allows nominal - 1.
        EXPECT_LE(top, c.nominal);
        EXPECT_GE(top, c.nominal - 1);
    }
    EXPECT_EQ(cvnclient::mqtt::RetryDelay(0, 1s, 60s, 0.7).count(), 0);  // no failure, no delay
    // 50 ms doubled twice is 200. Nine failures would give 12800, so the 400 ms cap applies.
    EXPECT_EQ(cvnclient::mqtt::RetryDelay(3, 50ms, 400ms, 1.0).count(), 200);
    EXPECT_EQ(cvnclient::mqtt::RetryDelay(9, 50ms, 400ms, 1.0).count(), 400);
}

}  // namespace
