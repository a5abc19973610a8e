// Splitting a window text "begin-end" (for example 08:00-18:00).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace hostres {

constexpr size_t kTimeRangeBeginUnits = 10;
constexpr size_t kTimeRangeEndUnits = 10;

// Begin gets at most 9 units before the first "-", end at most 5 after it;
// both are terminated. 0 when the text has no "-".
inline int ParseTimeRange(const char16_t* text, char16_t (&begin)[kTimeRangeBeginUnits],
                          char16_t (&end)[kTimeRangeEndUnits]) {
    if (text == nullptr) return 0;
    const std::u16string_view view(text);
    const size_t dash = view.find(u'-');
    if (dash == std::u16string_view::npos) return 0;
    const std::u16string_view before = view.substr(0, std::min<size_t>(dash, kTimeRangeBeginUnits - 1));
    const std::u16string_view after = view.substr(dash + 1, 5);
    before.copy(begin, before.size());
    begin[before.size()] = u'\0';
    after.copy(end, after.size());
    end[after.size()] = u'\0';
    return 1;
}

}  // namespace hostres
