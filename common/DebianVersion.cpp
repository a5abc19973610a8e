/*
 * Splits each version into epoch, upstream and revision and compares them in that order; the first
 * difference decides. The parts are views into the caller's strings, walked as alternating runs of
 * non-digits and digits.
 */
#include "common/DebianVersion.h"

#include <cstdint>

namespace cvnclient {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of one character of a non-digit part; 0 is the end of the part.
int Order(char c) {
    if (IsDigit(c)) return 0;
    if (IsAlpha(c)) return c;
    if (c == '~') return -1;
    return c + 256;
}

// A side that has ended or stands at a digit weighs 0 against text, so "1.0" is newer than
// "1.0~rc1" (0 against -1).
int ComparePart(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        int difference = 0;
        while ((i < a.size() && !IsDigit(a[i])) || (j < b.size() && !IsDigit(b[j]))) {
            const int ac = i < a.size() ? Order(a[i]) : 0;
            const int bc = j < b.size() ? Order(b[j]) : 0;
            if (ac != bc) return ac - bc;
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // The first differing digit counts only when both numbers have the same length: for "10"
        // against "9" it is negative, yet the digit left in "10" returns 1.
        while (i < a.size() && IsDigit(a[i]) && j < b.size() && IsDigit(b[j])) {
            if (difference == 0) difference = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && IsDigit(a[i])) return 1;
        if (j < b.size() && IsDigit(b[j])) return -1;
        if (difference != 0) return difference;
    }
    return 0;
}

struct Parsed {
    uint64_t epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

Parsed Parse(std::string_view v) {
    Parsed p;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (const size_t colon = v.find(':'); colon != std::string_view::npos) {
        // Without digits alone before it, the colon stays in the upstream part.
        bool numeric = colon > 0;
        uint64_t epoch = 0;
        for (size_t k = 0; k < colon && numeric; ++k) {
            numeric = IsDigit(v[k]);
            if (epoch < (UINT64_MAX - 9) / 10) epoch = epoch * 10 + static_cast<uint64_t>(v[k] - '0');
        }
        if (numeric) {
            p.epoch = epoch;
            v.remove_prefix(colon + 1);
        }
    }
    if (const size_t dash = v.rfind('-'); dash != std::string_view::npos) {
        p.revision = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    p.upstream = v;
    return p;
}

}  // namespace

int CompareDebianVersions(std::string_view a, std::string_view b) {
    const Parsed x = Parse(a), y = Parse(b);
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (const int c = ComparePart(x.upstream, y.upstream); c != 0) return c < 0 ? -1 : 1;
    // A missing revision is empty and equals "0", as leading zeros are skipped: "1.0" and "1.0-0"
    // compare equal.
    const int c = ComparePart(x.revision, y.revision);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace cvnclient
