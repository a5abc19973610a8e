// Small text helpers of the inventory sources: dates as the records carry
// them, numbers read leniently from system files, and the short numeric keys
// that stand for a package update in the patch records.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvncollector::inventory {

// Local time, "YYYY-MM-DD HH:MM:SS" / "YYYY-MM-DD" / "HH:MM:SS" / "YYYYMMDD".
std::string LocalDateTime(int64_t seconds);
std::string LocalDate(int64_t seconds);
std::string LocalTime(int64_t seconds);
std::string LocalDigits(int64_t seconds);

// A day count since 1970-01-01 (the unit of /etc/shadow), "YYYY-MM-DD" in UTC:
// the days are calendar days, not instants of a time zone.
std::string DayDate(int64_t days);

// The seconds of a local "YYYY-MM-DD HH:MM:SS" (blanks between date and time
// may repeat); nullopt when it is not one.
std::optional<int64_t> ParseLocalDateTime(std::string_view text);

// A decimal number at the start of `text` (after blanks); nullopt when there is none
// or it overflows.
std::optional<int64_t> LeadingNumber(std::string_view text);
std::optional<uint64_t> ParseUnsigned(std::string_view text);  // the whole text, decimal
std::optional<uint64_t> ParseHex(std::string_view text);       // the whole text, "0x" optional

// Runs of blanks become one blank; leading and trailing blanks go.
std::string CollapseBlanks(std::string_view text);

// Where `c` first stands twice in a row at or after `from` (as find of the
// two characters gives it), sixteen bytes at a time: for the large lists,
// where a search for each single `c` would stop on every line or name.
size_t FindPair(std::string_view text, char c, size_t from = 0);

// `text` split at `separator`, empty parts kept.
std::vector<std::string_view> Split(std::string_view text, char separator);

// A stable key of 15 decimal digits for `identity` (FNV-1a, 64 bit). The patch
// records key a patch by a KB number of at most 15 characters, and the patch
// monitor cuts keys at "-", "_" and "v" when it cannot look them up: digits
// survive that unchanged.
std::string DigitsKey(std::string_view identity);

}  // namespace cvncollector::inventory
