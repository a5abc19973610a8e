// Two instances of one terminal that report at the same time: two spools under
// one terminal identifier, a machine cloned with its machine-id, or two homes on
// one machine. A reinstalled machine does not count: its old instance stops
// before the new one starts. "At the same time" is interleaved within the
// window: A, then B, then A again, all within `window` seconds.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace cvnreceive {

class InstanceWatch {
public:
    explicit InstanceWatch(double windowSeconds) : window_(windowSeconds) {}

    // A report of `instance` of `terminal` at `now` (seconds of a monotonic clock).
    // Returns the other instance when the two are first seen interleaved (once per pair).
    std::optional<std::string> Seen(const std::string& terminal, const std::string& instance, double now) {
        std::vector<Last>& instances = terminals_[terminal];
        std::optional<std::string> other;
        Last* mine = nullptr;
        for (Last& l : instances) {
            if (l.instance == instance) mine = &l;
        }
        if (mine != nullptr && now - mine->at <= window_) {
            for (const Last& l : instances) {
                if (l.instance == instance || l.at <= mine->at) continue;
                auto pair = std::minmax(instance, l.instance);
                if (told_.insert({terminal, pair.first, pair.second}).second && !other) other = l.instance;
            }
        }
        if (mine != nullptr) {
            mine->at = now;
        } else {
            instances.push_back({instance, now});
        }
        if (++seen_ % 4096 == 0) Forget(now);
        return other;
    }

private:
    struct Last {
        std::string instance;
        double at;
    };

    // What is older than the window cannot interleave any more: memory stays in
    // proportion to the instances that reported lately.
    void Forget(double now) {
        for (auto t = terminals_.begin(); t != terminals_.end();) {
            std::vector<Last>& v = t->second;
            std::erase_if(v, [&](const Last& l) { return now - l.at > window_; });
            t = v.empty() ? terminals_.erase(t) : std::next(t);
        }
    }

    double window_;
    std::map<std::string, std::vector<Last>> terminals_;
    std::set<std::tuple<std::string, std::string, std::string>> told_;
    unsigned long seen_ = 0;
};

}  // namespace cvnreceive
