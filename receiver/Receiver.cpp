#include "receiver/Receiver.h"

#include <dlfcn.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Files.h"
#include "receiver/ReportPayload.h"
#include "receiver/Topic.h"

namespace cvnreceive {

using Clock = std::chrono::steady_clock;

struct Receiver::Impl {
    mosquitto* client = nullptr;
    int stopFd = -1;
    bool connected = false;    // CONNACK accepted
    bool subscribed = false;
    bool sessionPresent = false;
    std::string libraryError;  // libmosquitto's last error line (TLS failures name the certificate problem)
    bool announce = true;      // the next connection is worth a line (the first, or after a loss)
    bool announceSubscription = false;
    std::string dbError;       // the last database failure told, so that a lasting one is told once
    std::string fatal;         // a refusal that retrying cannot mend
    // The transaction of one read.
    bool inBatch = false;
    bool batchFailed = false;
    std::vector<StoredReport> batchNew;
};

namespace {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The first line of the file, without its line end.
std::string ReadPassword(const std::string& path, std::string& error) {
    const std::optional<std::string> content = cvnclient::ReadWholeFile(path);
    if (!content) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return {};
    }
    std::string password = content->substr(0, content->find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

std::string ReasonText(int rc) {
    return rc >= 0x80 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

}  // namespace

struct Receiver::Callbacks {
    static void OnConnect(mosquitto* m, void* obj, int rc, int flags, const mosquitto_property*) {
        auto* self = static_cast<Receiver*>(obj);
        if (rc != 0) {
            self->impl_->fatal = "the broker refused the connection: " + ReasonText(rc);
            return;
        }
        self->impl_->connected = true;
        self->impl_->sessionPresent = (flags & 1) != 0;
        ++self->stats_.connections;
        if (self->onLog && std::exchange(self->impl_->announce, false)) {
            self->onLog("connected to " + self->options_.broker.host + ":" +
                        std::to_string(self->options_.broker.port) + " as " + self->options_.clientId + " (" +
                        (self->impl_->sessionPresent ? "session resumed" : "new session") + ")");
            self->impl_->announceSubscription = true;
        }
        // Also on a resumed session: the subscription is what the session is for.
        const int src = mosquitto_subscribe_v5(m, nullptr, kSubscription, 1, 0, nullptr);
        if (src != MOSQ_ERR_SUCCESS) self->impl_->fatal = std::string("subscribe: ") + mosquitto_strerror(src);
    }

    static void OnSubscribe(mosquitto*, void* obj, int, int count, const int* granted, const mosquitto_property*) {
        auto* self = static_cast<Receiver*>(obj);
        if (count < 1 || granted[0] >= 0x80) {
            self->impl_->fatal = std::string("the broker refused the subscription to ") + kSubscription + ": " +
                                 (count < 1 ? "no answer" : mosquitto_reason_string(granted[0]));
            return;
        }
        self->impl_->subscribed = true;
        if (self->onLog && std::exchange(self->impl_->announceSubscription, false)) {
            self->onLog(std::string("receiving ") + kSubscription + " at QoS 1");
        }
    }

    static void OnLibraryLog(mosquitto*, void* obj, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Receiver*>(obj)->impl_->libraryError = text;
    }

    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message, const mosquitto_property* props) {
        auto* self = static_cast<Receiver*>(obj);
        Impl& impl = *self->impl_;
        if (!impl.inBatch || impl.batchFailed) {
            impl.batchFailed = true;  // not acknowledged: it comes again
            return;
        }
        const std::string_view payload(static_cast<const char*>(message->payload),
                                       message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
        const std::string received = UtcNowIso8601();
        const std::string topic = message->topic != nullptr ? message->topic : "";
        std::string problem;
        const std::optional<MessageKey> key = ParseMessageKey(topic, props, problem);
        ReportStore::Outcome outcome;
        if (!key) {
            outcome = self->store_.StoreAnomaly(received, topic, "", std::nullopt, problem, payload);
        } else {
            DecodedPayload decoded = DecodePayload(payload);
            StoredReport report{key->terminal, key->sequence, key->messageType, std::move(decoded.action),
                                received, std::move(decoded.text), std::move(decoded.problem), 0};
            outcome = self->store_.StoreReport(report, payload);
            if (outcome == ReportStore::Outcome::kNew) impl.batchNew.push_back(std::move(report));
        }
        switch (outcome) {
            case ReportStore::Outcome::kNew: break;
            case ReportStore::Outcome::kDuplicate: ++self->stats_.duplicates; break;
            case ReportStore::Outcome::kAnomaly: ++self->stats_.anomalies; break;
            case ReportStore::Outcome::kFailed: impl.batchFailed = true; break;
        }
    }

    static void OnDisconnect(mosquitto*, void* obj, int, const mosquitto_property*) {
        auto* self = static_cast<Receiver*>(obj);
        self->impl_->connected = false;  // `subscribed` stays until the client is dropped: the loss is told by it
    }
};

Receiver::Receiver(ReportStore& store, ReceiverOptions options)
    : impl_(new Impl), store_(store), options_(std::move(options)) {
    InitLibrary();
    impl_->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Receiver::~Receiver() {
    if (impl_->client != nullptr) mosquitto_destroy(impl_->client);
    if (impl_->stopFd >= 0) close(impl_->stopFd);
    delete impl_;
}

void Receiver::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->stopFd, &one, sizeof one);
}

namespace {

// Says goodbye so that the acknowledgements already written reach the broker:
// DISCONNECT, the end of the sending side, then what the broker still sends is read
// and dropped (never acknowledged) until it closes. libmosquitto's own disconnect
// closes the socket at once, and a socket closed with unread data (the broker
// sends on while it holds queued messages) ends in a reset, which makes the broker
// drop what it had not read yet: the last acknowledgements, so that those messages
// would come again. The library's queue must be empty (nothing half written).
void SayGoodbye(mosquitto* m, bool tls) {
    const int fd = mosquitto_socket(m);
    if (fd < 0) return;
    static const unsigned char kDisconnect[2] = {0xE0, 0x00};  // DISCONNECT, normal disconnection
    bool sent = false;
    if (tls) {
        // The library's TLS connection: its OpenSSL is loaded with it.
        using SslWrite = int (*)(void*, const void*, int);
        const auto write = reinterpret_cast<SslWrite>(dlsym(RTLD_DEFAULT, "SSL_write"));
        void* ssl = mosquitto_ssl_get(m);
        sent = write != nullptr && ssl != nullptr && write(ssl, kDisconnect, 2) == 2;
    } else {
        sent = send(fd, kDisconnect, sizeof kDisconnect, MSG_NOSIGNAL) == 2;
    }
    if (!sent || shutdown(fd, SHUT_WR) != 0) return;
    const auto until = Clock::now() + std::chrono::seconds(1);
    char buffer[16384];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) < 0 && errno != EINTR) return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

bool StopRequested(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Waits up to `ms` for the stop request; true when it came.
bool WaitForStop(int stopFd, int ms) {
    pollfd p{stopFd, POLLIN, 0};
    return poll(&p, 1, std::max(ms, 0)) > 0;
}

}  // namespace

int Receiver::Run() {
    Impl& impl = *impl_;
    auto log = [this](const std::string& line) {
        if (onLog) onLog(line);
    };
    const auto start = Clock::now();
    const auto deadline =
        options_.forSeconds
            ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options_.forSeconds))
            : Clock::time_point::max();
    auto msLeft = [&]() -> int {
        if (deadline == Clock::time_point::max()) return 1000;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1000));
    };
    auto finished = [&] {
        return (options_.count && stats_.stored >= *options_.count) || Clock::now() >= deadline;
    };

    mosquitto_property* connectProps = nullptr;
    // The broker keeps the session (subscription and queued messages) while the receiver is away.
    mosquitto_property_add_int32(&connectProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
    int backoffMs = 100;
    bool reportedDown = false;
    int result = 0;

    auto dropClient = [&] {
        if (impl.client != nullptr) mosquitto_destroy(impl.client);
        impl.client = nullptr;
        impl.connected = impl.subscribed = false;
        impl.libraryError.clear();
    };
    // Sends what libmosquitto queued (acknowledgements, DISCONNECT), for at most `ms`.
    auto flush = [&](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (impl.client != nullptr && mosquitto_want_write(impl.client) && Clock::now() < until) {
            pollfd p{mosquitto_socket(impl.client), POLLOUT, 0};
            if (p.fd < 0 || poll(&p, 1, 50) < 0) break;
            if (mosquitto_loop_write(impl.client, 1) != MOSQ_ERR_SUCCESS) break;
        }
    };

    while (!finished() && !StopRequested(impl.stopFd)) {
        if (impl.client == nullptr) {
            mosquitto* m = mosquitto_new(options_.clientId.c_str(), false, this);
            if (m == nullptr) {
                log(std::string("cannot make an MQTT client: ") + std::strerror(errno));
                result = 1;
                break;
            }
            impl.client = m;
            mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
            mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, options_.receiveMaximum);
            // Queued packets are written by this loop only, after the commit.
            mosquitto_threaded_set(m, true);
            mosquitto_connect_v5_callback_set(m, &Callbacks::OnConnect);
            mosquitto_subscribe_v5_callback_set(m, &Callbacks::OnSubscribe);
            mosquitto_message_v5_callback_set(m, &Callbacks::OnMessage);
            mosquitto_disconnect_v5_callback_set(m, &Callbacks::OnDisconnect);
            mosquitto_log_callback_set(m, &Callbacks::OnLibraryLog);
            const cvnclient::mqtt::BrokerSettings& b = options_.broker;
            if (!b.user.empty()) {
                std::string error;
                std::string password = b.passwordFile.empty() ? std::string() : ReadPassword(b.passwordFile, error);
                if (!error.empty()) {
                    log(error);
                    result = 1;
                    break;
                }
                mosquitto_username_pw_set(m, b.user.c_str(), b.passwordFile.empty() ? nullptr : password.c_str());
                explicit_bzero(password.data(), password.size());
            }
            if (b.tls) {
                auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
                const int trc = mosquitto_tls_set(m, orNull(b.caFile), b.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                                  orNull(b.certFile), orNull(b.keyFile), nullptr);
                if (trc != MOSQ_ERR_SUCCESS) {
                    log("TLS settings: " +
                        std::string(trc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(trc)));
                    result = 1;
                    break;
                }
            }
            const int crc = mosquitto_connect_bind_v5(m, options_.broker.host.c_str(), options_.broker.port,
                                                      options_.keepAliveSeconds, nullptr, connectProps);
            if (crc != MOSQ_ERR_SUCCESS) {
                if (!reportedDown) {
                    impl.announce = true;
                    std::string why = crc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(crc);
                    if (!impl.libraryError.empty()) why += ": " + impl.libraryError;
                    log("cannot reach the broker " + options_.broker.host + ":" +
                        std::to_string(options_.broker.port) + ": " + why + "; retrying");
                    reportedDown = true;
                }
                dropClient();
                if (WaitForStop(impl.stopFd, std::min(backoffMs, msLeft()))) break;
                backoffMs = std::min(backoffMs * 2, 5000);
                continue;
            }
        }
        mosquitto* m = impl.client;
        pollfd fds[2] = {{mosquitto_socket(m), static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                         {impl.stopFd, POLLIN, 0}};
        if (poll(fds, 2, msLeft()) < 0 && errno != EINTR) break;
        bool lost = false;
        int lostRc = MOSQ_ERR_CONN_LOST;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // Everything the socket holds now goes into one transaction.
            if (!store_.Begin()) {
                impl.batchFailed = true;
            } else {
                impl.inBatch = true;
                impl.batchFailed = false;
                impl.batchNew.clear();
                int taken = 0;
                for (;;) {
                    const int rrc = mosquitto_loop_read(m, 1);
                    if (rrc != MOSQ_ERR_SUCCESS || mosquitto_socket(m) < 0) {
                        lost = true;
                        if (rrc != MOSQ_ERR_SUCCESS) lostRc = rrc;
                        break;
                    }
                    pollfd more{mosquitto_socket(m), POLLIN, 0};
                    // Enough for --count: what was not read is not acknowledged and stays at the broker.
                    const bool enough =
                        options_.count && stats_.stored + static_cast<int64_t>(impl.batchNew.size()) >= *options_.count;
                    if (impl.batchFailed || enough || ++taken >= options_.maxBatch || poll(&more, 1, 0) <= 0) break;
                }
                impl.inBatch = false;
                if (impl.batchFailed) {
                    store_.Rollback();
                } else if (!store_.Commit()) {
                    impl.batchFailed = true;
                } else {
                    ++stats_.commits;
                    if (!impl.dbError.empty()) {
                        log("database: storing again");
                        impl.dbError.clear();
                    }
                    for (const StoredReport& r : impl.batchNew) {
                        ++stats_.stored;
                        if (!r.problem.empty()) ++stats_.problems;
                        if (onStored) onStored(r);
                    }
                }
                impl.batchNew.clear();
            }
            if (impl.batchFailed) {
                if (store_.error() != impl.dbError) {
                    impl.dbError = store_.error();
                    log("database: " + impl.dbError + "; messages are not acknowledged until they can be stored");
                }
                // The acknowledgements of what was read must not leave: a new client
                // starts with an empty queue, and the broker sends the messages again.
                impl.batchFailed = false;
                dropClient();
                if (WaitForStop(impl.stopFd, 1000)) break;
                continue;
            }
        }
        if (!impl.fatal.empty()) {
            log(impl.fatal);
            result = 1;
            break;
        }
        if (!lost && mosquitto_want_write(m)) {
            const int wrc = mosquitto_loop_write(m, 1);
            if (wrc != MOSQ_ERR_SUCCESS) lost = true, lostRc = wrc;
        }
        if (!lost) {
            const int mrc = mosquitto_loop_misc(m);
            if (mrc != MOSQ_ERR_SUCCESS) lost = true, lostRc = mrc;
        }
        if (lost || mosquitto_socket(m) < 0) {
            if (!reportedDown) {
                impl.announce = true;
                std::string why = lostRc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(lostRc);
                if (!impl.libraryError.empty()) why += ": " + impl.libraryError;
                log((impl.subscribed ? "connection to the broker lost (" : "connection to the broker failed (") +
                    why + "); reconnecting");
                reportedDown = true;
            }
            dropClient();
            backoffMs = 100;
            if (WaitForStop(impl.stopFd, std::min(backoffMs, msLeft()))) break;
            continue;
        }
        if (impl.subscribed) {
            reportedDown = false;
            backoffMs = 100;
        }
    }
    if (impl.client != nullptr && impl.connected) {
        flush(2000);
        if (!mosquitto_want_write(impl.client)) SayGoodbye(impl.client, options_.broker.tls);
    }
    dropClient();
    mosquitto_property_free_all(&connectProps);
    return result;
}

}  // namespace cvnreceive
