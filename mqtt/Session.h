// One MQTT connection to the broker, made the same way by the spool's forwarder and
// by the receiver: a new libmosquitto client per connection (nothing of an old one is
// replayed), the login with the password read from its file at each connection and
// wiped after use, TLS always verified (the CA given, else the system's), the CONNECT
// properties of MQTT 5, a bound on the wait for CONNACK and the texts of failures.
// Beside it, the one reconnection rule both follow (Backoff).
//
// The caller runs the connection's I/O (poll on Socket(), then libmosquitto's
// loop_read, loop_write and loop_misc on client()) on one thread; the events of the
// connection reach it through SessionEvents, inside those calls.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "mqtt/BrokerConfig.h"
#include "mqtt/Protocol.h"

namespace cvnclient::mqtt {

using SessionClock = std::chrono::steady_clock;

// The delay before retry number `failures` (1 for the first retry): the capped
// exponential min(max, initial * 2^(failures-1)), of which a random half is taken
// off (`random01` in [0, 1)): "equal jitter", so that a fleet restarted at once
// does not reconnect in step, and no delay is shorter than half its nominal value.
std::chrono::milliseconds RetryDelay(unsigned failures, std::chrono::milliseconds initial,
                                     std::chrono::milliseconds max, double random01);

// When to try again after a failed attempt or a lost connection: RetryDelay with the
// broker settings' retryInitial and retryMax. Only a connection that was healthy -
// it had lasted kStableConnection, or it did its work (a message acknowledged or
// stored) - starts the count again, so a broker that accepts and then drops at once
// (a session taken over by a clone with the same client id, say) is not hammered,
// while one that drops the connection at each refused message costs a short delay each.
class Backoff {
public:
    static constexpr std::chrono::milliseconds kStableConnection{10000};

    explicit Backoff(const BrokerSettings& broker) : initial_(broker.retryInitial), max_(broker.retryMax) {}
    // The delay before the next attempt; `healthy`: the connection that ended was so.
    std::chrono::milliseconds Failed(bool healthy);

private:
    std::chrono::milliseconds initial_;
    std::chrono::milliseconds max_;
    unsigned failures_ = 0;
    std::mt19937_64 random_{std::random_device{}()};
};

// The first line of the file, without its line end; the rest of what was read is
// wiped. Returns an empty string, else why the file cannot be read.
std::string ReadPasswordFile(const std::string& path, std::string& password);

// libmosquitto's texts end in a full stop; ours go on after them.
std::string LibraryText(const char* text);

// A CONNACK, PUBACK or DISCONNECT code as words, with the code: "Not authorized (reason 135)".
std::string ReasonText(Version version, int code);

// What a connection tells its owner, on the thread of the loop calls.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void OnConnect(int rc, int flags, const mosquitto_property* properties) = 0;
    virtual void OnDisconnect(int /*rc*/, const mosquitto_property* /*properties*/) {}
    virtual void OnPublish(int /*mid*/, int /*reason*/, const mosquitto_property* /*properties*/) {}
    virtual void OnSubscribe(int /*mid*/, int /*count*/, const int* /*granted*/, const mosquitto_property* /*p*/) {}
    virtual void OnMessage(const mosquitto_message* /*message*/, const mosquitto_property* /*properties*/) {}
};

struct SessionOptions {
    BrokerSettings broker;
    std::string clientId;
    int keepAliveSeconds = 60;
    uint32_t sessionExpirySeconds = 0;  // MQTT 5: how long the broker keeps the session of a client away
    int sendMaximum = 0;                // 0: libmosquitto's default
    int receiveMaximum = 0;
    // MQTT 5: the largest packet this client takes; the broker discards larger ones
    // for it (as if delivered). 0: no limit asked.
    uint32_t maximumPacketSize = 0;
    // Queued packets leave only through the owner's loop_write, never from inside
    // the library's reads (the receiver acknowledges only after its commit).
    bool writeInLoopOnly = false;
};

struct SessionFailure {
    std::string text;    // for an operator: "cannot connect to HOST:PORT: Connection refused"
    std::string kind;    // names the state ("tls", "errno 111", "password file", ...)
    bool local = false;  // this machine's settings (password file, TLS files, client): the broker was not reached
    std::string detail;  // a connection that could not be started: why, without the address
};

class Session {
public:
    Session(SessionOptions options, SessionEvents& events) : options_(std::move(options)), events_(events) {}
    ~Session() { Close(false); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Drops any client and starts a new connection (non-blocking, after the name
    // lookup). nullopt: on its way, CONNACK to come; else why not, and no client is left.
    std::optional<SessionFailure> Open(Version version);
    // `graceful`: a DISCONNECT is written first when the broker had accepted the connection.
    void Close(bool graceful);

    bool open() const { return mosq_ != nullptr; }
    bool connected() const { return connected_; }
    mosquitto* client() const { return mosq_; }
    Version version() const { return version_; }
    int Socket() const { return mosq_ == nullptr ? -1 : mosquitto_socket(mosq_); }
    bool WantWrite() const { return mosq_ != nullptr && mosquitto_want_write(mosq_); }
    // Connected for at least Backoff::kStableConnection.
    bool Stable() const;
    // No CONNACK within the broker settings' connectTimeout; the time it ends.
    bool ConnectTimedOut() const;
    SessionClock::time_point ConnectDeadline() const { return attemptStarted_ + options_.broker.connectTimeout; }
    std::string TimeoutText() const;
    // The CONNECT was written: what ends the connection now is the broker's answer to it.
    bool ConnectSent() const { return connectSent_; }
    void NoteWritten() { connectSent_ = connectSent_ || (mosq_ != nullptr && !mosquitto_want_write(mosq_)); }

    // The last error or warning line of libmosquitto (TLS failures name the certificate problem).
    const std::string& libraryError() const { return libraryError_; }
    bool TlsFailure(int rc, int savedErrno) const;
    std::string ErrorText(int rc, int savedErrno) const;
    std::string ErrorKind(int rc, int savedErrno) const;
    std::string Address() const { return options_.broker.host + ":" + std::to_string(options_.broker.port); }
    const SessionOptions& options() const { return options_; }

private:
    std::optional<SessionFailure> Login();
    std::optional<SessionFailure> Tls();

    static void OnConnect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* p);
    static void OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property* p);
    static void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property* p);
    static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted, const mosquitto_property* p);
    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message, const mosquitto_property* p);
    static void OnLog(mosquitto*, void* obj, int level, const char* text);

    SessionOptions options_;
    SessionEvents& events_;
    mosquitto* mosq_ = nullptr;
    Version version_ = Version::k5;
    bool connected_ = false;
    bool connectSent_ = false;
    SessionClock::time_point attemptStarted_;
    SessionClock::time_point connectedAt_;
    std::string libraryError_;
};

}  // namespace cvnclient::mqtt
