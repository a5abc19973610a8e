// What cvnhost needs from the stand-in libraries beyond the binary contract.
// Defined in libCvnPluginHost.so (host link), libCvnMQApi.so (message queue) and
// libCvnAudit.so (audit log), which hold the state; cvnhost links all three.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define CVN_CLIENT_API __attribute__((visibility("default")))

namespace cvnclient {

// The policy path that the plug-in subscribes to pushed host-resource policies with.
inline constexpr const char* kHostResourcePolicyPath = "/CorvaneTelkin/PushPolicy/HostResourceType";

// ---- libCvnPluginHost.so ----
// Makes `dir` the home of every stand-in library ($CVN_HOST_HOME). Call before any
// thread of the plug-in runs: it changes the environment.
CVN_CLIENT_API void SetHostHome(const std::string& dir);
// Stores one AppInfo key (UTF-8 key and value); an empty string on success, else the reason.
CVN_CLIENT_API std::string SeedAppInfo(const std::string& key, const std::string& value);
// The callback name subscribed to `policyPath` through "CvnTelkin/PlyRegisterInterface".
CVN_CLIENT_API std::optional<std::string> PolicySubscriber(const std::string& policyPath);
// Calls the callback registered under `name`; nullopt when there is none.
CVN_CLIENT_API std::optional<int32_t> InvokeRegistered(const std::string& name, intptr_t argument);

// What the plug-in has told through "HostRes/ScanState" since the process started.
struct ScanProgress {
    int32_t lastState = 0;  // 0 while nothing was told
    int32_t lastPass = 0;
    int32_t inventoryPass = 0;    // the pass after which state 2 came; 0 while it has not
    uint32_t failingInARow = 0;   // state-3 reports since the last report of another state
    uint64_t failingReports = 0;  // state-3 reports in all
};
CVN_CLIENT_API ScanProgress CurrentScanProgress();

struct InventoryWait {
    enum End { kInventoryComplete, kTablesFailing, kTimedOut, kSignalled };
    End end = kTimedOut;
    int signal = 0;  // kSignalled: the signal, taken from the pending ones
    ScanProgress progress;
};
// Blocks until the first complete inventory has been told (state 2), state 3 has
// come `failingTries` times in a row, `seconds` have passed, or one of
// `stopSignals` (blocked in every thread) is pending, whichever comes first.
CVN_CLIENT_API InventoryWait WaitForInventory(double seconds, uint32_t failingTries, const sigset_t& stopSignals);

// ---- libCvnMQApi.so ----
namespace mqtt {
struct BrokerSettings;  // mqtt/BrokerConfig.h
}
// Makes the spool an outbox forwarded to this broker: Init starts the forwarder
// thread, UnInit stops it. Unconfigured settings (the default) keep the spool local.
// Call before Load.
CVN_CLIENT_API void SetBrokerSettings(const mqtt::BrokerSettings& settings);
// One push, as the spool saw it.
struct PushedMessage {
    bool stored = false;
    unsigned long long sequence = 0;  // the number of its spool file; 0 when not stored
    std::string_view fileName;        // of the spool file, in mq/; empty when not stored
    std::u16string_view type;         // the message type
    std::u16string_view text;         // the message, without the NUL units that end it
    std::string_view error;           // why it was not stored
};
using MessageObserver = void (*)(const PushedMessage& message, void* context);
// Called for every push, stored or refused, in the order of the spool's numbers
// (while the spool is held: keep it short). nullptr: none.
CVN_CLIENT_API void SetMessageObserver(MessageObserver observer, void* context);

// ---- libCvnAudit.so ----
// Called for every audit record, written or not; `error` says why not.
using AuditObserver = void (*)(bool written, std::string_view error, void* context);
CVN_CLIENT_API void SetAuditObserver(AuditObserver observer, void* context);

}  // namespace cvnclient
