#include "mqtt/Forwarder.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/Files.h"
#include "mqtt/InFlightWindow.h"
#include "mqtt/Protocol.h"

namespace cvnclient::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeepAliveSeconds = 60;
// How long the broker keeps the session of a terminal that went away (MQTT 5).
constexpr uint32_t kSessionExpirySeconds = 24 * 3600;
// With nothing to send, the spool is read again this often: files put back by hand
// (a spool directory restored from elsewhere) are found without a new push.
constexpr milliseconds kIdleRescan{10000};
// The largest payload an MQTT packet can carry, less room for the topic and properties.
constexpr size_t kMaxPayload = 268435455u - 65536u;

int PollTimeout(Clock::time_point now, Clock::time_point until, int cap) {
    if (until <= now) return 0;
    const auto ms = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, cap));
}

// A PUBACK refusal that says "later", not "never": the message stays in line.
bool RefusedForNow(int reason) { return reason == MQTT_RC_PACKET_ID_IN_USE || reason == MQTT_RC_QUOTA_EXCEEDED; }

}  // namespace

struct Forwarder::State final : SessionEvents {
    explicit State(ForwarderOptions o)
        : options(std::move(o)),
          spool(options.spoolDirectory),
          window(options.window, options.windowBytes),
          backoff(options.broker) {}
    ~State() override {
        session.reset();
        if (wakeFd >= 0) close(wakeFd);
    }

    ForwarderOptions options;
    std::string terminalLevel;
    int wakeFd = -1;
    SpoolQueue spool;       // shared with the pushing threads (it locks itself)
    InFlightWindow window;  // the thread's own, like everything below but the shared part
    Backoff backoff;
    std::unique_ptr<Session> session;

    // Shared with Stop and Stats.
    std::mutex mutex;
    bool stopping = false;
    Clock::time_point drainUntil;
    bool exited = false;
    std::condition_variable exitedChanged;
    ForwarderStats stats;

    Version version = Version::k5;  // of the next attempt
    Clock::time_point nextAttempt;
    std::string failure;  // why the current attempt or connection failed (first reason found)
    std::string failureKind;
    bool retryAtOnce = false;    // another protocol version is to be tried: no delay
    bool closedOnMqtt5 = false;  // this 3.1.1 attempt follows an MQTT 5 CONNECT closed without an answer
    bool toldClosedOnMqtt5 = false;
    bool progress = false;        // the broker answered a message on this connection
    std::set<uint64_t> keptBack;  // refused for good and not set aside: not offered again
    std::string lastKind;         // of the last line reported

    // `kind` names the state: a line of the same kind as the last one is not repeated,
    // also when its details differ (a TLS refusal seen as an alert one time and as a
    // closed connection the next).
    void Report(const std::string& line, const std::string& kind = {}) {
        const std::string k = kind.empty() ? line : kind;
        if (k == lastKind) return;
        lastKind = k;
        const std::string text = "cvnhost: broker " + options.broker.url + ": " + line;
        if (options.report) {
            options.report(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

    void Wake() const {
        const uint64_t one = 1;
        while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void DrainWake() const {
        uint64_t value = 0;
        while (read(wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }

    void Fail(const std::string& reason, const std::string& kind) {
        if (!failure.empty()) return;
        failure = reason;
        failureKind = kind;
    }

    void SetStats(const std::function<void(ForwarderStats&)>& change) {
        std::lock_guard lock(mutex);
        change(stats);
    }

    // --- what the connection tells (on this thread, inside the loop calls) ---

    void OnConnect(int rc, int flags, const mosquitto_property*) override {
        if (rc == 0) {
            SetStats([&](ForwarderStats& st) {
                st.connected = true;
                st.sessionPresent = (flags & 1) != 0;
                ++st.connections;
            });
            Report(std::string("connected (MQTT ") + (session->version() == Version::k5 ? "5" : "3.1.1") +
                   "); forwarding the spool");
            spool.Scan();
            return;
        }
        const bool wants311 = rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
        if (session->version() == Version::k5 && wants311 && options.broker.protocol == ProtocolChoice::kAuto) {
            version = Version::k311;
            retryAtOnce = true;
            Report("the broker does not speak MQTT 5: using MQTT 3.1.1 (the sequence number goes in the topic)");
            Fail("MQTT 5 refused", "mqtt5");
            return;
        }
        std::string text = "refused the connection: " + ReasonText(session->version(), rc);
        const bool login = session->version() == Version::k311
                               ? rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED
                               : rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED;
        if (login) text += ": check the user name and the password file (or the broker's access rules)";
        Fail(text, "connack " + std::to_string(rc));
    }

    void OnDisconnect(int rc, const mosquitto_property*) override {
        if (rc < 128) return;  // ours, or a plain end
        std::string text = "closed the connection: " + ReasonText(Version::k5, rc);
        if (rc == MQTT_RC_SESSION_TAKEN_OVER)
            text += ": another client connected as " + session->options().clientId +
                    " (a copy of this home, its mq/.instance included, running elsewhere?)";
        Fail(text, "disconnect " + std::to_string(rc));
    }

    void OnPublish(int mid, int reason, const mosquitto_property*) override {
        const std::optional<InFlightWindow::Message> message = window.Take(mid);
        if (!message) return;
        progress = true;
        if (reason >= 128) {
            Refused(*message, ReasonText(Version::k5, reason), !RefusedForNow(reason));
            return;
        }
        if (std::string error = spool.Remove(message->name); !error.empty())
            Report("cannot remove the sent message " + message->name + ": " + error);
        spool.Forget(message->seq);
        SetStats([](ForwarderStats& st) { ++st.acknowledged; });
    }

    // A message the broker did not take (or that no broker can take): for good, it
    // goes to refused/ out of the way of the rest; else it waits for the next connection.
    void Refused(const InFlightWindow::Message& message, const std::string& why, bool forGood) {
        if (!forGood) {
            window.PassOver(message.seq);
            Report("refused message " + message.name + ": " + why + "; it stays in the spool");
            return;
        }
        std::string error;
        const std::string reason =
            "reason: " + why + "\nbroker: " + options.broker.url + "\ntopic: " + message.topic + "\n";
        if (const auto where = spool.SetAside(message.name, reason, error)) {
            spool.Forget(message.seq);
            SetStats([](ForwarderStats& st) { ++st.refused; });
            Report("refused message " + message.name + ": " + why + "; moved to " + JoinPath(spool.directory(), *where),
                   "refused " + message.name);
            return;
        }
        // Offered again, it would be refused again (and mosquitto drops the connection at
        // each refusal): passed over until the forwarder starts again.
        keptBack.insert(message.seq);
        Report("refused message " + message.name + ": " + why + "; it stays in the spool until the next start (" +
                   error + ")",
               "refused " + message.name);
    }

    // --- the connection ---

    void Teardown(bool graceful) {
        if (!session->open()) return;
        session->Close(graceful);
        // Whatever was in flight is still a file and still waiting: the next connection sends it first.
        window.Clear();
        SetStats([](ForwarderStats& st) { st.connected = false; });
    }

    void ConnectionFailed() {
        const bool wasConnected = session->connected();
        const bool wasStable = session->Stable();
        Teardown(false);
        if (std::exchange(retryAtOnce, false)) {
            nextAttempt = Clock::now();
        } else {
            nextAttempt = Clock::now() + backoff.Failed(wasStable || progress);
            std::string text = wasConnected ? "connection lost" + (failure.empty() ? std::string() : ": " + failure)
                                            : (failure.empty() ? std::string("cannot connect") : failure);
            Report(text + "; messages stay in the spool, retrying", (wasConnected ? "lost " : "failed ") + failureKind);
            // 3.1.1 for an MQTT 5 CONNECT closed without an answer holds for one connection:
            // the broker may have closed it for another reason, so the next one speaks 5 again.
            if (std::exchange(closedOnMqtt5, false)) version = Version::k5;
        }
        failure.clear();
        failureKind.clear();
    }

    // A broker that speaks only 3.1.1 may close an MQTT 5 CONNECT without a word.
    bool ClosedWithoutConnack(int rc, int savedErrno) const {
        return options.broker.protocol == ProtocolChoice::kAuto && session->version() == Version::k5 &&
               !session->connected() && session->ConnectSent() && failure.empty() && rc == MOSQ_ERR_CONN_LOST &&
               !session->TlsFailure(rc, savedErrno);
    }

    void Attempt() {
        failure.clear();
        progress = false;
        SetStats([](ForwarderStats& st) { ++st.attempts; });
        if (const std::optional<SessionFailure> f = session->Open(version)) {
            Fail(f->text, f->kind);
            ConnectionFailed();
        }
    }

    // Publishes from the oldest waiting file until the window is full.
    void FillWindow() {
        while (session->connected() && window.HasRoom()) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            uint64_t seq = 0;
            std::string name;
            if (!spool.Oldest([&](uint64_t s) { return window.Busy(s) || keptBack.count(s) != 0; }, seq, name)) return;
            std::string type;
            uint64_t parsed = 0;
            ParseSpoolName(name, parsed, type);
            const std::optional<std::string> payload = spool.Read(name);
            if (!payload) {
                if (errno == ENOENT) {
                    spool.Forget(seq);
                } else {
                    Report("cannot read " + spool.PathOf(name) + ": " + std::strerror(errno) +
                           "; it stays in the spool");
                    window.PassOver(seq);
                }
                continue;
            }
            InFlightWindow::Message message{
                seq, name, PublishTopic(terminalLevel, TopicLevel(type), seq, session->version(), options.instance),
                payload->size()};
            if (payload->size() > kMaxPayload) {
                Refused(message, "larger than MQTT allows", true);
                continue;
            }
            if (!Publish(message, *payload)) return;
        }
    }

    // False when the connection failed.
    bool Publish(InFlightWindow::Message& message, const std::string& payload) {
        mosquitto_property* properties = nullptr;
        if (session->version() == Version::k5) {
            mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, std::string(kContentType).c_str());
            mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                               std::string(kSequenceProperty).c_str(),
                                               SequenceText(message.seq).c_str());
            if (!options.instance.empty())
                mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                                   std::string(kInstanceProperty).c_str(), options.instance.c_str());
        }
        int mid = 0;
        const int rc = mosquitto_publish_v5(session->client(), &mid, message.topic.c_str(),
                                            static_cast<int>(payload.size()), payload.data(), kQos, false, properties);
        mosquitto_property_free_all(&properties);
        if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE) {
            Refused(message, "larger than the broker accepts", true);
            return true;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            Fail("publish failed: " + LibraryText(mosquitto_strerror(rc)), "publish");
            ConnectionFailed();
            return false;
        }
        window.Add(mid, std::move(message));
        SetStats([](ForwarderStats& st) { ++st.published; });
        return true;
    }

    // One wait on the socket and the wake-up event, then the library's I/O.
    void Pump(Clock::time_point until) {
        mosquitto* mosq = session->client();
        const int sock = session->Socket();
        session->NoteWritten();  // the CONNECT may have left within Open
        pollfd fds[2] = {{wakeFd, POLLIN, 0},
                         {sock, static_cast<short>(POLLIN | (session->WantWrite() ? POLLOUT : 0)), 0}};
        const int ready = poll(fds, sock >= 0 ? 2 : 1, PollTimeout(Clock::now(), until, 1000));
        if (ready < 0 && errno != EINTR) {
            Fail(std::string("poll: ") + std::strerror(errno), "poll");
            ConnectionFailed();
            return;
        }
        if (fds[0].revents & POLLIN) DrainWake();
        int rc = MOSQ_ERR_SUCCESS;
        int savedErrno = 0;
        if (sock >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            errno = 0;
            rc = mosquitto_loop_read(mosq, 64);
            savedErrno = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS && session->Socket() >= 0 && ((fds[1].revents & POLLOUT) || session->WantWrite())) {
            errno = 0;
            rc = mosquitto_loop_write(mosq, 64);
            savedErrno = errno;
            if (rc == MOSQ_ERR_SUCCESS) session->NoteWritten();
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        if (rc != MOSQ_ERR_SUCCESS || !failure.empty() || session->Socket() < 0) {
            if (rc == MOSQ_ERR_SUCCESS) rc = MOSQ_ERR_CONN_LOST;
            ConnectionEnded(rc, savedErrno);
            return;
        }
        if (session->ConnectTimedOut()) {
            Fail(session->TimeoutText(), "timeout");
            ConnectionFailed();
        }
    }

    void ConnectionEnded(int rc, int savedErrno) {
        if (ClosedWithoutConnack(rc, savedErrno)) {
            version = Version::k311;
            retryAtOnce = true;
            closedOnMqtt5 = true;
            if (!std::exchange(toldClosedOnMqtt5, true))
                Report(
                    "the broker closed the MQTT 5 connection without an answer: trying MQTT 3.1.1 (the sequence "
                    "number goes in the topic)");
            Fail("MQTT 5 closed", "mqtt5 closed");
        } else if (session->connected() && rc == MOSQ_ERR_CONN_LOST && session->libraryError().empty()) {
            Fail("", "lost");  // a connection that just ends is "connection lost", without more words
        } else if (session->connected()) {
            Fail(session->ErrorText(rc, savedErrno), session->ErrorKind(rc, savedErrno));
        } else {
            Fail("cannot connect to " + session->Address() + ": " + session->ErrorText(rc, savedErrno),
                 session->ErrorKind(rc, savedErrno));
        }
        ConnectionFailed();
    }

    void WaitForWake(Clock::time_point until) {
        pollfd fd{wakeFd, POLLIN, 0};
        if (poll(&fd, 1, PollTimeout(Clock::now(), until, 1000)) > 0) DrainWake();
    }

    // Stopping: acknowledgements on their way are taken for a moment (fewer re-sends next time).
    bool Drained() {
        Clock::time_point drain;
        {
            std::lock_guard lock(mutex);
            if (!stopping) return false;
            drain = drainUntil;
        }
        if (session->connected() && !window.empty() && Clock::now() < drain) {
            Pump(drain);
            return false;
        }
        return true;
    }

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void Run() {
        // SIGPIPE on a broken connection (OpenSSL writes with write()) stays pending instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        spool.Scan();
        nextAttempt = Clock::now();
        for (;;) {
            if (Stopping()) {
                if (Drained()) break;
                continue;
            }
            if (!session->open()) {
                if (Clock::now() < nextAttempt) {
                    WaitForWake(nextAttempt);
                } else {
                    Attempt();
                }
                continue;
            }
            if (session->connected() && window.empty() && Clock::now() - spool.lastScan() >= kIdleRescan) spool.Scan();
            FillWindow();
            if (!session->open()) continue;
            Pump(session->connected() ? Clock::now() + milliseconds(1000) : session->ConnectDeadline());
        }
        Teardown(true);
        std::lock_guard lock(mutex);
        exited = true;
        exitedChanged.notify_all();
    }
};

Forwarder::Forwarder(ForwarderOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Forwarder::~Forwarder() { Stop(); }

std::string Forwarder::Start() {
    if (started_) return {};
    State& s = *state_;
    if (!s.options.broker.Configured()) return "no broker configured";
    if (s.options.terminal.empty()) return "no terminal identifier: messages stay in the spool";
    s.terminalLevel = TopicLevel(s.options.terminal);
    s.version = s.options.broker.protocol == ProtocolChoice::kV311 ? Version::k311 : Version::k5;
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return std::string("eventfd: ") + std::strerror(errno);
    SessionOptions session;
    session.broker = s.options.broker;
    session.clientId = ClientId(s.options.terminal, s.options.instance);
    session.keepAliveSeconds = kKeepAliveSeconds;
    session.sessionExpirySeconds = kSessionExpirySeconds;
    session.sendMaximum = std::max(1, s.options.window);
    s.session = std::make_unique<Session>(std::move(session), s);
    std::shared_ptr<State> state = state_;
    try {
        thread_ = std::thread([state] { state->Run(); });
    } catch (const std::system_error& e) {
        return std::string("cannot start the forwarder thread: ") + e.what();
    }
    pthread_setname_np(thread_.native_handle(), "cvnmq-forward");
    started_ = true;
    return {};
}

void Forwarder::Notify(uint64_t seq, const std::string& fileName) {
    if (!started_) return;
    state_->spool.Add(seq, fileName);
    state_->Wake();
}

void Forwarder::Stop(std::chrono::milliseconds limit) {
    if (!started_) return;
    started_ = false;
    State& s = *state_;
    const auto deadline = Clock::now() + limit;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        s.drainUntil = Clock::now() + limit / 4;
    }
    s.Wake();
    bool exited = false;
    {
        std::unique_lock lock(s.mutex);
        exited = s.exitedChanged.wait_until(lock, deadline, [&] { return s.exited; });
    }
    if (exited) {
        thread_.join();
    } else {
        thread_.detach();  // it holds its own reference to the state and ends at its next check
    }
}

ForwarderStats Forwarder::Stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

}  // namespace cvnclient::mqtt
