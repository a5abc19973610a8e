// The wall clock of the steady pass's racy rule in tests: set from the times
// of a fixture tree, never waited on.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "collector/cache/SourceCache.h"
#include "tests/collector/InventoryFixtures.h"

namespace inventory_test {

inline struct timespec& TestNowValue() {
    static struct timespec now {};
    return now;
}
inline struct timespec TestNow() { return TestNowValue(); }

// The latest mtime or ctime in the tree: the files' own times, not the test's clock.
inline struct timespec LatestChange(const Tree& tree) {
    struct timespec latest {};
    const auto later = [&](const struct timespec& t) {
        if (t.tv_sec > latest.tv_sec || (t.tv_sec == latest.tv_sec && t.tv_nsec > latest.tv_nsec)) latest = t;
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Path("/"))) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        later(st.st_mtim);
        later(st.st_ctim);
    }
    return latest;
}

// "Now" so long after the latest change of the tree that nothing in it is racy.
inline void SettleClock(const Tree& tree) {
    TestNowValue() = LatestChange(tree);
    TestNowValue().tv_sec += 10;
}

}  // namespace inventory_test
