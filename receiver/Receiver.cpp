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
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/Protocol.h"
#include "mqtt/Session.h"
#include "receiver/InstanceWatch.h"
#include "receiver/MessageTypes.h"
#include "receiver/ReportPayload.h"
#include "receiver/Topic.h"

namespace cvnreceive {

namespace {

using Clock = std::chrono::steady_clock;
using cvnclient::mqtt::Session;
using cvnclient::mqtt::SessionFailure;

cvnclient::mqtt::SessionOptions SessionOptionsOf(const ReceiverOptions& o) {
    cvnclient::mqtt::SessionOptions s;
    s.broker = o.broker;
    s.clientId = o.clientId;
    s.keepAliveSeconds = o.keepAliveSeconds;
    // The broker keeps the session (subscription and queued messages) while the receiver is away.
    s.sessionExpirySeconds = UINT32_MAX;
    s.receiveMaximum = o.receiveMaximum;
    // Acknowledgements leave only after the commit, from the loop.
    s.writeInLoopOnly = true;
    // The broker sends no larger message to this client (it discards it as if
    // delivered, so that its number shows up as a gap).
    s.maximumPacketSize = static_cast<uint32_t>(o.maxSize + kPacketHeadroom);
    return s;
}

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

// What a publisher chose (a topic level, a <Reporter>) as it goes into a line of
// standard error: control characters would steer the operator's terminal.
std::string Printable(std::string_view text, size_t max = 200) {
    std::string out;
    for (char c : text.substr(0, max)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
    }
    if (text.size() > max) out += "...";
    return out;
}

std::string InstanceText(const std::string& instance) {
    return instance.empty() ? std::string("(no instance)") : "instance " + instance;
}

std::string RangeText(int64_t first, int64_t last) {
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

double MonotonicSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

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

std::string SubscriptionOf(const std::string& shareGroup) {
    return shareGroup.empty() ? std::string(kSubscription) : "$share/" + shareGroup + "/" + kSubscription;
}

bool ValidShareGroup(const std::string& group) {
    return !group.empty() && group.find_first_of("/+#") == std::string::npos;
}

// The loop's state, and its steps: connect (after the reconnection delay), read
// what the socket holds into one transaction, then write the acknowledgements that
// reading queued; a lost connection or a failed commit drops the client.
struct Receiver::Impl final : cvnclient::mqtt::SessionEvents {
    explicit Impl(Receiver& receiver)
        : self(receiver),
          session(SessionOptionsOf(receiver.options_), *this),
          backoff(receiver.options_.broker),
          watch(receiver.options_.sameTimeWindowSeconds),
          subscription(SubscriptionOf(receiver.options_.shareGroup)) {}

    Receiver& self;
    Session session;
    cvnclient::mqtt::Backoff backoff;
    InstanceWatch watch;
    const std::string subscription;
    int stopFd = -1;
    Clock::time_point deadline = Clock::time_point::max();  // of --for
    Clock::time_point nextAttempt;
    bool subscribed = false;
    bool announce = true;  // the next connection is worth a line (the first, or after a loss)
    bool announceSubscription = false;
    bool reportedDown = false;  // the loss is told once, until the next subscription
    bool stored = false;        // messages were committed on this connection
    size_t batchRead = 0;
    std::string dbError;  // the last database failure told, so that a lasting one is told once
    std::string fatal;    // a refusal that retrying cannot mend
    // The transaction of one read.
    bool inBatch = false;
    bool batchFailed = false;
    int64_t batchBytes = 0;
    std::vector<MessageKey> batchNew;     // read back after the commit for onStored: the texts are not held
    std::vector<std::string> batchLines;  // told once the commit stands
    int64_t batchRefused = 0, batchAnomalies = 0, batchDuplicates = 0, batchOpened = 0, batchClosed = 0;
    bool toldExpiry = false;

    void Log(const std::string& line) const {
        if (self.onLog) self.onLog(line);
    }

    bool Finished() const {
        return (self.options_.count && self.stats_.stored >= *self.options_.count) || Clock::now() >= deadline;
    }

    // The poll timeout: at most a second, and no later than --for.
    int MsLeft(Clock::time_point until = Clock::time_point::max()) const {
        const auto end = std::min(until, deadline);
        if (end == Clock::time_point::max()) return 1000;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }

    // --- what the connection tells ---

    void OnConnect(int rc, int flags, const mosquitto_property* props) override {
        if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1) {
            // A 3.1.1 broker's "unacceptable protocol version": it cannot carry the "seq" and
            // "instance" properties nor keep an MQTT 5 session, without which reports are lost.
            fatal = "the broker " + session.Address() +
                    " does not speak MQTT 5, which the receiver needs (its session, and the \"seq\" and "
                    "\"instance\" properties of the reports): use a broker with MQTT 5 (mosquitto 1.6 or later)";
            return;
        }
        if (rc != 0) {
            fatal =
                "the broker refused the connection: " + cvnclient::mqtt::ReasonText(cvnclient::mqtt::Version::k5, rc);
            return;
        }
        uint8_t maximumQos = 2;
        if (mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &maximumQos, false) != nullptr &&
            maximumQos < 1) {
            fatal = "the broker " + session.Address() +
                    " offers QoS 0 only: the receiver needs QoS 1 (a message acknowledged once stored)";
            return;
        }
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &expiry, false) != nullptr &&
            expiry != UINT32_MAX && !std::exchange(toldExpiry, true)) {
            Log("the broker keeps the session for " + std::to_string(expiry) +
                " s only: reports published while the receiver is away longer are lost");
        }
        ++self.stats_.connections;
        if (std::exchange(announce, false)) {
            Log("connected to " + session.Address() + " as " + self.options_.clientId + " (" +
                ((flags & 1) != 0 ? "session resumed" : "new session") + ")");
            announceSubscription = true;
        }
        // Also on a resumed session: the subscription is what the session is for.
        const int src = mosquitto_subscribe_v5(session.client(), nullptr, subscription.c_str(), 1, 0, nullptr);
        if (src != MOSQ_ERR_SUCCESS) fatal = std::string("subscribe: ") + mosquitto_strerror(src);
    }

    void OnSubscribe(int, int count, const int* granted, const mosquitto_property*) override {
        if (count >= 1 && granted[0] == 0) {
            fatal = "the broker granted the subscription to " + subscription +
                    " at QoS 0 only: the receiver needs QoS 1 (a message acknowledged once stored)";
            return;
        }
        if (count < 1 || granted[0] >= 0x80) {
            fatal = "the broker refused the subscription to " + subscription + ": " +
                    (count < 1 ? "no answer" : mosquitto_reason_string(granted[0]));
            return;
        }
        subscribed = true;
        if (std::exchange(announceSubscription, false)) Log("receiving " + subscription + " at QoS 1");
    }

    void OnMessage(const mosquitto_message* message, const mosquitto_property* props) override {
        if (!inBatch || batchFailed) {
            batchFailed = true;  // not acknowledged: it comes again
            return;
        }
        ++batchRead;
        const std::string_view payload(static_cast<const char*>(message->payload),
                                       message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
        batchBytes += static_cast<int64_t>(payload.size());
        const std::string received = UtcNowIso8601();
        const std::string topic = message->topic != nullptr ? message->topic : "";
        std::string problem;
        const std::optional<MessageKey> key = ParseMessageKey(topic, props, problem);
        std::string_view kept = payload;
        if (static_cast<int64_t>(payload.size()) > self.options_.maxSize) {
            problem = "larger than --max-size " + std::to_string(self.options_.maxSize) + ": " +
                      std::to_string(payload.size()) + " bytes (the first " + std::to_string(kOversizePrefix) +
                      " kept)";
            kept = payload.substr(0, kOversizePrefix);
        } else if (key && !IsKnownMessageType(key->messageType)) {
            problem = "unknown message type \"" + key->messageType + "\"";
        }
        if (!key || !problem.empty()) return Refuse(received, topic, key, problem, kept);

        DecodedPayload decoded = DecodePayload(payload);
        if (!decoded.problem.empty()) return Refuse(received, topic, key, decoded.problem, payload);
        if (cvnclient::mqtt::TopicLevel(decoded.reporter) != key->terminal) {
            return Refuse(received, topic, key,
                          "the report's <Reporter> \"" + decoded.reporter + "\" is not the topic's terminal \"" +
                              key->terminal + "\"",
                          payload);
        }
        StoredReport report{key->terminal,
                            key->instance,
                            key->sequence,
                            key->messageType,
                            std::move(decoded.action),
                            received,
                            std::move(decoded.text),
                            "",
                            0};
        if (!ClaimTerminal(report.terminal)) {
            batchFailed = true;
            return;
        }
        std::vector<Gap> gaps;
        switch (self.store_.StoreReport(report, payload, &gaps)) {
            case ReportStore::Outcome::kNew:
                batchNew.push_back(*key);
                break;
            case ReportStore::Outcome::kDuplicate:
                ++batchDuplicates;
                break;
            case ReportStore::Outcome::kAnomaly:
                ++batchAnomalies;
                break;
            case ReportStore::Outcome::kFailed:
                batchFailed = true;
                return;
        }
        for (const Gap& g : gaps) {
            const std::string range = "terminal " + Printable(g.terminal) + " " + InstanceText(g.instance) + ": " +
                                      RangeText(g.first, g.last);
            if (g.closed) {
                ++batchClosed;
                batchLines.push_back(range + " received late: the gap is closed");
            } else {
                ++batchOpened;
                batchLines.push_back(range + " missing");
            }
        }
    }

    // The terminal's rows for this transaction. Held by another receiver: what this
    // transaction holds is committed first (its acknowledgements leave with the
    // rest), then the claim waits, holding nothing.
    bool ClaimTerminal(const std::string& terminal) {
        switch (self.store_.ClaimTerminal(terminal, false)) {
            case ReportStore::Claim::kHeld:
                return true;
            case ReportStore::Claim::kFailed:
                return false;
            case ReportStore::Claim::kBusy:
                break;
        }
        EndBatch();
        if (batchFailed || !self.store_.Begin()) return false;
        return self.store_.ClaimTerminal(terminal, true) == ReportStore::Claim::kHeld;
    }

    // Kept in the anomalies with the reason; told once committed.
    void Refuse(const std::string& received, const std::string& topic, const std::optional<MessageKey>& key,
                const std::string& problem, std::string_view payload) {
        const ReportStore::Outcome outcome =
            key ? self.store_.StoreAnomaly(received, topic, key->terminal, key->sequence, problem, payload,
                                           key->instance)
                : self.store_.StoreAnomaly(received, topic, "", std::nullopt, problem, payload);
        if (outcome == ReportStore::Outcome::kFailed) {
            batchFailed = true;
            return;
        }
        ++batchRefused;
        ++batchAnomalies;
        std::string where = Printable(topic);
        if (key && topic.find('/' + std::to_string(key->sequence)) == std::string::npos)
            where += " #" + std::to_string(key->sequence);
        batchLines.push_back("refused " + where + ": " + Printable(problem, 400));
    }

    // --- the steps ---

    // A new connection once the delay is over; false when the receiver must end
    // (`result` set for a fault of its own settings, else stopped while waiting).
    bool Connect(int& result) {
        if (Clock::now() < nextAttempt) return !WaitForStop(stopFd, MsLeft(nextAttempt));
        if (const std::optional<SessionFailure> f = session.Open(cvnclient::mqtt::Version::k5)) {
            if (f->local) {
                Log(f->text);
                result = 1;
                return false;
            }
            if (!std::exchange(reportedDown, true)) {
                announce = true;
                Log("cannot reach the broker " + session.Address() + ": " + f->detail + "; retrying");
            }
            RetryLater();
            return true;
        }
        return true;
    }

    void RetryLater() {
        nextAttempt = Clock::now() + backoff.Failed(session.Stable() || std::exchange(stored, false));
        Drop();
    }

    void Drop() {
        session.Close(false);
        subscribed = false;
    }

    // Everything the socket holds now, in one transaction; false when the
    // connection ended while reading (`lostRc` and `savedErrno` say how).
    bool ReadBatch(int& lostRc, int& savedErrno) {
        if (!self.store_.Begin()) {
            batchFailed = true;
            return true;
        }
        inBatch = true;
        batchFailed = false;
        ClearBatch();
        bool open = true;
        for (int taken = 0;;) {
            errno = 0;
            const int rrc = mosquitto_loop_read(session.client(), 1);
            if (rrc != MOSQ_ERR_SUCCESS || session.Socket() < 0) {
                savedErrno = errno;
                open = false;
                if (rrc != MOSQ_ERR_SUCCESS) lostRc = rrc;
                break;
            }
            pollfd more{session.Socket(), POLLIN, 0};
            // Enough for --count: what was not read is not acknowledged and stays at the broker.
            const auto& count = self.options_.count;
            const bool enough = count && self.stats_.stored + static_cast<int64_t>(batchNew.size()) >= *count;
            if (batchFailed || enough || ++taken >= self.options_.maxBatch ||
                batchBytes >= self.options_.maxBatchBytes || poll(&more, 1, 0) <= 0)
                break;
        }
        inBatch = false;
        EndBatch();
        return open;
    }

    void ClearBatch() {
        batchNew.clear();
        batchLines.clear();
        batchRead = 0;
        batchBytes = 0;
        batchRefused = batchAnomalies = batchDuplicates = batchOpened = batchClosed = 0;
    }

    void EndBatch() {
        if (batchFailed) {
            self.store_.Rollback();
        } else if (!self.store_.Commit()) {
            batchFailed = true;
        } else {
            ++self.stats_.commits;
            stored = stored || batchRead > 0;
            if (!dbError.empty()) {
                Log("database: storing again");
                dbError.clear();
            }
            ReceiverStats& s = self.stats_;
            s.duplicates += batchDuplicates;
            s.anomalies += batchAnomalies;
            s.refused += batchRefused;
            s.gapsOpened += batchOpened;
            s.gapsClosed += batchClosed;
            for (const std::string& line : batchLines) Log(line);
            const double now = MonotonicSeconds();
            for (const MessageKey& k : batchNew) {
                ++s.stored;
                if (const std::optional<std::string> other = watch.Seen(k.terminal, k.instance, now)) {
                    Log("terminal " + Printable(k.terminal) + ": instances " + std::min(*other, k.instance) + " and " +
                        std::max(*other, k.instance) + " report at the same time: a cloned machine-id?");
                }
                if (self.onStored) {
                    if (const std::optional<StoredReport> r =
                            self.store_.ReadReport(k.terminal, k.instance, k.sequence))
                        self.onStored(*r);
                }
            }
        }
        ClearBatch();
    }

    // The acknowledgements of what was read must not leave: a new client starts
    // with an empty queue, and the broker sends the messages again.
    void BatchFailed() {
        if (self.store_.conflict()) {
            // Another receiver's transaction: the same messages, delivered again, go through.
            ++self.stats_.conflicts;
            batchFailed = false;
            Drop();
            nextAttempt = Clock::now();
            return;
        }
        if (self.store_.error() != dbError) {
            dbError = self.store_.error();
            Log("database: " + dbError + "; messages are not acknowledged until they can be stored");
        }
        batchFailed = false;
        RetryLater();
    }

    void Lost(int rc, int savedErrno) {
        if (!std::exchange(reportedDown, true)) {
            announce = true;
            std::string why = session.ErrorText(rc, savedErrno);
            if (!session.libraryError().empty() && why.find(session.libraryError()) == std::string::npos)
                why += ": " + session.libraryError();
            // A broker of MQTT 3.1.1 only may close an MQTT 5 CONNECT without an answer.
            if (!subscribed && session.ConnectSent() && !session.connected())
                why += "; closed at the MQTT 5 CONNECT: a broker without MQTT 5 does so";
            Log((subscribed ? "connection to the broker lost (" : "connection to the broker failed (") + why +
                "); reconnecting");
        }
        RetryLater();
    }

    // Acknowledgements, then libmosquitto's keep-alive; false when the connection ended.
    bool WriteAndTend(int& lostRc, int& savedErrno) {
        if (session.WantWrite()) {
            errno = 0;
            const int wrc = mosquitto_loop_write(session.client(), 1);
            savedErrno = errno;
            if (wrc != MOSQ_ERR_SUCCESS) return lostRc = wrc, false;
            session.NoteWritten();
        }
        const int mrc = mosquitto_loop_misc(session.client());
        if (mrc != MOSQ_ERR_SUCCESS) return lostRc = mrc, false;
        return session.Socket() >= 0;
    }

    // One turn of the loop on an open connection; false when the receiver must end.
    bool Turn(int& result) {
        pollfd fds[2] = {{session.Socket(), static_cast<short>(POLLIN | (session.WantWrite() ? POLLOUT : 0)), 0},
                         {stopFd, POLLIN, 0}};
        if (poll(fds, 2, MsLeft(session.connected() ? Clock::time_point::max() : session.ConnectDeadline())) < 0 &&
            errno != EINTR)
            return false;
        int lostRc = MOSQ_ERR_CONN_LOST;
        int savedErrno = 0;
        bool open = true;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            open = ReadBatch(lostRc, savedErrno);
            if (batchFailed) {
                BatchFailed();
                return true;
            }
        }
        if (!fatal.empty()) {
            Log(fatal);
            result = 1;
            return false;
        }
        if (open) open = WriteAndTend(lostRc, savedErrno);
        if (!open) {
            Lost(lostRc, savedErrno);
        } else if (session.ConnectTimedOut()) {
            if (!std::exchange(reportedDown, true)) {
                announce = true;
                Log("connection to the broker failed (" + session.TimeoutText() + "); reconnecting");
            }
            RetryLater();
        } else if (subscribed) {
            reportedDown = false;
        }
        return true;
    }

    // Sends what libmosquitto queued (acknowledgements), for at most `ms`, then says goodbye.
    void Finish(int ms) {
        if (session.open() && session.connected()) {
            const auto until = Clock::now() + std::chrono::milliseconds(ms);
            while (session.WantWrite() && Clock::now() < until) {
                pollfd p{session.Socket(), POLLOUT, 0};
                if (p.fd < 0 || poll(&p, 1, 50) < 0) break;
                if (mosquitto_loop_write(session.client(), 1) != MOSQ_ERR_SUCCESS) break;
            }
            if (!session.WantWrite()) SayGoodbye(session.client(), self.options_.broker.tls);
        }
        Drop();
    }
};

Receiver::Receiver(ReportStore& store, ReceiverOptions options) : store_(store), options_(std::move(options)) {
    impl_ = new Impl(*this);
    impl_->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Receiver::~Receiver() {
    if (impl_->stopFd >= 0) close(impl_->stopFd);
    delete impl_;
}

void Receiver::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->stopFd, &one, sizeof one);
}

int Receiver::Run() {
    Impl& impl = *impl_;
    if (options_.forSeconds)
        impl.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(*options_.forSeconds));
    int result = 0;
    while (!impl.Finished() && !StopRequested(impl.stopFd)) {
        if (!(impl.session.open() ? impl.Turn(result) : impl.Connect(result))) break;
    }
    impl.Finish(2000);
    return result;
}

}  // namespace cvnreceive
