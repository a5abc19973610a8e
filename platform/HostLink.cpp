#include "platform/HostLink.h"

#include <memory>

namespace hostres {
namespace {

// Fn must match the slot's real signature; the cast checks nothing.
template <class Fn>
Fn Entry(int index) {
    void* const* table = g_TelkinPluginLink.table;  // read afresh: the host may install it late
    if (table == nullptr) return nullptr;
    return reinterpret_cast<Fn>(table[index]);
}

std::optional<std::u16string> GetList(const char* name) {
    constexpr int32_t kCapacity = 1024;
    std::u16string buffer(kCapacity, u'\0');
    int32_t capacity = kCapacity;
    // The host receives the capacity by address, as an int32_t that must outlive the call.
    if (HostLink::Call(name, reinterpret_cast<intptr_t>(buffer.data()), reinterpret_cast<intptr_t>(&capacity)) != 0)
        return std::nullopt;
    buffer.back() = u'\0';  // a host that fills every unit must not make us read past the buffer
    return std::u16string(buffer.c_str());
}

}  // namespace

void HostLink::Register(const char* name, HostCallback callback) {
    if (auto fn = Entry<RegisterFuncFn>(kHostLinkRegisterFunc)) fn(name, callback);
}

int32_t HostLink::Call(const char* name, intptr_t argument1, intptr_t argument2) {
    auto fn = Entry<CallFuncFn>(kHostLinkCallFunc);
    return fn ? fn(name, argument1, argument2) : -1;
}

std::optional<std::u16string> HostLink::GetAppInfo(const std::u16string& key) {
    char16_t* value = nullptr;
    int32_t result =
        Call("Telkin_AppInfo/GetAppInfoW", reinterpret_cast<intptr_t>(key.c_str()), reinterpret_cast<intptr_t>(&value));
    if (result != 0) {
        if (value != nullptr) _KM3316_Free(value);
        return std::nullopt;
    }
    if (value == nullptr) return std::u16string();
    std::u16string copy(value);
    _KM3316_Free(value);
    return copy;
}

std::u16string HostLink::GetAppInfoOr(const std::u16string& key, const std::u16string& defaultValue, size_t maxUnits) {
    std::u16string value = GetAppInfo(key).value_or(defaultValue);
    if (value.size() > maxUnits) value.resize(maxUnits);
    return value;
}

void HostLink::SetAppInfo(const std::u16string& key, const std::u16string& value) {
    Call("Telkin_AppInfo/SetAppInfoW", reinterpret_cast<intptr_t>(key.c_str()),
         reinterpret_cast<intptr_t>(value.c_str()));
}

std::optional<std::u16string> HostLink::GetDeviceList() { return GetList("Telkin_AppInfo/GetDeviceList"); }
std::optional<std::u16string> HostLink::GetLevelList() { return GetList("Telkin_AppInfo/GetLevelList"); }

int32_t HostLink::ConfigChanged(int32_t operation, int32_t itemKind, const std::vector<ConfigChangeItem>& items) {
    auto header = std::make_unique<ConfigChangeHeader>(ConfigChangeHeader{operation, itemKind});
    std::vector<std::unique_ptr<ConfigChangeItem>> owned;
    owned.reserve(items.size());
    // The extra slot stays null, ending the list and keeping the array non-empty for zero items.
    auto pointers = std::make_unique<ConfigChangeItem*[]>(items.size() + 1);
    for (size_t i = 0; i < items.size(); ++i) {
        // The host gets pointers to copies, so it cannot alter the caller's items.
        owned.push_back(std::make_unique<ConfigChangeItem>(items[i]));
        pointers[i] = owned.back().get();
    }
    auto block = std::make_unique<ConfigChangeBlock>();
    block->countLow = static_cast<uint32_t>(items.size());
    block->countHigh = 0;
    block->items = pointers.get();
    block->unused = 0;
    return Call("HostConfig/ConfigChanged", reinterpret_cast<intptr_t>(block.get()),
                reinterpret_cast<intptr_t>(header.get()));
}

}  // namespace hostres
