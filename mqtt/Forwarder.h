// The spool's forwarder: a thread that publishes the message files of the spool
// directory to an MQTT broker, oldest sequence number first, and removes each file
// once the broker has acknowledged it (QoS 1). The files are the only state: a
// message in flight when the connection drops, or the process dies, is still a file
// and is sent again (see Protocol.h for what the receiver makes of duplicates).
//
// One connection at a time (mqtt/Session.h: a new client instance per connection, so
// nothing of an old connection is replayed behind the spool's back); a failed or lost
// connection is retried after the Backoff's delay. Each change of state (connected,
// refused, TLS failure, lost, ...) is reported once through `report`, not at every retry.
// A message the broker refuses for good (an MQTT 5 PUBACK with a reason code of 0x80
// or above, but for those that say "later": packet identifier in use, quota exceeded)
// is moved to refused/ in the spool with a "<file>.reason" beside it, one line is
// reported for it, and the messages after it go on. With the protocol on auto, a
// broker that refuses MQTT 5, or closes an MQTT 5 connection without a CONNACK, is
// spoken to in MQTT 3.1.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mqtt/BrokerConfig.h"
#include "mqtt/Session.h"  // RetryDelay
#include "mqtt/Spool.h"    // ParseSpoolName

namespace cvnclient::mqtt {

struct ForwarderOptions {
    BrokerSettings broker;
    std::string spoolDirectory;
    std::string terminal;            // the terminal identifier (UTF-8) for topics and the client id
    std::string instance;            // the spool's instance (Protocol.h): in every message and the client id
    int window = 64;                 // messages published and not yet acknowledged, at most
    size_t windowBytes = 16u << 20;  // and their payload bytes (at least one message)
    std::function<void(const std::string&)> report;  // one line per change of state; default: standard error
};

// What the forwarder has done so far (for tests and measurements).
struct ForwarderStats {
    uint64_t published = 0;     // PUBLISH packets handed to the connection (re-sends included)
    uint64_t acknowledged = 0;  // files removed after their PUBACK
    uint64_t connections = 0;   // connections accepted by the broker (CONNACK success)
    uint64_t attempts = 0;      // connections tried
    uint64_t refused = 0;       // files the broker refused for good, moved to refused/
    bool connected = false;
    bool sessionPresent = false;  // the broker kept the session of the last connection
};

class Forwarder {
public:
    explicit Forwarder(ForwarderOptions options);
    ~Forwarder();  // Stop(1 s)
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Starts the thread, which first takes every message file already in the spool.
    // Returns an empty string, or why it cannot forward (nothing was started).
    std::string Start();
    // A new message file `fileName` (sequence `seq`) is complete in the spool.
    void Notify(uint64_t seq, const std::string& fileName);
    // Stops the thread: acknowledgements already on their way are waited for a
    // little (a quarter of `limit`), the connection is closed, and the call returns
    // within about `limit`. A thread still stuck in a blocking call then (a name
    // lookup) is left to end by itself; it does nothing more with the spool.
    void Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    ForwarderStats Stats() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace cvnclient::mqtt
