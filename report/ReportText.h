// Text functions shared by the report bodies and the monitors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SubscriberList.h"

// A change subscriber: called with (report text, 0); its result is not used.
typedef int32_t (*HostResChangedFunc)(const char16_t* reportText, int32_t zero);

// Subscribers added through "RegFun/HostResource/Changed"; lives as long as the module.
extern hostres::SubscriberList<HostResChangedFunc> g_HostResChangedFuncs;

namespace hostres {

// "Add", "Delete", "Update"; any other code gives the empty text.
const char16_t* GetActionName(uint32_t action);

// Replaces the five XML specials by entities and drops the control bytes XML
// cannot carry; TAB, LF, CR and every byte from 0x80 up are kept.
std::string XmlEscape(std::string_view text);
// XmlEscape without a copy for a text it leaves as it is (most are): `text`
// itself, else the escaped text put into `buffer`.
std::string_view XmlEscapeInto(std::string_view text, std::string& buffer);

// Appends `text` so that XML 1.0 can carry it: the control characters dropped
// by XmlEscape are dropped here too, and U+FFFE, U+FFFF and unpaired
// surrogates (which no XML parser accepts) become U+FFFD.
void AppendXmlChars(std::u16string& out, std::u16string_view text);
// XmlEscape for a wide text, with the characters of AppendXmlChars.
std::u16string XmlEscapeWide(std::u16string_view text);

constexpr size_t kPatchDateSize = 20;
// Month/day/year becomes "%d-%d-%d" of year, month, day; a text without "/" is
// copied. Reads `in` within `inWidth` bytes; the result is always terminated
// within the 20-byte `out` and cut to 19 characters when it would not fit.
// A null `in` leaves `out` as it was.
void FormatPatchDate(const char* in, char* out, size_t inWidth = SIZE_MAX);

// Hands the report text to every change subscriber; what a subscriber throws
// is swallowed so the others and the push still happen. Returns 1.
int NotifyChangedFuncs(const char16_t* text);

}  // namespace hostres
