// The messages published on the current connection and not yet acknowledged, by
// packet id: at most `count` of them, and no more payload bytes than `bytes` (at
// least one message, whatever its size). Beside them, the messages passed over on
// this connection (unreadable, or refused for a while): offered again on the next.
// Everything here ends with the connection; the files are still in the spool.
//
// A connection that ended with messages unanswered makes the next one start with a
// window of one message, doubled at each acknowledgement: a broker that closes the
// connection at a message it refuses (mosquitto does) has then read everything sent,
// so its refusal is not lost in the reset of a socket closed with unread data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace cvnclient::mqtt {

class InFlightWindow {
public:
    struct Message {
        uint64_t seq = 0;
        std::string name;   // the spool file
        std::string topic;  // as published
        size_t bytes = 0;
    };

    InFlightWindow(int count, size_t bytes)
        : count_(static_cast<size_t>(std::max(1, count))), limit_(count_), bytes_(bytes) {}

    bool HasRoom() const { return byId_.size() < limit_ && (byId_.empty() || inBytes_ < bytes_); }
    size_t limit() const { return limit_; }
    bool empty() const { return byId_.empty(); }
    // Published and waiting for its acknowledgement, or passed over: not to be offered now.
    bool Busy(uint64_t seq) const { return seqs_.count(seq) != 0 || passed_.count(seq) != 0; }

    void Add(int mid, Message message) {
        seqs_.insert(message.seq);
        inBytes_ += message.bytes;
        byId_[mid] = std::move(message);
    }
    // The message acknowledged (or refused) by packet id `mid`.
    std::optional<Message> Take(int mid) {
        const auto it = byId_.find(mid);
        if (it == byId_.end()) return std::nullopt;
        limit_ = std::min(count_, limit_ * 2);
        Message message = std::move(it->second);
        byId_.erase(it);
        seqs_.erase(message.seq);
        inBytes_ -= message.bytes;
        return message;
    }
    void PassOver(uint64_t seq) { passed_.insert(seq); }
    // The connection ended: whatever was in flight is sent again on the next one, first.
    void Clear() {
        if (!byId_.empty()) limit_ = 1;
        byId_.clear();
        seqs_.clear();
        passed_.clear();
        inBytes_ = 0;
    }

private:
    size_t count_;
    size_t limit_;  // count_, or less after a connection that ended with messages unanswered
    size_t bytes_;
    std::map<int, Message> byId_;
    std::set<uint64_t> seqs_;
    std::set<uint64_t> passed_;
    size_t inBytes_ = 0;
};

}  // namespace cvnclient::mqtt
