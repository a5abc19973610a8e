// The message types the plug-in pushes, as the topic's type level carries them
// (the spool file name's type part). The receiver stores nothing under another
// type: a type level is chosen by whoever publishes, so an unknown one is refused.
#pragma once

#include <string_view>

namespace cvnreceive {

inline constexpr std::string_view kMessageTypePrefix = "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-";

// The part after the prefix, one for each identifier the report sink uses
// (several kinds of report share one: the job and missing-patch reports, say).
inline constexpr std::string_view kMessageTypeSuffixes[] = {
    "ACCOUNT",  "ACCOUNTGROUP", "ARP",         "AUTORUN",     "BASE",          "DRIVER",     "HARDWARE",
    "IEPLUGIN", "KEYINFO",      "NETSHARE",    "PROCESS",     "SAFECONFIG",    "SAFEPOLICY", "SERVICE",
    "SOFTWARE", "SPI",          "SYSRESOURCE", "SYSTEMPATCH", "SYSTEMUNPATCH", "USB",        "WINLOGON",
};

inline bool IsKnownMessageType(std::string_view type) {
    if (type.substr(0, kMessageTypePrefix.size()) != kMessageTypePrefix) return false;
    type.remove_prefix(kMessageTypePrefix.size());
    for (std::string_view suffix : kMessageTypeSuffixes)
        if (type == suffix) return true;
    return false;
}

}  // namespace cvnreceive
