// The observer a host tool sets on a stand-in library (see HostControl.h): one
// function and its context, read by the library's calls on any thread.
#pragma once

#include <atomic>
#include <utility>

namespace cvnclient {

template <typename Function>
class ObserverSlot {
public:
    void Set(Function function, void* context) {
        context_.store(context);
        function_.store(function);
    }
    bool Active() const { return function_.load() != nullptr; }
    // Calls the observer, when one is set, with `args` and its context.
    template <typename... Args>
    void Notify(Args&&... args) const {
        if (const Function function = function_.load()) function(std::forward<Args>(args)..., context_.load());
    }

private:
    std::atomic<Function> function_{nullptr};
    std::atomic<void*> context_{nullptr};
};

}  // namespace cvnclient
