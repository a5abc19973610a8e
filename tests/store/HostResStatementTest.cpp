/*
 * Covers the life of a compiled statement: bind parameters, counted from 1, execute, then bind
 * again and reuse. execDML() leaves the statement ready for new values even after a failure,
 * whereas a query from execQuery() only borrows it, so the owner must reset it before binding
 * again. Until that reset, or until the statement is finalized, an unfinished read keeps its lock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "store/HostResDB.h"
#include "tests/store/StoreTestSupport.h"

using HostResStatementTest = StoreTest;

TEST_F(HostResStatementTest, BindExecuteRebindAndReuse) {
    HostResStatement st = db.compileStatement("insert into tlkItem (Name, Size, Note) values (?, ?, ?);");
    st.bind(1, "first");
    st.bind(2, 1);
    st.bind(3, 2.5);
    EXPECT_EQ(st.execDML(), 1);
    EXPECT_EQ(db.lastRowId(), 1);

    st.bind(1, "second");
    st.bind(2, int64_t{5000000000});
    // Bindings survive an execution, so without this call the second row would repeat 2.5 from the
    // first.
    st.bindNull(3);
    EXPECT_EQ(st.execDML(), 1);

    // The zero byte in the middle shows that the length given decides how much is stored, not a
    // terminator.
    const unsigned char blob[] = {'b', 0, 0xFE};
    st.bind(1, blob, 3);
    st.bind(2, -7);
    EXPECT_EQ(st.execDML(), 1);
    EXPECT_EQ(db.lastRowId(), 3);

    HostResQuery q = db.execQuery("select Name, Size, Note from tlkItem order by rowid;");
    EXPECT_STREQ(q.fieldValue("Name"), "first");
    EXPECT_EQ(q.getIntField("Size"), 1);
    EXPECT_EQ(q.getFloatField("Note"), 2.5);
    q.nextRow();
    EXPECT_STREQ(q.getStringField("Name"), "second");
    EXPECT_EQ(q.getInt64Field("Size"), 5000000000);
    EXPECT_TRUE(q.fieldIsNull("Note"));
    q.nextRow();
    int length = 0;
    const unsigned char* read = q.getBlobField("Name", length);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read), 3), std::string("b\0\xFE", 3));
    EXPECT_EQ(q.getIntField(1), -7);
    q.nextRow();
    EXPECT_TRUE(q.eof());

    // Of the sizes 1, 5000000000 and -7, two are below 2, and execDML() returns that number of
    // changed rows.
    EXPECT_EQ(db.execDML("delete from tlkItem where Size < 2;"), 2);
}

TEST_F(HostResStatementTest, FailedExecutionLeavesTheStatementUsable) {
    db.execDML("create table tlkUnique (Name text primary key);");
    HostResStatement st = db.compileStatement("insert into tlkUnique (Name) values (?);");
    st.bind(1, "a");
    st.execDML();
    // The value "a" is still bound, so running again inserts the same key.
    ExpectDBError([&] { st.execDML(); }, 19, "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: tlkUnique.Name");
    st.bind(1, "b");
    EXPECT_EQ(st.execDML(), 1);

    // A row from a statement run for its changes is reported, not taken as success.
    HostResStatement select = db.compileStatement("select Name from tlkUnique;");
    ExpectDBError([&] { select.execDML(); }, 100, "SQLITE_ROW[100]: another row available");
}

TEST_F(HostResStatementTest, BindErrorsCarryTheirTexts) {
    HostResStatement st = db.compileStatement("insert into tlkItem (Name) values (?);");
    const unsigned char blob[] = {1, 2};
    // The statement has one parameter, so indexes 0 and 2 lie just outside the range. The negative
    // blob length uses the valid index 1 and therefore gives a different code.
    const DBErrorCase cases[] = {
        {"text", [&] { st.bind(2, "x"); }, 25, "SQLITE_RANGE[25]: Error binding string param"},
        {"int", [&] { st.bind(0, 1); }, 25, "SQLITE_RANGE[25]: Error binding int param"},
        {"int64", [&] { st.bind(2, int64_t{1}); }, 25, "SQLITE_RANGE[25]: Error binding int64 param"},
        {"double", [&] { st.bind(2, 1.0); }, 25, "SQLITE_RANGE[25]: Error binding double param"},
        {"blob", [&] { st.bind(2, blob, 2); }, 25, "SQLITE_RANGE[25]: Error binding blob param"},
        {"blob length", [&] { st.bind(1, blob, -1); }, 21, "SQLITE_MISUSE[21]: Error binding blob param"},
        {"null", [&] { st.bindNull(2); }, 25, "SQLITE_RANGE[25]: Error binding NULL param"},
    };
    ExpectDBErrors(cases);
}

TEST_F(HostResStatementTest, QueryFromAStatementBorrowsIt) {
    insertItem("a", 1);
    insertItem("b", 2);
    HostResStatement st = db.compileStatement("select Name from tlkItem where Size >= ? order by Size;");
    for (int from : {1, 2, 3}) {
        SCOPED_TRACE(from);
        // The previous round left the statement stepped, and SQLite refuses to bind until it is
        // reset.
        st.reset();
        st.bind(1, from);
        int rows = 0;
        HostResQuery q = st.execQuery();
        while (!q.eof()) {
            ++rows;
            q.nextRow();
        }
        q.finalize();  // leaves the statement to its owner
        // Sizes are 1 and 2, so starting from 1, 2 and 3 gives 2, 1 and 0 rows.
        EXPECT_EQ(rows, 3 - from);
    }
}

TEST_F(HostResStatementTest, AssigningAStatementFinalizesTheOldOneFirst) {
    insertItem("a", 1);
    insertItem("b", 2);
    HostResStatement st = db.compileStatement("select Name from tlkItem;");
    // The temporary query is gone after this line, but it only borrowed the statement, which stays
    // on its first row.
    EXPECT_FALSE(st.execQuery().eof());
    ASSERT_TRUE(writerIsBlocked());  // stepped, not reset: the read holds its lock
    // "select 1" reads no table, so any lock left would belong to the old statement.
    st = db.compileStatement("select 1;");
    EXPECT_FALSE(writerIsBlocked());
}

TEST_F(HostResStatementTest, SchemaChangeOnAnotherConnectionDoesNotFailTheStatement) {
    HostResStatement st = db.compileStatement("select count(*) from tlkItem;");
    HostResDB other;
    other.open(path.c_str());
    // Changes the schema that st was compiled against; its next run must cope without the caller
    // compiling it again.
    other.execDML("create table tlkOther (a);");
    EXPECT_EQ(st.execQuery().getIntField(0), 0);
}
