// Stable, key-unique lists. The monitors know an item by its name: two records
// with one name in a list would be compared against each other on every scan
// and reported as updated each time. So every configuration list leaves the
// collector sorted (the order of directories and kernel tables is not stable)
// and with each name once: exact duplicates are dropped, and a different item
// whose name collides (names are cut to their field) gets a numbered name.
#pragma once

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/Fields.h"
#include "contract/CollectorRecords.h"

namespace cvncollector {

// `keyOf(record)` gives the key (a text or a view of one); `nameOf(record)` the
// field that is numbered when two different records share a key.
template <class Record, class KeyOf, class NameField>
void SortUniqueBy(std::vector<Record>& records, KeyOf keyOf, NameField nameOf) {
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        const auto ka = keyOf(a);
        const auto kb = keyOf(b);
        if (ka != kb) return ka < kb;
        return std::memcmp(&a, &b, sizeof(Record)) < 0;
    });
    records.erase(
        std::unique(records.begin(), records.end(),
                    [](const Record& a, const Record& b) { return std::memcmp(&a, &b, sizeof(Record)) == 0; }),
        records.end());
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const Record& r : records) keys.emplace_back(keyOf(r));
    std::set<std::string, std::less<>> used(keys.begin(), keys.end());
    for (size_t i = 1; i < records.size(); ++i) {
        if (keys[i] != keys[i - 1]) continue;
        auto& field = nameOf(records[i]);
        const std::string base(hostres::FieldText(field));
        for (int n = 2;; ++n) {
            const std::string suffix = " (" + std::to_string(n) + ")";
            // Make room for the suffix without cutting a character of the base.
            char shortened[sizeof field];
            PutAnsi(shortened, sizeof field - suffix.size(), base);
            PutAnsi(field, sizeof field, std::string(hostres::FieldText(shortened)) + suffix);
            if (used.insert(std::string(keyOf(records[i]))).second) break;
        }
    }
}

template <class Record>
void SortUniqueByName(std::vector<Record>& records) {
    SortUniqueBy(
        records, [](const Record& r) { return hostres::FieldText(r.Name); },
        [](Record & r) -> auto& { return r.Name; });
}

}  // namespace cvncollector
