// The message types the plug-in pushes, as the topic's type level carries them
// (the spool file name's type part). The receiver stores nothing under another
// type: a type level is chosen by whoever publishes, so an unknown one is refused.
#pragma once

#include <algorithm>
#include <string_view>

namespace cvnreceive {

inline constexpr std::string_view kMessageTypePrefix = "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-";

// The part after the prefix, one for each identifier the report sink uses
// (several kinds of report share one: the job and missing-patch reports, say):
// those of contract/ResourceTypes.def, and the base information's own.
inline constexpr std::u16string_view kMessageTypeSuffixes[] = {
#define HOSTRES_REPORT(opening, action, closing, type, ...) type,
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) report
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_REPORT_TYPE(Record, Listener, report) report
#include "contract/ResourceTypes.def"
    u"BASE",
};

inline bool IsKnownMessageType(std::string_view type) {
    if (type.substr(0, kMessageTypePrefix.size()) != kMessageTypePrefix) return false;
    type.remove_prefix(kMessageTypePrefix.size());
    for (std::u16string_view suffix : kMessageTypeSuffixes)
        if (std::equal(type.begin(), type.end(), suffix.begin(), suffix.end(),
                       [](char a, char16_t b) { return static_cast<unsigned char>(a) == b; }))
            return true;
    return false;
}

}  // namespace cvnreceive
