#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/HostResDB.h"

TEST(HostResDBException, MessageNamesTheCode) {
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {0, "SQLITE_OK[0]: text"},       {5, "SQLITE_BUSY[5]: text"},           {19, "SQLITE_CONSTRAINT[19]: text"},
        {25, "SQLITE_RANGE[25]: text"},  {26, "UNKNOWN_ERROR[26]: text"},       {100, "SQLITE_ROW[100]: text"},
        {101, "SQLITE_DONE[101]: text"}, {1000, "HOSTRESDB_ERROR[1000]: text"}, {-1, "UNKNOWN_ERROR[-1]: text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const HostResDBException e(c.code, "text", false);
        EXPECT_EQ(e.errorCode(), c.code);
        EXPECT_STREQ(e.errorMessage(), c.message);
    }
}

TEST(HostResDBException, NullMessageLeavesNameCodeColonAndBlank) {
    // A null message adds nothing after the blank, whichever way ownership is flagged.
    EXPECT_STREQ(HostResDBException(5, nullptr, false).errorMessage(), "SQLITE_BUSY[5]: ");
    EXPECT_STREQ(HostResDBException(1000, nullptr, true).errorMessage(), "HOSTRESDB_ERROR[1000]: ");
}

TEST(HostResDBException, TakesOverAnAllocatedMessageAndCopiesOwnText) {
    // The sanitizer build reports the allocated message if it is not released.
    HostResDBException e(6, sqlite3_mprintf("table %s is locked", "tlkHostArp"), true);
    const HostResDBException copy(e);
    EXPECT_STREQ(copy.errorMessage(), "SQLITE_LOCKED[6]: table tlkHostArp is locked");
    // Different pointers show that the copy has its own buffer, so destroying both objects does
    // not release one buffer twice.
    EXPECT_NE(copy.errorMessage(), e.errorMessage());

    HostResDBException assigned(1, "other", false);
    assigned = e;
    EXPECT_EQ(assigned.errorCode(), 6);
    EXPECT_STREQ(assigned.errorMessage(), "SQLITE_LOCKED[6]: table tlkHostArp is locked");
}
