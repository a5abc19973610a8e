// What cvnhost needs from the stand-in libraries beyond the binary contract.
// Defined in libCvnPluginHost.so (host link) and libCvnMQApi.so (message queue),
// which hold the state; cvnhost links both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// ---- libCvnMQApi.so ----
// Also print every pushed message (as UTF-8) to standard output.
CVN_CLIENT_API void SetMessagePrinting(bool enabled);

}  // namespace cvnclient
