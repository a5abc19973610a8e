// The receiving end of the broker hop: a persistent MQTT 5 session (fixed client
// id, session kept by the broker) subscribed to every terminal's reports at QoS 1.
// A message is acknowledged only after its row is committed: the loop reads
// what the socket holds, stores it in one transaction, commits, and only then
// writes the acknowledgements that libmosquitto queued while reading. A commit
// that fails drops the connection with the acknowledgements unsent, so the
// broker delivers those messages again.
//
// Nothing a message says is taken on trust: its key must be one of the protocol's,
// its type one the plug-in pushes, its body a well-formed report no larger than
// maxSize whose <Reporter> is the topic's terminal. What is refused is kept in the
// anomalies, and acknowledged once that row is committed (else it would come back
// for ever). The broker is asked (MQTT 5 maximum packet size) not to send larger
// messages at all, so that memory stays bounded whatever is published.
//
// With a share group, several receivers take turns at the messages (MQTT 5 shared
// subscription $share/GROUP/cvn/#) and may write one PostgreSQL database: a
// transaction claims each terminal it writes (ReportStore::ClaimTerminal), and when
// another receiver holds one, commits what it has first, then waits for it. A
// conflict that still ends a transaction drops the connection at once (no delay):
// the broker delivers the messages again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mqtt/BrokerConfig.h"
#include "receiver/ReportStore.h"

namespace cvnreceive {

struct ReceiverOptions {
    // The same settings and rules as the forwarder's (mqtt/BrokerConfig.h, and the
    // session and reconnection rule of mqtt/Session.h); the password file is read at
    // each connection. `protocol` is not used: MQTT 5 always, since the sequence
    // numbers of MQTT 5 forwarders travel in user properties.
    cvnclient::mqtt::BrokerSettings broker;
    std::string clientId = "cvnhost-receive";
    std::string shareGroup;            // "": cvn/# of its own; else $share/GROUP/cvn/#
    std::optional<double> forSeconds;  // stop after this time
    std::optional<int64_t> count;      // stop after this many new reports
    int keepAliveSeconds = 30;
    int receiveMaximum = 1000;           // unacknowledged messages the broker may send ahead
    int maxBatch = 1000;                 // messages in one transaction
    int64_t maxBatchBytes = 64 << 20;    // payload bytes in one transaction: a bound on its work
    int64_t maxSize = kDefaultMaxSize;   // larger payloads are refused
    double sameTimeWindowSeconds = 600;  // two instances of a terminal interleaved within this: told

    static constexpr int64_t kDefaultMaxSize = 16 << 20;
    static constexpr int64_t kMinMaxSize = 1024;
    static constexpr int64_t kMaxMaxSize = 256 << 20;
};

// What of a refused message the anomaly row keeps when it is larger than maxSize.
inline constexpr size_t kOversizePrefix = 4096;
// The subscription of `shareGroup` ("" for none).
std::string SubscriptionOf(const std::string& shareGroup);
// A share group name: not empty, no '/', '+' or '#'.
bool ValidShareGroup(const std::string& group);

// Room for the topic and the properties above maxSize in the maximum packet size.
inline constexpr int64_t kPacketHeadroom = 72 * 1024;

struct ReceiverStats {
    int64_t stored = 0;      // new reports
    int64_t duplicates = 0;  // redeliveries of stored reports
    int64_t anomalies = 0;   // refused, or a stored key with another text
    int64_t refused = 0;
    int64_t gapsOpened = 0;
    int64_t gapsClosed = 0;
    int64_t commits = 0;
    int64_t connections = 0;
    int64_t conflicts = 0;  // transactions ended by another receiver's, the messages delivered again
};

class Receiver {
public:
    Receiver(ReportStore& store, ReceiverOptions options);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Called after each commit with every new report of that commit.
    std::function<void(const StoredReport&)> onStored;
    // Called with each line worth telling an operator (connection state, errors, each
    // refusal, each gap opened or closed, two instances at the same time).
    std::function<void(const std::string&)> onLog;

    // Runs until Stop, the time or the count. 0: stopped as asked; 1: a fault that
    // retrying cannot mend (refused by the broker, the database unusable at start).
    int Run();
    // Safe from a signal handler and from any thread.
    void Stop();

    const ReceiverStats& stats() const { return stats_; }

private:
    struct Impl;
    Impl* impl_;
    ReportStore& store_;
    ReceiverOptions options_;
    ReceiverStats stats_;
};

}  // namespace cvnreceive
