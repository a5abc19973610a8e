/*
 * Formats times, parses numbers and dates, and splits, squeezes, hashes and searches text. The
 * functions keep no state between calls, but the local-time ones depend on the time zone of the
 * process. Text that does not parse gives nullopt, and a time that cannot be broken down gives an
 * empty string.
 */
#include "collector/files/InventoryText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cstdio>

namespace cvncollector::inventory {

namespace {

std::string Format(int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (localtime_r(&t, &parts) == nullptr) return "";
    char text[64];
    // strftime returns 0 when the text does not fit, so the result is then empty, not cut.
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string LocalDateTime(int64_t seconds) { return Format(seconds, "%Y-%m-%d %H:%M:%S"); }
std::string LocalDate(int64_t seconds) { return Format(seconds, "%Y-%m-%d"); }
std::string LocalTime(int64_t seconds) { return Format(seconds, "%H:%M:%S"); }
std::string LocalDigits(int64_t seconds) { return Format(seconds, "%Y%m%d"); }

std::string DayDate(int64_t days) {
    // Beyond year 9999 the text would not be a date any more.
    if (days < 0 || days > 2932896) return "";
    // Midnight UTC of that day: 19000 * 86400 = 1641600000, which is 2022-01-08.
    const std::time_t t = static_cast<std::time_t>(days * 86400);
    std::tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return "";
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return std::string(text, n);
}

std::optional<int64_t> ParseLocalDateTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // sscanf needs a terminated string, which a view does not promise.
    const std::string copy(text.substr(0, 64));
    char tail = 0;
    // The seventh conversion catches trailing text: "12:00:00" at the end gives 6, "12:00:00x"
    // gives 7 and is refused.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) !=
        6)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Leaves it to mktime to find out whether daylight saving time applies on that date.
    parts.tm_isdst = -1;
    const std::time_t t = std::mktime(&parts);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::optional<int64_t> LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && Blank(text[i])) ++i;
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    int64_t value = 0;
    // Stops at the first character that is no digit, so "42 kB" gives 42. A minus sign is taken, a
    // plus sign is not.
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr == begin) return std::nullopt;
    return value;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text: "12a" and "12 " are refused.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
    // from_chars does not know the prefix: it would read "0x1F" as 0 and stop at the "x".
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string CollapseBlanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (char c : text) {
        if (Blank(c) || c == '\n' || c == '\r') {
            // A blank is only noted here and written before the next character, so trailing ones
            // vanish; an empty `out` drops leading ones. " a \t b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

// The parts are views into `text`, which must outlive them. Two separators give three parts, and
// an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string DigitsKey(std::string_view identity) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : identity) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[20];
    // The remainder has at most 15 digits and is padded to exactly that: 42 becomes
    // "000000000000042".
    std::snprintf(text, sizeof text, "%015llu", static_cast<unsigned long long>(hash % 1000000000000000ull));
    return text;
}

size_t FindPair(std::string_view text, char c, size_t from) {
    const char* data = text.data();
    const size_t size = text.size();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    // The second load reads up to byte i + 16, so 17 bytes must be left.
    while (i + 17 <= size) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const int both = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, wanted), _mm_cmpeq_epi8(next, wanted)));
        // The lowest set bit is the earliest pair: a mask of binary 1000 means i + 3.
        if (both != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(both)));
        // No pair is lost between steps: one at i + 15 and i + 16 was already compared through
        // `next`.
        i += 16;
    }
#endif
    // Finishes the tail too short for the two loads, or does the whole search without SSE2.
    for (; i + 1 < size; ++i)
        if (data[i] == c && data[i + 1] == c) return i;
    return std::string_view::npos;
}

}  // namespace cvncollector::inventory
