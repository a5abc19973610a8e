// The fleet page's data: the fleet tests' scenario, one machine whose texts are
// hostile (markup, quotes, U+FFFE), and for the timing a large simulated fleet.
#pragma once

#include <string>
#include <vector>

#include "tests/fleet/FleetScenario.h"

namespace pagetest {

// Both fill functions build XML reports and pass them through store.Apply, so the data enters the
// store as reports and not as ready-made rows. Each stops at the first report that is not accepted
// and returns false with the reason in problem. The hostile constants are shared with the tests,
// which look for them in the answers.
inline const std::string kNonCharacter = "\xEF\xBF\xBE";  // U+FFFE
inline const std::string kHostileHost =
    "<img id=\"pwned\" src=x onerror=\"document.title='pwned'\">&\"'" + kNonCharacter;
inline const std::string kHostilePackage =
    "<script id=\"pwned-script\">document.title='pwned'</script>\"'&" + kNonCharacter;
inline const std::string kHostileTerminal = "t-hostile";

inline bool FillPageScenario(cvnfleet::FleetStore& store, std::string& problem) {
    std::vector<fleettest::Report> reports = fleettest::Scenario();
    reports.push_back({{kHostileTerminal, "spool-h", 1},
                       fleettest::Time(7, 1),
                       fleettest::BaseReport(kHostileTerminal, fleettest::Escaped(kHostileHost), "10.9.9.9", "o&'")});
    reports.push_back(
        {{kHostileTerminal, "spool-h", 2},
         fleettest::Time(7, 2),
         fleettest::SoftwareReport("Add", kHostileTerminal,
                                   {{kHostilePackage, "1.0<b>\"x\"</b>"}, {"openssl", "3.0.2-0ubuntu1"}})});
    for (const fleettest::Report& r : reports) {
        const cvnfleet::ApplyResult result = store.Apply(r.identity, r.xml, r.received);
        // A repeated report counts as success here, while FillLargeFleet accepts only kApplied.
        if (result.outcome != cvnfleet::ApplyResult::kApplied && result.outcome != cvnfleet::ApplyResult::kRepeated) {
            problem = r.identity.terminal + " #" + std::to_string(r.identity.sequence) + ": " + result.problem;
            return false;
        }
    }
    return true;
}

inline std::string Terminal(int m) {
    char id[40];
    // The prefix of 5 characters and 27 zero-padded hex digits give 32 characters, which fit the
    // buffer with the final null; 255 ends in "0ff".
    std::snprintf(id, sizeof id, "f1ee7%027x", m);
    return id;
}

// `machines` first inventories of `packages` packages over 28 days, then an upgrade
// and a removal on each machine: about machines x (packages + 12) records.
inline bool FillLargeFleet(cvnfleet::FleetStore& store, int machines, int packages, std::string& problem) {
    // All machines go into one transaction, so a failed report rolls back the whole fleet.
    if (!store.Begin()) {
        problem = store.error();
        return false;
    }
    for (int m = 0; m < machines; ++m) {
        const std::string t = Terminal(m);
        const int day = 1 + m % 28;
        std::vector<fleettest::Package> software;
        // The version varies with package and machine: package 5 on machine 2 gets 1 + 7 % 3 = 2,
        // so "2.5-1".
        for (int p = 0; p < packages; ++p)
            software.push_back(
                {"pkg-" + std::to_string(p), std::to_string(1 + (p + m) % 3) + "." + std::to_string(p % 10) + "-1"});
        std::vector<std::string> texts = {
            fleettest::BaseReport(t, "host-" + std::to_string(m),
                                  "10.1." + std::to_string(m / 250) + "." + std::to_string(m % 250),
                                  "owner" + std::to_string(m % 40)),
            fleettest::SoftwareReport("Add", t, software)};
        for (int a = 0; a < 10; ++a)
            texts.push_back(fleettest::AccountReport("Add", t, "user" + std::to_string(a), "正常"));
        texts.push_back(fleettest::SoftwareReport("Update", t, {{"pkg-1", "9.0-1"}}));
        // Reading software[2] requires packages to be at least 3.
        texts.push_back(fleettest::SoftwareReport("Delete", t, {{"pkg-2", software[2].version}}));
        for (size_t i = 0; i < texts.size(); ++i) {
            // Indexes 0 to 11 are the two inventories and ten accounts, on the machine's first
            // day. The upgrade and removal, sequences 13 and 14, fall a day later, except that day
            // 28 stays 28.
            const auto result =
                store.Apply({t, "spool-a", static_cast<int64_t>(i + 1)}, texts[i],
                            fleettest::Time(i < 12 ? day : std::min(28, day + 1), static_cast<int>(i + 1)));
            if (result.outcome != cvnfleet::ApplyResult::kApplied) {
                problem = result.problem;
                store.Rollback();
                return false;
            }
        }
    }
    if (!store.Commit() || !store.Analyze()) {
        problem = store.error();
        return false;
    }
    return true;
}

}  // namespace pagetest
