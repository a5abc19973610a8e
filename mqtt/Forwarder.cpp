#include "mqtt/Forwarder.h"

#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/Files.h"
#include "mqtt/Protocol.h"

namespace cvnclient::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeepAliveSeconds = 60;
// How long the broker keeps the session of a terminal that went away (MQTT 5).
constexpr uint32_t kSessionExpirySeconds = 24 * 3600;
// A connection lost sooner than this after its CONNACK does not reset the delay:
// a broker that accepts and then drops at once (a session taken over by a clone
// with the same terminal identifier, say) is not hammered.
constexpr milliseconds kStableConnection{10000};
// With nothing to send, the spool is read again this often: files put back by hand
// (a spool directory restored from elsewhere) are found without a new push.
constexpr milliseconds kIdleRescan{10000};
// The largest payload an MQTT packet can carry, less room for the topic and properties.
constexpr size_t kMaxPayload = 268435455u - 65536u;

std::once_flag g_libraryInit;

constexpr const char* kSystemCaDirectory = "/etc/ssl/certs";

int PollTimeout(Clock::time_point now, Clock::time_point until, int cap) {
    if (until <= now) return 0;
    const auto ms = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, cap));
}

// libmosquitto's texts end in a full stop; ours go on after them.
std::string LibraryText(const char* text) {
    std::string out = text == nullptr ? "" : text;
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::string ReadPasswordFile(const std::string& path, std::string& password) {
    const auto content = ReadWholeFile(path);
    if (!content) return "cannot read the password file " + path + ": " + std::strerror(errno);
    std::string text = *content;
    const size_t end = text.find('\n');
    password.assign(text, 0, end);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    explicit_bzero(text.data(), text.size());
    return {};
}

}  // namespace

std::chrono::milliseconds RetryDelay(unsigned failures, milliseconds initial, milliseconds max, double random01) {
    if (failures == 0) return milliseconds(0);
    long long nominal = std::max<long long>(initial.count(), 1);
    for (unsigned i = 1; i < failures && nominal < max.count(); ++i) nominal *= 2;
    nominal = std::min<long long>(nominal, std::max(max.count(), initial.count()));
    random01 = std::clamp(random01, 0.0, 1.0);
    return milliseconds(nominal / 2 + static_cast<long long>(random01 * static_cast<double>(nominal - nominal / 2)));
}

bool ParseSpoolName(const std::string& name, uint64_t& seq, std::string& type) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 20 || digits >= name.size() || name[digits] != '_') return false;
    if (name.size() < digits + 1 + 1 + 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint64_t d = static_cast<uint64_t>(name[i] - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    if (value == 0 || value > kMaxSequence) return false;
    seq = value;
    type = name.substr(digits + 1, name.size() - digits - 1 - 4);
    return true;
}

struct Forwarder::State {
    explicit State(ForwarderOptions o) : options(std::move(o)) {}
    ~State() {
        if (wakeFd >= 0) close(wakeFd);
    }

    ForwarderOptions options;
    std::string terminalLevel;
    std::string clientId;
    int wakeFd = -1;

    // Shared with the pushing threads and Stop.
    std::mutex mutex;
    std::map<uint64_t, std::string> pending;  // every message file not yet acknowledged, by sequence
    bool stopping = false;
    Clock::time_point drainUntil;
    bool exited = false;
    std::condition_variable exitedChanged;
    ForwarderStats stats;

    // The thread's own.
    struct InFlight {
        uint64_t seq;
        std::string name;
        size_t bytes;
    };
    struct mosquitto* mosq = nullptr;
    Version version = Version::k5;
    bool connected = false;
    Clock::time_point attemptStarted;
    Clock::time_point connectedAt;
    Clock::time_point nextAttempt;
    unsigned failures = 0;
    std::string failure;     // why the current attempt or connection failed (first reason found)
    std::string failureKind;
    bool retryAtOnce = false;  // the broker wants 3.1.1: try again without a delay
    std::string lastLibraryError;
    std::map<int, InFlight> inFlight;  // by packet id
    std::set<uint64_t> inFlightSeqs;
    std::set<uint64_t> skipped;  // refused or unreadable on this connection: tried again on the next
    size_t inFlightBytes = 0;
    std::string lastKind;  // of the last line reported
    std::mt19937_64 random{std::random_device{}()};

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

    Clock::time_point lastScan;

    void ScanSpool() {
        lastScan = Clock::now();
        std::map<uint64_t, std::string> found;
        if (DIR* dir = opendir(options.spoolDirectory.c_str())) {
            while (dirent* entry = readdir(dir)) {
                uint64_t seq = 0;
                std::string type;
                if (ParseSpoolName(entry->d_name, seq, type)) found.emplace(seq, entry->d_name);
            }
            closedir(dir);
        }
        std::lock_guard lock(mutex);
        pending.merge(found);
    }

    void Fail(const std::string& reason, const std::string& kind) {
        if (!failure.empty()) return;
        failure = reason;
        failureKind = kind;
    }

    bool TlsFailure(int rc, int savedErrno) const {
        return rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
               lastLibraryError.find("OpenSSL") != std::string::npos ||
               (options.broker.tls && rc == MOSQ_ERR_ERRNO && savedErrno == EPROTO);  // libmosquitto's TLS read error
    }

    std::string ErrorKind(int rc, int savedErrno) const {
        if (TlsFailure(rc, savedErrno)) return "tls";
        if (rc == MOSQ_ERR_ERRNO) return "errno " + std::to_string(savedErrno);
        return "library " + std::to_string(rc);
    }

    static std::string ConnackText(Version v, int rc) {
        if (v == Version::k311) return LibraryText(mosquitto_connack_string(rc)) + " (code " + std::to_string(rc) + ")";
        return LibraryText(mosquitto_reason_string(rc)) + " (reason " + std::to_string(rc) + ")";
    }

    std::string ErrorText(int rc, int savedErrno) const {
        if (TlsFailure(rc, savedErrno)) {
            std::string text = "TLS failure";
            if (lastLibraryError.find("certificate verify failed") != std::string::npos)
                text = "TLS: the broker's certificate is not trusted (wrong or missing CA, or a name that does not match)";
            if (lastLibraryError.find("certificate required") != std::string::npos)
                text = "TLS: the broker wants a client certificate (--broker-cert, --broker-key)";
            return lastLibraryError.empty() ? text : text + ": " + lastLibraryError;
        }
        if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
        if (rc == MOSQ_ERR_EAI) return "the host name " + options.broker.host + " cannot be resolved";
        return LibraryText(mosquitto_strerror(rc));
    }

    // --- libmosquitto callbacks (run on this thread, inside the loop calls) ---

    static void OnConnect(struct mosquitto*, void* obj, int rc, int flags, const mosquitto_property*) {
        auto* s = static_cast<State*>(obj);
        if (rc == 0) {
            s->connected = true;
            s->connectedAt = Clock::now();
            s->skipped.clear();
            {
                std::lock_guard lock(s->mutex);
                s->stats.connected = true;
                s->stats.sessionPresent = (flags & 1) != 0;
                ++s->stats.connections;
            }
            s->Report(std::string("connected (MQTT ") + (s->version == Version::k5 ? "5" : "3.1.1") +
                      "); forwarding the spool");
            s->ScanSpool();
            return;
        }
        const bool wants311 = rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
        if (s->version == Version::k5 && wants311 && s->options.broker.protocol == ProtocolChoice::kAuto) {
            s->version = Version::k311;
            s->retryAtOnce = true;
            s->Report("the broker does not speak MQTT 5: using MQTT 3.1.1 (the sequence number goes in the topic)");
            s->Fail("MQTT 5 refused", "mqtt5");
            return;
        }
        std::string text = "refused the connection: " + ConnackText(s->version, rc);
        const bool login = s->version == Version::k311 ? rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD ||
                                                             rc == CONNACK_REFUSED_NOT_AUTHORIZED
                                                       : rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
                                                             rc == MQTT_RC_NOT_AUTHORIZED;
        if (login) text += ": check the user name and the password file (or the broker's access rules)";
        s->Fail(text, "connack " + std::to_string(rc));
    }

    static void OnDisconnect(struct mosquitto*, void* obj, int rc, const mosquitto_property*) {
        auto* s = static_cast<State*>(obj);
        if (rc == 0) return;  // ours
        if (rc >= 128) {
            std::string text = "closed the connection: " + ConnackText(Version::k5, rc);
            if (rc == MQTT_RC_SESSION_TAKEN_OVER)
                text += ": another client connected as " + s->clientId + " (two machines with one terminal identifier?)";
            s->Fail(text, "disconnect " + std::to_string(rc));
        }
    }

    static void OnPublish(struct mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
        auto* s = static_cast<State*>(obj);
        const auto it = s->inFlight.find(mid);
        if (it == s->inFlight.end()) return;
        const InFlight message = std::move(it->second);
        s->inFlight.erase(it);
        s->inFlightSeqs.erase(message.seq);
        s->inFlightBytes -= message.bytes;
        if (reason >= 128) {
            // Refused, not stored by the broker: the file stays and is offered again on the next connection.
            s->skipped.insert(message.seq);
            s->Report("refused message " + message.name + ": " + ConnackText(Version::k5, reason) +
                      "; it stays in the spool");
            return;
        }
        if (unlink(JoinPath(s->options.spoolDirectory, message.name).c_str()) != 0 && errno != ENOENT) {
            s->Report("cannot remove the sent message " + message.name + ": " + std::strerror(errno));
        }
        std::lock_guard lock(s->mutex);
        s->pending.erase(message.seq);
        ++s->stats.acknowledged;
    }

    static void OnLog(struct mosquitto*, void* obj, int level, const char* text) {
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
        static_cast<State*>(obj)->lastLibraryError = text;
    }

    // --- the connection ---

    void Teardown(bool graceful) {
        if (mosq == nullptr) return;
        if (graceful && connected) {
            mosquitto_disconnect(mosq);
            mosquitto_loop_write(mosq, 1);
        }
        mosquitto_destroy(mosq);
        mosq = nullptr;
        connected = false;
        // Whatever was in flight is still a file and still pending: the next connection sends it first.
        inFlight.clear();
        inFlightSeqs.clear();
        inFlightBytes = 0;
        std::lock_guard lock(mutex);
        stats.connected = false;
    }

    void ConnectionFailed() {
        const bool wasConnected = connected;
        const bool wasStable = connected && Clock::now() - connectedAt >= kStableConnection;
        Teardown(false);
        if (wasStable) failures = 0;
        if (retryAtOnce) {
            retryAtOnce = false;
            nextAttempt = Clock::now();
        } else {
            ++failures;
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            nextAttempt = Clock::now() + RetryDelay(failures, options.broker.retryInitial, options.broker.retryMax,
                                                    uniform(random));
            std::string text = wasConnected ? "connection lost" + (failure.empty() ? std::string() : ": " + failure)
                                            : (failure.empty() ? std::string("cannot connect") : failure);
            Report(text + "; messages stay in the spool, retrying", (wasConnected ? "lost " : "failed ") + failureKind);
        }
        failure.clear();
        failureKind.clear();
    }

    void Attempt() {
        failure.clear();
        lastLibraryError.clear();
        attemptStarted = Clock::now();
        {
            std::lock_guard lock(mutex);
            ++stats.attempts;
        }
        const BrokerSettings& b = options.broker;
        mosq = mosquitto_new(clientId.c_str(), /*clean_session=*/false, this);
        if (mosq == nullptr) {
            Fail(std::string("cannot create a client: ") + std::strerror(errno), "client");
            ConnectionFailed();
            return;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                             version == Version::k5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, std::max(1, options.window));
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_v5_callback_set(mosq, &OnConnect);
        mosquitto_disconnect_v5_callback_set(mosq, &OnDisconnect);
        mosquitto_publish_v5_callback_set(mosq, &OnPublish);
        mosquitto_log_callback_set(mosq, &OnLog);
        if (!b.user.empty()) {
            std::string password;
            if (!b.passwordFile.empty()) {
                if (std::string error = ReadPasswordFile(b.passwordFile, password); !error.empty()) {
                    Fail(error, "password file");
                    ConnectionFailed();
                    return;
                }
            }
            const int rc = mosquitto_username_pw_set(mosq, b.user.c_str(),
                                                     b.passwordFile.empty() ? nullptr : password.c_str());
            explicit_bzero(password.data(), password.size());
            if (rc != MOSQ_ERR_SUCCESS) {
                Fail(std::string("user name refused: ") + LibraryText(mosquitto_strerror(rc)), "user");
                ConnectionFailed();
                return;
            }
        }
        if (b.tls) {
            // Verified against the CA given, else the system's; never without verification.
            // libmosquitto wants a CA file or directory with tls_set: the system's is the
            // directory of its trusted certificates (OpenSSL's default one too).
            const char* caPath = nullptr;
            if (b.caFile.empty()) {
                mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
                caPath = kSystemCaDirectory;
            }
            int rc = mosquitto_tls_set(mosq, b.caFile.empty() ? nullptr : b.caFile.c_str(), caPath,
                                       b.certFile.empty() ? nullptr : b.certFile.c_str(),
                                       b.keyFile.empty() ? nullptr : b.keyFile.c_str(), nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                Fail(std::string("TLS settings refused: ") + LibraryText(mosquitto_strerror(rc)) +
                         (lastLibraryError.empty() ? "" : ": " + lastLibraryError),
                     "tls settings");
                ConnectionFailed();
                return;
            }
        }
        if (version == Version::k5) {
            // libmosquitto takes CONNECT properties only from its blocking connect; given an
            // invalid port, that call keeps them and returns before connecting, and the
            // non-blocking connect below sends them.
            mosquitto_property* properties = nullptr;
            mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySeconds);
            mosquitto_connect_bind_v5(mosq, b.host.c_str(), -1, kKeepAliveSeconds, nullptr, properties);
            mosquitto_property_free_all(&properties);
        }
        errno = 0;
        const int rc = mosquitto_connect_bind_async(mosq, b.host.c_str(), b.port, kKeepAliveSeconds, nullptr);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            Fail("cannot connect to " + b.host + ":" + std::to_string(b.port) + ": " + ErrorText(rc, savedErrno),
                 ErrorKind(rc, savedErrno));
            ConnectionFailed();
        }
    }

    // Publishes from the oldest pending file until the window is full.
    void FillWindow() {
        while (connected && static_cast<int>(inFlight.size()) < std::max(1, options.window) &&
               (inFlight.empty() || inFlightBytes < options.windowBytes)) {
            uint64_t seq = 0;
            std::string name;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (const auto& [s, n] : pending) {
                    if (inFlightSeqs.count(s) == 0 && skipped.count(s) == 0) {
                        seq = s;
                        name = n;
                        break;
                    }
                }
            }
            if (seq == 0) return;
            std::string type;
            uint64_t parsed = 0;
            ParseSpoolName(name, parsed, type);
            const std::string path = JoinPath(options.spoolDirectory, name);
            const auto payload = ReadWholeFile(path);
            if (!payload) {
                if (errno == ENOENT) {
                    std::lock_guard lock(mutex);
                    pending.erase(seq);
                } else {
                    Report("cannot read " + path + ": " + std::strerror(errno) + "; it stays in the spool");
                    skipped.insert(seq);
                }
                continue;
            }
            if (payload->size() > kMaxPayload) {
                Report("message " + name + " is larger than MQTT allows; it stays in the spool");
                skipped.insert(seq);
                continue;
            }
            const std::string topic = PublishTopic(terminalLevel, TopicLevel(type), seq, version);
            mosquitto_property* properties = nullptr;
            if (version == Version::k5) {
                mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, std::string(kContentType).c_str());
                mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                                   std::string(kSequenceProperty).c_str(), SequenceText(seq).c_str());
            }
            int mid = 0;
            const int rc = mosquitto_publish_v5(mosq, &mid, topic.c_str(), static_cast<int>(payload->size()),
                                                payload->data(), kQos, false, properties);
            mosquitto_property_free_all(&properties);
            if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE) {
                Report("message " + name + " is larger than the broker accepts; it stays in the spool");
                skipped.insert(seq);
                continue;
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                Fail(std::string("publish failed: ") + LibraryText(mosquitto_strerror(rc)), "publish");
                ConnectionFailed();
                return;
            }
            inFlight[mid] = InFlight{seq, name, payload->size()};
            inFlightSeqs.insert(seq);
            inFlightBytes += payload->size();
            std::lock_guard lock(mutex);
            ++stats.published;
        }
    }

    // One wait on the socket and the wake-up event, then the library's I/O.
    void Pump(Clock::time_point until) {
        const int sock = mosquitto_socket(mosq);
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0}};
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
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 &&
            ((fds[1].revents & POLLOUT) || mosquitto_want_write(mosq))) {
            errno = 0;
            rc = mosquitto_loop_write(mosq, 64);
            savedErrno = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        if (rc != MOSQ_ERR_SUCCESS || !failure.empty() || mosquitto_socket(mosq) < 0) {
            if (rc == MOSQ_ERR_SUCCESS) rc = MOSQ_ERR_CONN_LOST;
            // A connection that just ends is "connection lost", without more words.
            const bool plainLoss = connected && rc == MOSQ_ERR_CONN_LOST && lastLibraryError.empty();
            if (plainLoss) {
                Fail("", "lost");
            } else if (connected) {
                Fail(ErrorText(rc, savedErrno), ErrorKind(rc, savedErrno));
            } else {
                Fail("cannot connect to " + options.broker.host + ":" + std::to_string(options.broker.port) + ": " +
                         ErrorText(rc, savedErrno),
                     ErrorKind(rc, savedErrno));
            }
            ConnectionFailed();
            return;
        }
        if (!connected && Clock::now() - attemptStarted >= options.broker.connectTimeout) {
            char text[96];
            std::snprintf(text, sizeof text, "no answer from the broker within %.1f s",
                          static_cast<double>(options.broker.connectTimeout.count()) / 1000.0);
            Fail(text, "timeout");
            ConnectionFailed();
        }
    }

    void WaitForWake(Clock::time_point until) {
        pollfd fd{wakeFd, POLLIN, 0};
        if (poll(&fd, 1, PollTimeout(Clock::now(), until, 1000)) > 0) DrainWake();
    }

    void Run() {
        // SIGPIPE on a broken connection (OpenSSL writes with write()) stays pending instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ScanSpool();
        nextAttempt = Clock::now();
        for (;;) {
            bool stop = false;
            Clock::time_point drain;
            {
                std::lock_guard lock(mutex);
                stop = stopping;
                drain = drainUntil;
            }
            if (stop) {
                // Acknowledgements on their way are taken for a moment: fewer re-sends next time.
                if (mosq != nullptr && connected && !inFlight.empty() && Clock::now() < drain) {
                    Pump(drain);
                    continue;
                }
                break;
            }
            if (mosq == nullptr) {
                if (Clock::now() < nextAttempt) {
                    WaitForWake(nextAttempt);
                    continue;
                }
                Attempt();
                continue;
            }
            if (connected && inFlight.empty() && Clock::now() - lastScan >= kIdleRescan) ScanSpool();
            FillWindow();
            if (mosq == nullptr) continue;
            Pump(connected ? Clock::now() + milliseconds(1000) : attemptStarted + options.broker.connectTimeout);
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
    s.clientId = ClientId(s.options.terminal);
    s.version = s.options.broker.protocol == ProtocolChoice::kV311 ? Version::k311 : Version::k5;
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return std::string("eventfd: ") + std::strerror(errno);
    std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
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
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.emplace(seq, fileName);
    }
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
