#include "manager/OwnerIdentity.h"

#include <cstring>
#include <string>

#include "contract/abi.h"
#include "platform/HostLink.h"

namespace {

constexpr size_t kMaxUnits = 259;
constexpr int32_t kIdentityBufferSize = 512;

}  // namespace

void UpdateOwnerIdentity(hostres::Env& env, CHostResReport& report) {
    using hostres::HostLink;
    // Done once per machine: the stored key ends every later call here.
    if (!HostLink::GetAppInfoOr(u"Runtime/KeyAcccount/BandKeyId").empty()) return;

    const std::u16string ownerId = HostLink::GetAppInfoOr(u"Machine/OwnerID", u"", kMaxUnits);
    const std::u16string ownerKeyId = HostLink::GetAppInfoOr(u"Machine/OwnerKeyID", u"", kMaxUnits);
    if (ownerId.empty() || ownerKeyId.empty()) {
        env.debug.WriteW(u"[update]warning:OwnerID或OwnerKeyID不全");
        return;
    }
    // Owner "A1" with key "K9" gives "A1|K9".
    const std::u16string bindingKey = ownerId + u"|" + ownerKeyId;

    char buffer[kIdentityBufferSize] = {};
    _GetIdentityID(buffer, kIdentityBufferSize);
    // Read within the buffer even when the library left it unterminated.
    const void* nul = std::memchr(buffer, '\0', sizeof buffer);
    // Without a terminator all 512 bytes count as text.
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : sizeof buffer;
    std::u16string identity = env.codePage.AnsiToWide(std::string_view(buffer, length));
    if (identity.size() > kMaxUnits) identity.resize(kMaxUnits);
    if (identity.empty()) {
        env.debug.WriteW(u"[update]warning:获取GetIdentityID失败");
        return;
    }

    std::u16string mac = HostLink::GetAppInfoOr(u"Machine/Mac", u"", kMaxUnits);
    if (mac.empty()) {
        const char16_t* fromUtility = KM3316_GetMACAddress(0);
        // A null result leaves the address empty, and the report goes out with an empty string.
        if (fromUtility != nullptr) mac = fromUtility;
    }

    report.ReportUserAssets(bindingKey.c_str(), mac.c_str(), identity.c_str());
    // Stored only after the report call returns: an exception there leaves the key unset, and the
    // step stays open for a later run.
    HostLink::SetAppInfo(u"Runtime/KeyAcccount/BandKeyId", bindingKey);
    HostLink::SetAppInfo(u"Runtime/Machine/IdentityVeriCode", identity);
}
