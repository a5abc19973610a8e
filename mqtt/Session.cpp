/*
 * Manages one libmosquitto client per connection attempt: Open drops the previous client,
 * configures a new one with login and TLS, and only then starts a non-blocking connect.
 * libmosquitto calls back through static functions that receive the Session as their user pointer;
 * these update the connection state or the last library log line, and pass connection events on to
 * the owner's SessionEvents. Failure texts and kinds are put together from the return code, an
 * errno saved right after the failing call, and that log line. The retry delay and the password
 * file reading need no Session.
 */
#include "mqtt/Session.h"

#include <mqtt_protocol.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Files.h"

namespace cvnclient::mqtt {

namespace {

using std::chrono::milliseconds;

constexpr const char* kSystemCaDirectory = "/etc/ssl/certs";

// The library's global initialisation must precede any client; call_once keeps it to one run even
// when sessions on several threads open together.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

milliseconds RetryDelay(unsigned failures, milliseconds initial, milliseconds max, double random01) {
    if (failures == 0) return milliseconds(0);
    long long nominal = std::max<long long>(initial.count(), 1);
    // Doubling stops once max is reached, so a long run of failures cannot overflow. With initial
    // 1000 ms and max 30000 ms, failure 4 gives 8000, and failure 6 gives 32000, cut to 30000
    // below.
    for (unsigned i = 1; i < failures && nominal < max.count(); ++i) nominal *= 2;
    // A max smaller than initial does not shorten the delay: initial 5000 with max 1000 stays at
    // 5000.
    nominal = std::min<long long>(nominal, std::max(max.count(), initial.count()));
    random01 = std::clamp(random01, 0.0, 1.0);
    // The fixed half is rounded down and the random part covers the remainder, so an odd nominal
    // loses nothing: 8000 gives 4000 to 8000, and 5 gives 2 to 5.
    return milliseconds(nominal / 2 + static_cast<long long>(random01 * static_cast<double>(nominal - nominal / 2)));
}

milliseconds Backoff::Failed(bool healthy) {
    // The reset comes before the increment, so losing a healthy connection counts as failure 1 and
    // still waits around the initial delay, never zero.
    if (healthy) failures_ = 0;
    ++failures_;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    return RetryDelay(failures_, initial_, max_, uniform(random_));
}

std::string ReadPasswordFile(const std::string& path, std::string& password) {
    std::optional<std::string> content = ReadWholeFile(path);
    if (!content) return "cannot read the password file " + path + ": " + std::strerror(errno);
    // Without a newline `end` is npos and the whole content is taken. A file saved with CRLF line
    // ends loses its carriage return below, and an empty first line gives an empty password
    // without an error.
    const size_t end = content->find('\n');
    password.assign(*content, 0, end);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // A plain memset on a buffer about to be destroyed may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(content->data(), content->size());
    return {};
}

std::string LibraryText(const char* text) {
    std::string out = text == nullptr ? "" : text;
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::string ReasonText(Version version, int code) {
    if (version == Version::k311)
        return LibraryText(mosquitto_connack_string(code)) + " (code " + std::to_string(code) + ")";
    return LibraryText(mosquitto_reason_string(code)) + " (reason " + std::to_string(code) + ")";
}

std::optional<SessionFailure> Session::Open(Version version) {
    Close(false);
    InitLibrary();
    version_ = version;
    connectSent_ = false;
    // TlsFailure and ErrorText search this text, so a line left from the previous connection would
    // mislabel a failure of this one.
    libraryError_.clear();
    // Taken before the name lookup, so slow resolving uses up part of connectTimeout.
    attemptStarted_ = SessionClock::now();
    mosq_ = mosquitto_new(options_.clientId.c_str(), /*clean_session=*/false, this);
    if (mosq_ == nullptr)
        return SessionFailure{std::string("cannot create a client: ") + std::strerror(errno), "client", true, {}};
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         version == Version::k5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (options_.sendMaximum > 0) mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, options_.sendMaximum);
    if (options_.receiveMaximum > 0) mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, options_.receiveMaximum);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Marking the client as threaded makes the library queue packets instead of writing them at
    // once; no thread is started by this.
    if (options_.writeInLoopOnly) mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &OnPublish);
    mosquitto_subscribe_v5_callback_set(mosq_, &OnSubscribe);
    mosquitto_message_v5_callback_set(mosq_, &OnMessage);
    mosquitto_log_callback_set(mosq_, &OnLog);
    std::optional<SessionFailure> failure = Login();
    if (!failure) failure = Tls();
    const BrokerSettings& b = options_.broker;
    if (!failure) {
        if (version == Version::k5 && (options_.sessionExpirySeconds != 0 || options_.maximumPacketSize != 0)) {
            // libmosquitto takes CONNECT properties only from its blocking connect; given an
            // invalid port, that call keeps them and returns before connecting, and the
            // non-blocking connect below sends them.
            mosquitto_property* properties = nullptr;
            // Leaving the property out means the same as zero in MQTT 5: the session ends with the
            // connection.
            if (options_.sessionExpirySeconds != 0)
                mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                             options_.sessionExpirySeconds);
            // MQTT 5 forbids a zero here, so "no limit" can only be said by omitting the property.
            if (options_.maximumPacketSize != 0)
                mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, options_.maximumPacketSize);
            mosquitto_connect_bind_v5(mosq_, b.host.c_str(), -1, options_.keepAliveSeconds, nullptr, properties);
            mosquitto_property_free_all(&properties);
        }
        errno = 0;
        const int rc = mosquitto_connect_bind_async(mosq_, b.host.c_str(), b.port, options_.keepAliveSeconds, nullptr);
        // Saved at once, because building the texts below may change errno.
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string why = ErrorText(rc, savedErrno);
            failure =
                SessionFailure{"cannot connect to " + Address() + ": " + why, ErrorKind(rc, savedErrno), false, why};
        }
    }
    // Closing comes after the failure is composed and leaves open() false, so the owner has no
    // half-configured client to poll.
    if (failure) Close(false);
    return failure;
}

// Without a user name the login is anonymous and the password file is not even read. A user
// without a password file is sent with no password at all, which differs from an empty one.
std::optional<SessionFailure> Session::Login() {
    const BrokerSettings& b = options_.broker;
    if (b.user.empty()) return std::nullopt;
    std::string password;
    if (!b.passwordFile.empty()) {
        if (std::string error = ReadPasswordFile(b.passwordFile, password); !error.empty())
            return SessionFailure{error, "password file", true, {}};
    }
    const int rc =
        mosquitto_username_pw_set(mosq_, b.user.c_str(), b.passwordFile.empty() ? nullptr : password.c_str());
    // Wiped before the result is checked, so the refusal path leaves no password in this buffer
    // either.
    explicit_bzero(password.data(), password.size());
    if (rc != MOSQ_ERR_SUCCESS)
        return SessionFailure{"user name refused: " + LibraryText(mosquitto_strerror(rc)), "user", true, {}};
    return std::nullopt;
}

std::optional<SessionFailure> Session::Tls() {
    const BrokerSettings& b = options_.broker;
    if (!b.tls) return std::nullopt;
    // Verified against the CA given, else the system's; never without verification.
    // libmosquitto wants a CA file or directory with tls_set: the system's is the
    // directory of its trusted certificates (OpenSSL's default one too).
    const char* caPath = nullptr;
    if (b.caFile.empty()) {
        mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        caPath = kSystemCaDirectory;
    }
    errno = 0;
    int rc = mosquitto_tls_set(mosq_, b.caFile.empty() ? nullptr : b.caFile.c_str(), caPath,
                               b.certFile.empty() ? nullptr : b.certFile.c_str(),
                               b.keyFile.empty() ? nullptr : b.keyFile.c_str(), nullptr);
    // This errno belongs to tls_set alone. The later steps run only if the earlier ones succeeded,
    // so `rc` ends as the first failure.
    const int savedErrno = errno;
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
    // False keeps the host name check on, beside the certificate chain check requested above.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(savedErrno) : LibraryText(mosquitto_strerror(rc));
    return SessionFailure{
        "TLS settings refused: " + why + (libraryError_.empty() ? "" : ": " + libraryError_), "tls settings", true, {}};
}

// Does nothing without a client, so Open, the failure path and the destructor can all call it
// freely.
void Session::Close(bool graceful) {
    if (mosq_ == nullptr) return;
    if (graceful && connected_) {
        mosquitto_disconnect(mosq_);
        // Gives the queued DISCONNECT a chance to reach the socket before the client is destroyed;
        // there is no wait for a slow socket.
        mosquitto_loop_write(mosq_, 1);
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
}

// OnDisconnect leaves connected_ set and Close clears it, so whether an ended connection was
// stable has to be asked before Close.
bool Session::Stable() const { return connected_ && SessionClock::now() - connectedAt_ >= Backoff::kStableConnection; }

bool Session::ConnectTimedOut() const {
    return mosq_ != nullptr && !connected_ && SessionClock::now() >= ConnectDeadline();
}

std::string Session::TimeoutText() const {
    char text[96];
    std::snprintf(text, sizeof text, "no answer from the broker within %.1f s",
                  static_cast<double>(options_.broker.connectTimeout.count()) / 1000.0);
    return text;
}

// The log line counts as evidence because a TLS problem can surface under a general return code.
// It holds until another error or warning replaces it or Open clears it.
bool Session::TlsFailure(int rc, int savedErrno) const {
    return rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || libraryError_.find("OpenSSL") != std::string::npos ||
           (options_.broker.tls && rc == MOSQ_ERR_ERRNO && savedErrno == EPROTO);  // libmosquitto's TLS read error
}

// TLS is tested first, so such a failure has the one kind "tls" whatever code or errno came with
// it.
std::string Session::ErrorKind(int rc, int savedErrno) const {
    if (TlsFailure(rc, savedErrno)) return "tls";
    if (rc == MOSQ_ERR_ERRNO) return "errno " + std::to_string(savedErrno);
    return "library " + std::to_string(rc);
}

std::string Session::ErrorText(int rc, int savedErrno) const {
    if (TlsFailure(rc, savedErrno)) {
        std::string text = "TLS failure";
        if (libraryError_.find("certificate verify failed") != std::string::npos)
            text = "TLS: the broker's certificate is not trusted (wrong or missing CA, or a name that does not match)";
        // Tested last, so this wording wins if the line matches both phrases. The library's own
        // line is appended in either case.
        if (libraryError_.find("certificate required") != std::string::npos)
            text = "TLS: the broker wants a client certificate (--broker-cert, --broker-key)";
        return libraryError_.empty() ? text : text + ": " + libraryError_;
    }
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
    if (rc == MOSQ_ERR_EAI) return "the host name " + options_.broker.host + " cannot be resolved";
    return LibraryText(mosquitto_strerror(rc));
}

// --- libmosquitto's callbacks, handed on ---

void Session::OnConnect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* p) {
    auto* self = static_cast<Session*>(obj);
    // State is set before the event is passed on, so the owner's handler already sees connected()
    // as true. A refusal (nonzero rc) is passed on too, with connected_ still false.
    if (rc == 0) {
        self->connected_ = true;
        self->connectedAt_ = SessionClock::now();
    }
    self->events_.OnConnect(rc, flags, p);
}

void Session::OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property* p) {
    static_cast<Session*>(obj)->events_.OnDisconnect(rc, p);
}

void Session::OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property* p) {
    static_cast<Session*>(obj)->events_.OnPublish(mid, reason, p);
}

void Session::OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted, const mosquitto_property* p) {
    static_cast<Session*>(obj)->events_.OnSubscribe(mid, count, granted, p);
}

// The message belongs to the library and is freed after the callback, so a handler must copy what
// it wants to keep.
void Session::OnMessage(mosquitto*, void* obj, const mosquitto_message* message, const mosquitto_property* p) {
    static_cast<Session*>(obj)->events_.OnMessage(message, p);
}

void Session::OnLog(mosquitto*, void* obj, int level, const char* text) {
    // `level` is a bit mask. Notices and debug lines are dropped so that they cannot overwrite the
    // error that explains a failure.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
    static_cast<Session*>(obj)->libraryError_ = text;
}

}  // namespace cvnclient::mqtt
