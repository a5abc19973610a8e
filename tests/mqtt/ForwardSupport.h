// Helpers of the forwarder's tests: a subscriber that records what reaches the
// broker, a raw TCP listener that records what a client sends, and waits.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/Forwarder.h"
#include "mqtt/Protocol.h"
#include "tests/fakes/MosquittoBroker.h"

namespace mqtttest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One delivery as it arrived. A re-sent message gives a second entry, and the optionals stay empty
// when the message carried no such property, as with one published over 3.1.1.
struct Received {
    std::string topic;
    std::string payload;
    std::optional<std::string> seq;                  // the "seq" user property
    std::optional<std::string> instance;             // the "instance" user property
    std::optional<std::string> contentType;          // MQTT 5 content type
    // Empty when the topic and properties together break the protocol's rule.
    std::optional<cvnclient::mqtt::MessageKey> key;  // as the receiver reads it
};

// An MQTT 5 client with a persistent session (the broker queues for it while it is
// away, also across a broker restart) subscribed at QoS 1.
class TestSubscriber {
public:
    // An empty string means not set: without caFile the connection is plain TCP, and without user
    // no credentials are sent.
    struct Login {
        std::string caFile, certFile, keyFile;
        std::string user, password;
    };

    // Returns only after the subscription is confirmed or 5 s have passed, so what a test
    // publishes afterwards is not missed. All options and callbacks are set before connecting,
    // because the network thread may use them at once.
    explicit TestSubscriber(const MosquittoBroker& broker, Login login = {}, std::string filter = "cvn/#")
        : filter_(std::move(filter)) {
        mosquitto_lib_init();
        static std::atomic<int> counter{0};
        // The broker keeps sessions by client id, and a second client with the same id would take
        // over the first one's session. The process id and the counter keep ids apart between test
        // processes and within one.
        const std::string id = "test-subscriber-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // false asks for a session that is not cleaned, and `this` is the pointer each callback
        // gets back as obj.
        mosq_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // A fixed delay of one second without backoff, so that the subscriber is soon back after a
        // broker restart.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        if (!login.user.empty()) mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
        if (!login.caFile.empty()) {
            mosquitto_tls_set(mosq_, login.caFile.c_str(), nullptr,
                              login.certFile.empty() ? nullptr : login.certFile.c_str(),
                              login.keyFile.empty() ? nullptr : login.keyFile.c_str(), nullptr);
        }
        mosquitto_connect_v5_callback_set(mosq_, &OnConnect);
        mosquitto_subscribe_v5_callback_set(mosq_, &OnSubscribe);
        mosquitto_message_v5_callback_set(mosq_, &OnMessage);
        mosquitto_property* props = nullptr;
        // In MQTT 5 a session ends with its connection unless an expiry interval is given. An hour
        // outlasts the broker restarts in the tests.
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
        const int rc = mosquitto_connect_bind_v5(mosq_, "127.0.0.1", broker.Port(), 30, nullptr, props);
        mosquitto_property_free_all(&props);
        EXPECT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
        mosquitto_loop_start(mosq_);
        std::unique_lock lock(mutex_);
        // The predicate reads subscribed_, so a SUBACK that came before this wait is seen too. A
        // timeout marks the test failed but lets construction finish.
        EXPECT_TRUE(changed_.wait_for(lock, 5s, [&] { return subscribed_; })) << "no SUBACK";
    }
    // The disconnect makes the network thread's loop end, and loop_stop without force joins that
    // thread. Only then may the client and this object go, since the callbacks use both.
    ~TestSubscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;

    // Returns a copy, so the caller can walk it while further messages arrive.
    std::vector<Received> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // Waits until `pred(messages)` holds; false after `timeout`.
    bool WaitUntil(const std::function<bool(const std::vector<Received>&)>& pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate runs with mutex_ held, again after each arrival. It must use the vector it
        // is given: calling Messages() from it would lock the same mutex twice.
        return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
    }

    // Waits until `count` distinct sequence numbers have arrived.
    bool WaitForDistinct(size_t count, std::chrono::milliseconds timeout) {
        return WaitUntil([count](const std::vector<Received>& m) { return Distinct(m).size() >= count; }, timeout);
    }

    // The sequence numbers in the order of their first arrival.
    static std::vector<uint64_t> Distinct(const std::vector<Received>& messages) {
        std::vector<uint64_t> order;
        std::set<uint64_t> seen;
        for (const Received& r : messages) {
            // Messages without a valid key are skipped, and only the first insertion of a number
            // counts: arrivals 1, 2, 1, 3 give 1, 2, 3. The terminal is not compared, so equal
            // numbers of two terminals count once.
            if (r.key && seen.insert(r.key->seq).second) order.push_back(r.key->seq);
        }
        return order;
    }

private:
    // Subscribing here rather than in the constructor repeats the subscription after every
    // reconnection. If the broker refuses the connection nothing is subscribed, and the
    // constructor's wait runs out.
    static void OnConnect(struct mosquitto* m, void* obj, int rc, int, const mosquitto_property*) {
        if (rc == 0)
            mosquitto_subscribe_v5(m, nullptr, static_cast<TestSubscriber*>(obj)->filter_.c_str(), 1, 0, nullptr);
    }
    static void OnSubscribe(struct mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
        auto* self = static_cast<TestSubscriber*>(obj);
        std::lock_guard lock(self->mutex_);
        self->subscribed_ = true;
        self->changed_.notify_all();
    }
    // Runs on mosquitto's network thread. The message belongs to the library and is freed after
    // the callback, so everything kept is copied. The lock is taken only for the append.
    static void OnMessage(struct mosquitto*, void* obj, const mosquitto_message* message,
                          const mosquitto_property* props) {
        auto* self = static_cast<TestSubscriber*>(obj);
        Received r;
        r.topic = message->topic;
        // The length comes from payloadlen because UTF-16 payloads contain zero bytes.
        r.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        // User properties may occur several times in one message, so the whole list is walked. If
        // a name is repeated, its last value stays.
        for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
            const int id = mosquitto_property_identifier(p);
            if (id == MQTT_PROP_USER_PROPERTY) {
                char* name = nullptr;
                char* value = nullptr;
                // The library allocates both strings for the caller, hence the two frees below.
                // The last argument, false, reads the property at p itself instead of skipping to
                // the next one.
                mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
                if (name != nullptr && value != nullptr && std::string(name) == "seq") r.seq = value;
                if (name != nullptr && value != nullptr && std::string(name) == "instance") r.instance = value;
                free(name);
                free(value);
            } else if (id == MQTT_PROP_CONTENT_TYPE) {
                char* value = nullptr;
                mosquitto_property_read_string(p, MQTT_PROP_CONTENT_TYPE, &value, false);
                if (value != nullptr) r.contentType = value;
                free(value);
            }
        }
        // Takes its argument by reference, so the view points into r's own string. The key must
        // therefore be parsed before r is moved into the list.
        const auto view = [](const std::optional<std::string>& v) {
            return v ? std::optional<std::string_view>(*v) : std::nullopt;
        };
        r.key = cvnclient::mqtt::ParseMessage(r.topic, view(r.seq), view(r.instance));
        std::lock_guard lock(self->mutex_);
        self->messages_.push_back(std::move(r));
        self->changed_.notify_all();
    }

    std::string filter_;
    struct mosquitto* mosq_ = nullptr;
    // Guards subscribed_ and messages_, which the network thread writes and the test thread reads.
    // It is mutable so that the const Messages() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Stays true after the first SUBACK, also while the connection is down.
    bool subscribed_ = false;
    std::vector<Received> messages_;
};

// A TCP listener on 127.0.0.1 that accepts every connection and records the bytes
// it receives. It never answers; or, with `closeAtOnce`, closes each connection at
// once; or, with a `reply`, sends that after the first bytes of a connection and closes it;
// or, with an `answer`, sends what it returns for the first bytes of a connection
// and closes the connection when it says so.
class RawListener {
public:
    using Answer = std::function<std::string(const std::string& firstBytes, bool& close)>;

    // A non-empty reply takes precedence over an answer, and with closeAtOnce no connection lives
    // long enough for either.
    explicit RawListener(bool closeAtOnce = false, std::string reply = {}, Answer answer = {})
        : closeAtOnce_(closeAtOnce), reply_(std::move(reply)), answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port in addr is zero, so the system picks a free one and getsockname reads it back.
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("listener");
        }
        port_ = ntohs(addr.sin_port);
        // Started last, because Run uses the members set above.
        thread_ = std::thread([this] { Run(); });
    }
    // The thread must have ended before the descriptors are closed, since it polls them. It sees
    // stop_ within about one 20 ms poll, and after the join clients_ needs no lock.
    ~RawListener() {
        stop_ = true;
        thread_.join();
        close(fd_);
        for (int c : clients_) close(c);
    }
    int Port() const { return port_; }
    std::string Bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // The time of each accept, from which a test can measure the pauses between reconnections.
    std::vector<std::chrono::steady_clock::time_point> Accepts() const {
        std::lock_guard lock(mutex_);
        return accepts_;
    }

private:
    // One thread serves all connections. Only it touches clients_ and answered_ while it runs, so
    // mutex_ covers just bytes_ and accepts_, which the test reads.
    void Run() {
        while (!stop_) {
            // Built anew in each pass: the listener is entry 0 and the clients follow. A
            // connection accepted in this pass is first polled in the next one.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : clients_) fds.push_back({c, POLLIN, 0});
            // The timeout limits how long a stop can go unnoticed while nothing arrives.
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard lock(mutex_);
                    accepts_.push_back(std::chrono::steady_clock::now());
                    if (closeAtOnce_) {
                        close(c);
                    } else {
                        clients_.push_back(c);
                    }
                }
            }
            // Walks the copy in fds, so removing a closed client from clients_ does not disturb
            // the loop.
            for (size_t i = 1; i < fds.size(); ++i) {
                // A hang-up or an error also goes on to the read, which then returns 0 or -1 and
                // leads to the cleanup branch.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    {
                        std::lock_guard lock(mutex_);
                        bytes_.append(buffer, static_cast<size_t>(n));
                    }
                    if (!reply_.empty()) {
                        // The result is looked at but a failure is accepted, as the client may
                        // already have gone.
                        if (write(fds[i].fd, reply_.data(), reply_.size()) < 0) {
                        }
                        // Only the sending side is closed: the client gets the reply and then the
                        // end of the stream, while its bytes are still read until it closes.
                        shutdown(fds[i].fd, SHUT_WR);
                    } else if (answer_ && answered_.insert(fds[i].fd).second) {
                        bool closeIt = false;
                        const std::string out = answer_(std::string(buffer, static_cast<size_t>(n)), closeIt);
                        if (!out.empty() && write(fds[i].fd, out.data(), out.size()) < 0) {
                        }
                        // The descriptor is not closed here. After the shutdown the next read
                        // returns 0, and the branch below closes it and removes it from both
                        // collections.
                        if (closeIt) shutdown(fds[i].fd, SHUT_RDWR);
                    }
                } else {
                    // The system reuses descriptor numbers. Left in the set, this one would keep a
                    // later connection with the same number from being answered.
                    answered_.erase(fds[i].fd);
                    close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
    }

    bool closeAtOnce_;
    std::string reply_;
    Answer answer_;
    std::set<int> answered_;  // connections whose first bytes were answered
    int fd_ = -1;
    int port_ = 0;
    // Set by the destructor and read by the thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;
    mutable std::mutex mutex_;
    std::string bytes_;
    std::vector<std::chrono::steady_clock::time_point> accepts_;
};

// Broker settings for tests: short reconnection delays.
inline cvnclient::mqtt::BrokerSettings TestSettings(const std::string& url) {
    cvnclient::mqtt::BrokerSettings settings;
    const std::string error = cvnclient::mqtt::ParseBrokerUrl(url, settings);
    // A URL that does not parse fails the test, but the settings are still returned.
    EXPECT_EQ(error, "");
    // By the rule of RetryDelay, the nominal delays are 50, 100, 200 and then 400 ms.
    settings.retryInitial = 50ms;
    settings.retryMax = 400ms;
    settings.connectTimeout = 3000ms;
    return settings;
}

// Report lines of a forwarder, kept for the test.
class ReportLines {
public:
    // The returned function holds a pointer to this object, which must outlive the forwarder using
    // it. The lock allows calls from the forwarder's thread while the test reads.
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string Joined() const {
        std::string out;
        // Lines() takes the lock and returns a copy, so Joined must not hold the mutex itself.
        // Every line ends in a newline, which lets a test match the end of a line.
        for (const std::string& l : Lines()) out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A forwarder of the spool directory `spool` for the terminal "<prefix>-<pid>", reporting into `report`.
inline cvnclient::mqtt::ForwarderOptions SpoolForwarderOptions(const cvnclient::mqtt::BrokerSettings& broker,
                                                               const std::string& spool, const std::string& prefix,
                                                               ReportLines& report) {
    cvnclient::mqtt::ForwarderOptions o;
    o.broker = broker;
    o.spoolDirectory = spool;
    // The process id gives each test process its own topics.
    o.terminal = prefix + "-" + std::to_string(getpid());
    // Refers to the caller's `report`, also after the options are copied.
    o.report = report.Sink();
    return o;
}

// Checks the predicate before the deadline, so it runs at least once even with a zero timeout. It
// is then polled every 5 ms on the calling thread, and a slow predicate can overrun the timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The message files of a spool directory (names of the spool's pattern), sorted by number.
inline std::vector<std::string> SpoolMessages(const std::string& dir) {
    // Ordered by value, since sorting the names as text would put 1000000_T.xml before
    // 999999_T.xml. Of two files with the same number only one is listed.
    std::map<uint64_t, std::string> byNumber;
    // With the error code a directory that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        uint64_t seq = 0;
        std::string type;
        const std::string name = entry.path().filename().string();
        if (cvnclient::mqtt::ParseSpoolName(name, seq, type)) byNumber[seq] = name;
    }
    std::vector<std::string> names;
    for (auto& [seq, name] : byNumber) names.push_back(name);
    return names;
}

// Every name in a directory, sorted.
inline std::vector<std::string> ListNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, and tests compare this list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

// UTF-16LE bytes of an ASCII/BMP text.
inline std::string Utf16Le(const std::u16string& text) {
    // Copies the code units as they lie in memory, which is little-endian only on a little-endian
    // host. The size is given because the bytes include zeros.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

}  // namespace mqtttest
