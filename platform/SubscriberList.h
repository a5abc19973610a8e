// A process-wide list of plain-function subscribers that host threads append to
// while the plug-in's threads walk it. Appends never disturb a walk: a walk
// calls the entries present when it started.
#pragma once

#include <mutex>
#include <vector>

namespace hostres {

template <class Fn>
class SubscriberList {
public:
    void Append(Fn fn) {
        std::lock_guard lock(mutex_);
        entries_.push_back(fn);
    }
    std::vector<Fn> Snapshot() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // For tests: the list otherwise lives, never emptied, as long as the module.
    void ResetForTest() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Fn> entries_;
};

}  // namespace hostres
