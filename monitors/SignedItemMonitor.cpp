#include "monitors/SignedItemMonitor.h"

#include <algorithm>

namespace hostres {
namespace {

template <std::size_t N>
void CopyInto(char (&target)[N], const void* record, const std::optional<FieldDesc>& field) {
    if (!field) return;
    // The record field may lack its terminator: read only within its width.
    const std::string_view text = FieldView(record, *field);
    std::memcpy(target, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

ConfigChangeItem MakeConfigItem(const void* record, const ConfigItemSpec& spec) {
    ConfigChangeItem item;
    std::memset(&item, 0, sizeof item);
    item.itemKind = spec.itemKind;
    CopyInto(item.text4, record, spec.displayName);
    CopyInto(item.text524, record, spec.path);
    CopyInto(item.text784, record, spec.company);
    CopyInto(item.text1304, record, spec.serviceName);
    return item;
}

}  // namespace hostres
