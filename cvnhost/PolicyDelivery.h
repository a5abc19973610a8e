// The policy of --policy: read and checked before Load, then handed to the
// plug-in's subscribed callback after it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace cvnclient {

// Reads the policy file once and refuses, before Load, what the plug-in could not
// load: the host would otherwise deliver a document that the XML library rejects.
// A file that cannot be read, is not UTF-8 or not well-formed ends the run (status 2).
std::u16string ReadPolicy(const std::string& path);

// Hands the policy to the plug-in's callback on a thread of its own while the
// main thread goes on waiting for SIGINT and SIGTERM: a large policy must not
// hold off a stop. On a signal the host calls Unload, which makes the callback
// return early; the thread is joined after that.
class PolicyDelivery {
public:
    PolicyDelivery(std::string subscriber, std::u16string text);
    PolicyDelivery(const PolicyDelivery&) = delete;
    PolicyDelivery& operator=(const PolicyDelivery&) = delete;
    ~PolicyDelivery();

    // Waits until the callback has returned (0) or one of `signals` came first:
    // that signal, taken from the pending ones.
    int WaitForEndOrSignal(const sigset_t& signals);

    // Joins the thread and says how the delivery ended; `signal` is the one that
    // cut it short (0 when none did).
    void Finish(int signal);

private:
    void Deliver();

    const std::string subscriber_;
    std::u16string text_;
    std::optional<int32_t> result_;
    std::thread thread_;
    int ended_ = -1;
};

}  // namespace cvnclient
