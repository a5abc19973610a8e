// Typed operations over the host link, so that callers never repeat the
// argument and release rules of the named host functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/abi.h"

namespace hostres {

class HostLink {
public:
    // RegisterFunc(name, callback); nothing happens without a host.
    static void Register(const char* name, HostCallback callback);
    // CallFunc(name, a1, a2); -1 without a host.
    static int32_t Call(const char* name, intptr_t argument1, intptr_t argument2);

    // "Telkin_AppInfo/GetAppInfoW": the value, or nullopt when the host has none.
    static std::optional<std::u16string> GetAppInfo(const std::u16string& key);
    // The value, or `defaultValue` when absent; cut to `maxUnits` code units when given.
    static std::u16string GetAppInfoOr(const std::u16string& key, const std::u16string& defaultValue = u"",
                                       size_t maxUnits = SIZE_MAX);
    static void SetAppInfo(const std::u16string& key, const std::u16string& value);

    // "Telkin_AppInfo/GetDeviceList" / "GetLevelList": the list text, nullopt unless the host answered 0.
    static std::optional<std::u16string> GetDeviceList();
    static std::optional<std::u16string> GetLevelList();

    // "HostConfig/ConfigChanged": hands over the items (copied into 1836-byte host
    // items); every allocation is freed whatever the answer. Returns the host's answer.
    static int32_t ConfigChanged(int32_t operation, int32_t itemKind, const std::vector<ConfigChangeItem>& items);
};

}  // namespace hostres
