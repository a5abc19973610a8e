// How spooled messages travel over MQTT: the one rule that the forwarder (in the
// queue library) and the receiver at the management server both follow. Header only,
// no dependency beyond the standard library, so both sides include this same file.
//
// A message is named by (terminal, instance, seq): <instance> is made once with the
// spool (32 lowercase hex digits, mq/.instance) and kept with it, so a new home, a
// reinstall or a cloned machine numbers its own messages; <seq> counts within it.
//
// Topic
//   MQTT 5:      cvn/<terminal>/<type>
//   MQTT 3.1.1:  cvn/<terminal>/<type>/<seq>/<instance>
//                (cvn/<terminal>/<type>/<seq> from spools of before the instance: instance "")
//   <terminal>   the terminal identifier the reports carry, as a topic level (TopicLevel)
//   <type>       the message type as the spool file name keeps it (A-Z a-z 0-9 - _ . only)
//   <seq>        the spool sequence number, decimal without leading zeros, 1 .. 2^63-1
//                (a signed 64-bit database integer holds it)
//
// Payload: the exact bytes the plug-in pushed (UTF-16LE, no byte-order mark), the
// spool file's content, unchanged.
//
// MQTT 5 properties of every message:
//   user property "seq"      = <seq> (same format as above)
//   user property "instance" = <instance> (absent from spools of before the instance)
//   content type             = kContentType
// An MQTT 3.1.1 broker cannot carry properties, so the forwarder (when it falls back
// to 3.1.1, or is told to speak it) puts the sequence number and the instance in
// topic levels of their own. A receiver must therefore subscribe with MQTT 5 (a 3.1.1
// subscriber does not see user properties) to every form, e.g. "cvn/#", and read a
// message with ParseMessage: a 4- or 5-level topic carries its own <seq> (and
// <instance>); a 3-level topic takes the properties; a message carrying both must
// agree, one carrying no <seq> is malformed.
//
// Delivery is QoS 1: at least once. Within an instance, sequence numbers are
// consecutive from 1 and never reused, also across restarts and kill -9 (the spool's
// ledger mq/.ledger keeps the numbers handed out, with the key of a keyed push). So a
// receiver de-duplicates by the exact triple (terminal, instance, seq), and a number
// that has not arrived while a later one has is a gap worth reporting (it closes when
// the message arrives late: a restarted terminal re-sends the spool from its oldest
// file, and messages of different topics are not ordered by the standard). Messages of
// one spool leave in sequence order, with up to kMaxInFlight unacknowledged; after a
// reconnect the oldest unacknowledged comes first.
//
// Session: client id "cvnhost-<terminal>-<instance>" (ClientId), not clean (MQTT 5:
// clean start off, session expiry one day), keep-alive 60 s: two homes on one
// machine, or two clones with one machine-id, are two clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvnclient::mqtt {

inline constexpr std::string_view kTopicRoot = "cvn";
inline constexpr std::string_view kSequenceProperty = "seq";
inline constexpr std::string_view kInstanceProperty = "instance";
inline constexpr size_t kInstanceLength = 32;
inline constexpr std::string_view kContentType = "application/xml; charset=utf-16le";
inline constexpr int kQos = 1;
inline constexpr int kMaxInFlight = 64;
inline constexpr std::string_view kClientIdPrefix = "cvnhost-";

enum class Version { k5, k311 };

// The text as one topic level: "/", "+", "#", NUL and other control characters
// (below U+0020, and DEL) become "_"; an empty text stays empty (the caller refuses it).
inline std::string TopicLevel(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

inline std::string SequenceText(uint64_t seq) { return std::to_string(seq); }

inline constexpr uint64_t kMaxSequence = INT64_MAX;

// Strict decimal: digits only, no sign, no leading zero, from 1 to kMaxSequence.
inline std::optional<uint64_t> ParseSequence(std::string_view text) {
    if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (kMaxSequence - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// 32 lowercase hex digits.
inline bool IsInstance(std::string_view text) {
    if (text.size() != kInstanceLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The topic of message `seq` of `type` from `terminal` (both already topic levels)
// and `instance` (empty only for a spool of before the instance).
inline std::string PublishTopic(std::string_view terminal, std::string_view type, uint64_t seq, Version version,
                                std::string_view instance = {}) {
    std::string topic(kTopicRoot);
    topic.append("/").append(terminal).append("/").append(type);
    if (version == Version::k311) {
        topic.append("/").append(SequenceText(seq));
        if (!instance.empty()) topic.append("/").append(instance);
    }
    return topic;
}

// The instance is part of the client id: two homes on one machine, or two clones
// with one machine-id, are two clients and do not take each other's session.
inline std::string ClientId(std::string_view terminal, std::string_view instance = {}) {
    std::string id = std::string(kClientIdPrefix) + TopicLevel(terminal);
    if (!instance.empty()) id.append("-").append(instance);
    return id;
}

struct MessageKey {
    std::string terminal;
    std::string type;
    uint64_t seq = 0;
    std::string instance;  // empty: a spool of before the instance
};

// Reads a received message: its topic and, when the message came with them (MQTT 5),
// the values of its "seq" and "instance" user properties. nullopt when it is not a
// message of this rule (levels, numbers or instances that do not parse, or disagree).
inline std::optional<MessageKey> ParseMessage(std::string_view topic, std::optional<std::string_view> seqProperty,
                                              std::optional<std::string_view> instanceProperty = std::nullopt) {
    std::string_view levels[6];
    size_t count = 0;
    while (count < 6) {
        const size_t slash = topic.find('/');
        levels[count++] = topic.substr(0, slash);
        if (slash == std::string_view::npos) break;
        topic.remove_prefix(slash + 1);
        if (count == 6) return std::nullopt;  // more levels than any form has
    }
    if (count < 3 || count > 5 || levels[0] != kTopicRoot || levels[1].empty() || levels[2].empty())
        return std::nullopt;
    if (instanceProperty && !IsInstance(*instanceProperty)) return std::nullopt;
    std::optional<uint64_t> seq;
    std::string_view instance = instanceProperty.value_or(std::string_view());
    if (count >= 4) {
        seq = ParseSequence(levels[3]);
        if (!seq) return std::nullopt;
        if (seqProperty && ParseSequence(*seqProperty) != seq) return std::nullopt;
        if (count == 5) {
            if (!IsInstance(levels[4]) || (instanceProperty && *instanceProperty != levels[4])) return std::nullopt;
            instance = levels[4];
        }
    } else {
        if (!seqProperty) return std::nullopt;
        seq = ParseSequence(*seqProperty);
        if (!seq) return std::nullopt;
    }
    return MessageKey{std::string(levels[1]), std::string(levels[2]), *seq, std::string(instance)};
}

}  // namespace cvnclient::mqtt
