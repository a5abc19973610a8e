#include "platform/Env.h"

#include <chrono>

namespace hostres {

void StopSignal::Raise() {
    {
        // Stored under the mutex so a waiter between its check and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        raised_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

bool StopSignal::WaitFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // condition_variable::wait_for measures on the steady clock, so a change of
    // the wall clock neither shortens nor stretches the wait.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return raised_.load(std::memory_order_acquire); });
}

}  // namespace hostres
