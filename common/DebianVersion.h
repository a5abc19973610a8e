// Debian version comparison as dpkg does it (the collector's package lists and the
// fleet store's version queries both use it): [epoch:]upstream[-revision], the
// non-digit parts compared with letters before other characters and `~` before
// everything, even the end; the digit parts as numbers.
#pragma once

#include <string_view>

namespace cvnclient {

// <0, 0, >0 as `a` is older than, the same as or newer than `b`.
int CompareDebianVersions(std::string_view a, std::string_view b);

}  // namespace cvnclient
