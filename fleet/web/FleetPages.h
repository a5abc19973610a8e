// The fleet page's content: HTML pages rendered from the store and the JSON
// behind each, independent of the HTTP server so that it can be tested alone.
// Every query has bound parameters; every text is escaped for where it goes;
// every list is one page of a fixed size, however large the fleet.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fleet/FleetStore.h"

namespace cvnfleet::web {

inline constexpr int64_t kPageSize = 50;
// A package's row counts every machine's record of it: fewer a page.
inline constexpr int64_t kPackagesPerPage = 20;
// Deeper pages cost the database more than they help a reader: narrow the search instead.
inline constexpr int64_t kMaxPage = 200;
inline constexpr size_t kMaxParameter = 256;
inline constexpr size_t kMaxParameters = 16;

using Parameters = std::multimap<std::string, std::string>;

struct Answer {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
};

class FleetPages {
public:
    explicit FleetPages(FleetStore& store);

    // One GET. Safe from many threads: the store is used by one at a time.
    Answer Get(const std::string& path, const Parameters& parameters);

    // Reads the whole change history once, so that the first timeline is as quick as the others.
    void Warm();

private:
    struct DayCount {
        std::string day, kind, action;
        int64_t count = 0;
    };
    Answer Machines(const Parameters& p, bool json);
    Answer MachinePage(const Parameters& p, bool json);
    Answer History(const Parameters& p);
    Answer Software(const Parameters& p, bool json);
    Answer Changes(const Parameters& p, bool json);
    bool RefreshDays();
    bool HasTable(const std::string& name);
    std::map<std::string, int64_t> CountsByTerminal(const std::string& sql, const std::vector<std::string>& terminals);
    std::string VersionOf(const std::string& column) const;

    FleetStore& store_;
    Database& db_;
    std::mutex mutex_;
    bool hasGaps_ = false;
    std::string anomaliesTable_;  // one of two fixed names, never a text from a request
    // Changes per day, kind and action, kept up to date by the changes' ids.
    std::map<std::tuple<std::string, std::string, std::string>, int64_t> days_;
    int64_t daysUpTo_ = 0;
};

// For HTML text and attribute values: markup characters as references; controls, noncharacters
// (U+FFFE ...) and bytes that are not UTF-8 as visible code point names.
std::string Html(std::string_view text);

}  // namespace cvnfleet::web
