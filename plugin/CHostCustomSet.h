// Custom settings pushed by policy: the start and shutdown windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/TimeRange.h"

class CHostCustomSet {
public:
    enum : int32_t { kStartWindow = 2, kShutdownWindow = 3 };
    static constexpr size_t kMaxWindowText = 254;
    static constexpr size_t kBeginUnits = hostres::kTimeRangeBeginUnits;
    static constexpr size_t kEndUnits = hostres::kTimeRangeEndUnits;

    struct PolicyItem {
        int32_t kind;
        std::string window;  // "begin-end", ANSI code page
    };

    explicit CHostCustomSet(hostres::Env& env) : env_(env) {}
    virtual ~CHostCustomSet() { items_.clear(); }

    // Replaces the items with those of the pushed policy document. A raised
    // `stop` ends the read within a few items; a policy cut short leaves the list
    // empty, as one that does not load, never half read. False when cut short.
    bool UpdatePolicy(const char16_t* document, const std::atomic<bool>* stop = nullptr);

    // Splits "begin-end": begin gets at most 9 units before the first "-", end
    // at most 5 after it; both are terminated. 0 when the text has no "-".
    static int ParseTimeRange(const char16_t* text, char16_t (&begin)[kBeginUnits], char16_t (&end)[kEndUnits]) {
        return hostres::ParseTimeRange(text, begin, end);
    }

    const std::vector<PolicyItem>& Items() const { return items_; }

private:
    struct Section {
        int32_t kind;
        void* node;        // null when the policy has no such section
        int32_t children;  // child elements, "Item" or not
    };
    static Section FindSection(void* document, const char16_t* path, int32_t kind);
    // False when `stop` cut it short.
    bool ReadItems(const Section& section, const std::atomic<bool>* stop);

    hostres::Env& env_;
    std::vector<PolicyItem> items_;
};
