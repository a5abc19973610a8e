#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/HostResDB.h"
#include "tests/store/StoreTestSupport.h"

using HostResDBTest = StoreTest;

TEST_F(HostResDBTest, QueryWithoutRowsIsAtEndAtOnce) {
    HostResQuery q;
    q = db.execQuery("select Name from tlkItem;");
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.numFields(), 1);
    // Column 0 exists even though there is no row, so the index passes the range check and the
    // value reads as null instead of throwing.
    EXPECT_EQ(q.fieldValue(0), nullptr);
}

TEST_F(HostResDBTest, RowsAreReadInOrderAndTheEndStays) {
    insertItem("a", 1);
    insertItem("b", 2);
    std::vector<std::string> names;
    HostResQuery q;
    q = db.execQuery("select Name, Size from tlkItem order by Size;");
    // execQuery() has already stepped to the first row, so the loop tests eof() before reading and
    // calls nextRow() last. Calling nextRow() first would skip "a".
    while (!q.eof()) {
        names.emplace_back(q.fieldValue("Name"));
        q.nextRow();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // A finished statement stepped again would start over from the first row.
    q.nextRow();
    EXPECT_TRUE(q.eof());
}

TEST_F(HostResDBTest, FieldsByNameInAnyOrderAfterAMoveAndWithADuplicateName) {
    insertItem("a", 1);
    HostResQuery q = db.execQuery("select Name, Size, Name as Again, Size from tlkItem;");
    // In order, repeated, backwards and skipping: each name gives its first column.
    const std::pair<const char*, int> reads[] = {{"Name", 0},  {"Size", 1}, {"Again", 2}, {"Name", 0},
                                                 {"Again", 2}, {"Size", 1}, {"Size", 1},  {"Name", 0}};
    for (const auto& [name, index] : reads) EXPECT_EQ(q.fieldIndex(name), index) << name;
    HostResQuery moved = std::move(q);
    EXPECT_EQ(moved.fieldIndex("Again"), 2);
    EXPECT_STREQ(moved.fieldValue("Name"), "a");
    ExpectDBError([&] { q.fieldIndex("Name"); }, 1000, "HOSTRESDB_ERROR[1000]: Null Virtual Machine pointer");
    ExpectDBError([&] { moved.fieldIndex("Other"); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field name requested");
}

TEST_F(HostResDBTest, FieldNamesMatchExactlyAndIndexesAreChecked) {
    insertItem("a", 1);
    HostResQuery q = db.execQuery("select Name, Size from tlkItem;");
    EXPECT_STREQ(q.fieldValue("Name"), "a");
    EXPECT_EQ(q.fieldIndex("Size"), 1);
    for (const char* name : {"name", "NAME", "Nam", ""}) {
        SCOPED_TRACE(name);
        ExpectDBError([&] { q.fieldValue(name); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field name requested");
    }
    ExpectDBError([&] { q.fieldIndex(nullptr); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field name requested");
    for (int index : {-1, 2}) {
        SCOPED_TRACE(index);
        ExpectDBError([&] { q.fieldValue(index); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field index requested");
        ExpectDBError([&] { q.getIntField(index); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field index requested");
    }
    // A name is found by its text, also where the caller's buffer held another
    // name at an earlier call, and in the next statement of the same object.
    char name[8] = "Name";
    EXPECT_EQ(q.fieldIndex(name), 0);
    std::strcpy(name, "Size");
    EXPECT_EQ(q.fieldIndex(name), 1);
    std::strcpy(name, "Nope");
    ExpectDBError([&] { q.fieldIndex(name); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field name requested");
    q = db.execQuery("select Size, Name from tlkItem;");
    EXPECT_EQ(q.fieldIndex("Name"), 1);
    EXPECT_STREQ(q.fieldValue("Size"), "1");
}

TEST_F(HostResDBTest, ExecScalarReadsTheFirstValueAsAtoiDoes) {
    insertItem("a", 7);
    // The value is read as text up to the first character that does not fit: '  -42abc' skips the
    // blanks and stops at "a", giving -42, and 3.9 stops at the point, giving 3. Text without
    // digits and NULL give 0. A number too large for an int is held at 2147483647.
    const struct {
        const char* sql;
        int value;
    } cases[] = {
        {"select count(*) from tlkItem;", 1},
        {"select Size, Name from tlkItem;", 7},
        {"select '  -42abc';", -42},
        {"select 'abc';", 0},
        {"select 3.9;", 3},
        {"select NULL;", 0},
        {"select 99999999999;", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(db.execScalar(c.sql), c.value);
    }
    // A result without any row is an error, unlike a row holding NULL, so a caller can tell
    // "nothing found" from 0.
    ExpectDBError([&] { db.execScalar("select Size from tlkItem where Size > 100;"); }, 1000,
                  "HOSTRESDB_ERROR[1000]: Invalid scalar query");
}

TEST_F(HostResDBTest, AssigningAQueryFinalizesTheOldStatementFirst) {
    insertItem("a", 1);
    insertItem("b", 2);
    HostResQuery q;
    q = db.execQuery("select Name from tlkItem;");
    ASSERT_FALSE(q.eof());
    ASSERT_TRUE(writerIsBlocked());  // the unfinished read holds its lock
    // This query matches no row, so it finishes on its first step and keeps no lock of its own. A
    // lock seen afterwards could only come from the old statement.
    q = db.execQuery("select Name from tlkItem where Size > 100;");
    EXPECT_TRUE(q.eof());
    EXPECT_FALSE(writerIsBlocked());
}

TEST_F(HostResDBTest, MovedFromQueryHasNoStatement) {
    insertItem("a", 1);
    HostResQuery first = db.execQuery("select Name from tlkItem;");
    HostResQuery second(std::move(first));
    // The move carries the current row along: "a" is readable without another step.
    EXPECT_STREQ(second.fieldValue(0), "a");
    ExpectDBError([&] { (void)first.eof(); }, 1000, "HOSTRESDB_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(HostResDBTest, TextsRoundTripByteForByte) {
    const std::string texts[] = {
        "O'Brien's \"key\"",
        "\xC4\xE3\xBA\xC3 \xB0\xB2\xC8\xAB caf\xE9 \xFF\x80",  // ANSI code page bytes, not UTF-8
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Leaves the text under test as the only row, so the unfiltered select below cannot return
        // one from an earlier round.
        db.execDML("delete from tlkItem;");
        HostResStatement insert = db.compileStatement("insert into tlkItem (Name) values (?);");
        insert.bind(1, text.c_str());
        EXPECT_EQ(insert.execDML(), 1);

        HostResQuery q = db.execQuery("select Name from tlkItem;");
        ASSERT_FALSE(q.eof());
        // An empty text must come back as an empty string, not as null. The assertion also stops
        // the test before a std::string is built from a null pointer.
        ASSERT_NE(q.fieldValue("Name"), nullptr);
        EXPECT_EQ(std::string(q.fieldValue("Name")), text);
        EXPECT_FALSE(q.fieldIsNull("Name"));

        // Comparing through a bound parameter shows that lookups see the same bytes as were
        // stored, for the bytes that are not UTF-8 too.
        HostResStatement find = db.compileStatement("select count(*) from tlkItem where Name = ?;");
        find.bind(1, text.c_str());
        HostResQuery found = find.execQuery();
        EXPECT_EQ(found.getIntField(0), 1);
    }
}

// A text bound where it lies is the part of it given (no terminator needed,
// the empty text stays a text); once the bindings are cleared the statement
// holds nothing of it.
TEST_F(HostResDBTest, ATextBoundInPlaceIsStoredAsGivenAndLetGoOf) {
    HostResStatement insert = db.compileStatement("insert into tlkItem (Name, Note) values (?, ?);");
    std::string buffer = "caf\xE9 and more";
    insert.bindInPlace(1, std::string_view(buffer).substr(0, 4));
    insert.bindInPlace(2, std::string_view(buffer).substr(4, 0));
    EXPECT_EQ(insert.execDML(), 1);
    insert.clearBindings();
    buffer.assign(buffer.size(), 'x');
    EXPECT_EQ(insert.execDML(), 1);
    std::vector<std::string> rows;
    for (HostResQuery q = db.execQuery("select Name, Note is null, Note from tlkItem order by rowid;"); !q.eof();
         q.nextRow())
        rows.push_back(std::string(q.getStringField(0, "<null>")) + "|" + q.fieldValue(1) + "|" +
                       q.getStringField(2, "<null>"));
    EXPECT_EQ(rows, (std::vector<std::string>{"caf\xE9|0|", "<null>|1|<null>"}));
}

// A database made by a connection has 64 KB pages; one that exists keeps its own.
TEST_F(HostResDBTest, ANewDatabaseHasLargePagesAndAnOldOneKeepsItsOwn) {
    const auto pageSize = [](const std::string& file) {
        HostResDB other;
        other.open(file.c_str());
        HostResQuery q = other.execQuery("PRAGMA page_size;");
        return q.getIntField(0);
    };
    EXPECT_EQ(pageSize(path), 65536);
    const std::string older = tempDir.File("older.db");
    {
        HostResDB made;
        made.open(older.c_str());
        made.execDML("PRAGMA page_size=4096;");
        made.execDML("PRAGMA journal_mode=WAL;");
        made.execDML("create table t (x);");
    }
    EXPECT_EQ(pageSize(older), 4096);
}

TEST_F(HostResDBTest, NullReadsAsNullOrTheCallersDefault) {
    HostResStatement st = db.compileStatement("insert into tlkItem (Name, Size, Note) values (?, ?, ?);");
    // Three routes to NULL: the explicit call, a null text pointer and a null blob pointer with
    // length 0.
    st.bindNull(1);
    st.bind(2, nullptr);
    st.bind(3, static_cast<const unsigned char*>(nullptr), 0);
    st.execDML();
    HostResQuery q = db.execQuery("select Name, Size, Note from tlkItem;");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.fieldValue("Name"), nullptr);
    EXPECT_TRUE(q.fieldIsNull(1));
    EXPECT_TRUE(q.fieldIsNull("Note"));
    EXPECT_STREQ(q.getStringField("Name", "none"), "none");
    // The defaults differ from 0, which SQLite itself returns when a NULL is read as a number, so
    // a default that was ignored would show.
    EXPECT_EQ(q.getIntField("Size", -1), -1);
    EXPECT_EQ(q.getInt64Field(1, -2), -2);
    EXPECT_EQ(q.getFloatField(2, 1.5), 1.5);
    // Starts at -1 so that the 0 checked below must have been written by getBlobField().
    int length = -1;
    EXPECT_EQ(q.getBlobField(2, length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST_F(HostResDBTest, WaitingConnectionSucceedsOnceTheFirstCommits) {
    HostResDB first;
    first.open(path.c_str());
    first.execDML("BEGIN TRANSACTION;");
    // BEGIN alone takes no lock in SQLite; this insert takes the write lock that the second
    // connection runs into.
    first.execDML("insert into tlkItem (Name) values ('first');");

    std::atomic<bool> committing{false};
    // Filled by the committer thread and read only after join(). An exception leaving the thread
    // function would end the whole process, so it is kept as text.
    std::optional<std::string> commitError;
    // The one real delay of the suite: long enough for the second connection
    // to run into the lock, far below its busy timeout.
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Set before the commit, not after: the second connection may finish as soon as the lock
        // is gone, and would then find the flag still false.
        committing = true;
        try {
            first.execDML("COMMIT TRANSACTION;");
        } catch (const HostResDBException& e) {
            commitError = e.errorMessage();
        }
    });

    // The error is stored because an exception passing the unjoined std::thread would destroy it
    // and terminate the process.
    std::optional<std::string> writeError;
    try {
        HostResDB second;
        second.open(path.c_str());  // default busy timeout
        second.execDML("insert into tlkItem (Name) values ('second');");
        // False here would mean that the second write got through without waiting for the first
        // transaction.
        EXPECT_TRUE(committing);
    } catch (const HostResDBException& e) {
        writeError = e.errorMessage();
    }
    committer.join();

    EXPECT_EQ(writeError, std::nullopt);
    EXPECT_EQ(commitError, std::nullopt);
    EXPECT_EQ(db.execScalar("select count(*) from tlkItem;"), 2);
}

TEST_F(HostResDBTest, SQLiteErrorsCarryCodeNameAndSQLiteText) {
    const DBErrorCase cases[] = {
        {"execDML", [&] { db.execDML("create tabel tlkX (a);"); }, 1, "SQLITE_ERROR[1]: near \"tabel\": syntax error"},
        {"execQuery", [&] { db.execQuery("select * from tlkNoSuch;"); }, 1,
         "SQLITE_ERROR[1]: no such table: tlkNoSuch"},
        {"compileStatement", [&] { db.compileStatement("insert into tlkNoSuch values (?);"); }, 1,
         "SQLITE_ERROR[1]: no such table: tlkNoSuch"},
        {"getTable", [&] { db.getTable("select Nope from tlkItem;"); }, 1, "SQLITE_ERROR[1]: no such column: Nope"},
        {"execScalar", [&] { db.execScalar("select 1 +;"); }, 1, "SQLITE_ERROR[1]: near \";\": syntax error"},
        {"execQuery step", [&] { db.execQuery("select abs(-9223372036854775807 - 1);"); }, 1,
         "SQLITE_ERROR[1]: integer overflow"},
    };
    ExpectDBErrors(cases);
}

TEST_F(HostResDBTest, ClosedConnectionThrowsDatabaseNotOpen) {
    HostResDB closed;
    HostResDB reclosed;
    reclosed.open(path.c_str());
    reclosed.close();
    reclosed.close();  // closing twice is harmless
    // A connection never opened and one opened and then closed must behave alike.
    for (HostResDB* c : {&closed, &reclosed}) {
        const std::function<void()> calls[] = {
            [&] { c->execDML("select 1;"); },
            [&] { c->execQuery("select 1;"); },
            [&] { c->execScalar("select 1;"); },
            [&] { c->compileStatement("select 1;"); },
            [&] { c->tableExists("tlkItem"); },
            [&] { c->getTable("select 1;"); },
            [&] { c->lastRowId(); },
        };
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(i);
            ExpectDBError(calls[i], 1000, "HOSTRESDB_ERROR[1000]: Database not open");
        }
    }
}

TEST_F(HostResDBTest, FailedOpenLeavesTheConnectionClosed) {
    HostResDB other;
    // SQLite creates a missing file but not a missing directory, so this open has to fail.
    const std::string missingDir = dir + "/missing/HostResource.db";
    ExpectDBError([&] { other.open(missingDir.c_str()); }, 14, "SQLITE_CANTOPEN[14]: unable to open database file");
    ExpectDBError([&] { other.open(nullptr); }, 21, "SQLITE_MISUSE[21]: bad parameter or other API misuse");
    // SQLite would open a temporary database for "": nothing written would last.
    ExpectDBError([&] { other.open(""); }, 14, "SQLITE_CANTOPEN[14]: the database path is empty");
    EXPECT_FALSE(other.isOpen());
    ExpectDBError([&] { other.execDML("select 1;"); }, 1000, "HOSTRESDB_ERROR[1000]: Database not open");
    // Reopening replaces the connection instead of leaking it.
    other.open(path.c_str());
    other.open(path.c_str());
    EXPECT_EQ(other.execScalar("select count(*) from tlkItem;"), 0);
}

// The snapshot holds data only root may read: the file and its companions stay
// the owner's whatever the umask, and files left wider by an older run are narrowed.
TEST_F(HostResDBTest, DatabaseFilesAreTheOwnersAlone) {
    // Yields the permission bits, or -1 for a file that does not exist, so a missing companion
    // file fails the comparison.
    const auto mode = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // A umask of 0 removes no bits, so an owner-only mode must come from open() itself. The umask
    // belongs to the whole process and is put back at the end.
    const mode_t saved = ::umask(0);
    const std::string fresh = dir + "/fresh.db";
    {
        HostResDB other;
        other.open(fresh.c_str());
        // WAL mode brings the -wal and -shm files into being. They are checked inside this block
        // because SQLite normally deletes them when the last connection closes.
        other.execDML("PRAGMA journal_mode=WAL;");
        other.execDML("create table t (a);");
        other.execDML("insert into t values (1);");
        EXPECT_EQ(mode(fresh), 0600);
        EXPECT_EQ(mode(fresh + "-wal"), 0600);
        EXPECT_EQ(mode(fresh + "-shm"), 0600);
    }
    const std::string older = dir + "/older.db";
    for (const char* suffix : {"", "-journal"}) {
        const int fd = ::open((older + suffix).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    {
        HostResDB other;
        // The modes are checked right after open(), before the test runs any statement, so
        // narrowing older files cannot wait for the first write.
        other.open(older.c_str());
        EXPECT_EQ(mode(older), 0600);
        EXPECT_EQ(mode(older + "-journal"), 0600);
    }
    ::umask(saved);
}

// A link in the place of the database or a companion is never followed: what it
// points at keeps its mode and bytes, and a database behind a link is not opened.
TEST_F(HostResDBTest, LinksInPlaceOfItsFilesAreNotFollowed) {
    const auto state = [](const std::string& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return std::string("absent");
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return std::to_string(st.st_mode & 07777) + ":" + bytes.str();
    };
    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim, std::ios::binary) << "not a database\n";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string before = state(victim);

    const std::string linked = dir + "/linked.db";
    ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
    HostResDB other;
    EXPECT_THROW(other.open(linked.c_str()), HostResDBException);
    EXPECT_FALSE(other.isOpen());
    const std::string dangling = dir + "/dangling.db";
    ASSERT_EQ(::symlink((dir + "/target.db").c_str(), dangling.c_str()), 0);
    EXPECT_THROW(other.open(dangling.c_str()), HostResDBException);
    EXPECT_EQ(state(dir + "/target.db"), "absent");

    // A companion that is a link: the database opens, the link's target is left as it was.
    const std::string real = dir + "/real.db";
    for (const char* suffix : {"-wal", "-journal"}) ASSERT_EQ(::symlink(victim.c_str(), (real + suffix).c_str()), 0);
    try {
        other.open(real.c_str());
        other.execDML("create table t (a);");
    } catch (const HostResDBException&) {
        // SQLite may refuse a link as its journal: refused is fine, followed is not.
    }
    EXPECT_EQ(state(victim), before);
}

TEST_F(HostResDBTest, MissingStatementThrowsNullVirtualMachinePointer) {
    HostResQuery none;
    // SQLite compiles blank or comment-only text to no statement without reporting an error.
    // compileStatement() therefore succeeds and the exception comes with the first use, while
    // execQuery("") below throws at once because it also steps.
    HostResStatement blank = db.compileStatement("  -- only a comment");
    const std::function<void()> calls[] = {
        [&] { (void)none.eof(); },
        [&] { none.nextRow(); },
        [&] { (void)none.numFields(); },
        [&] { (void)none.fieldIndex("Name"); },
        [&] { (void)none.fieldValue(0); },
        [&] { (void)none.fieldValue("Name"); },
        [&] { (void)none.getStringField(0); },
        [&] { db.execQuery(""); },
        [&] { blank.bind(1, "x"); },
        [&] { blank.execDML(); },
        [&] { blank.execQuery(); },
        [&] { blank.reset(); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        ExpectDBError(calls[i], 1000, "HOSTRESDB_ERROR[1000]: Null Virtual Machine pointer");
    }
    none.finalize();  // nothing to finalize, nothing thrown
    blank.finalize();
}

TEST_F(HostResDBTest, StatementWithoutConnectionThrowsDatabaseNotOpen) {
    HostResStatement none;
    HostResStatement source = db.compileStatement("select 1;");
    HostResStatement taken(std::move(source));
    EXPECT_EQ(taken.execQuery().getIntField(0), 1);
    for (HostResStatement* st : {&none, &source}) {
        const std::function<void()> calls[] = {
            [&] { st->execDML(); },   [&] { st->execQuery(); }, [&] { st->bind(1, 5); },
            [&] { st->bindNull(1); }, [&] { st->reset(); },
        };
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(i);
            ExpectDBError(calls[i], 1000, "HOSTRESDB_ERROR[1000]: Database not open");
        }
    }
}

TEST_F(HostResDBTest, TableExistsTakesAnyNameAsData) {
    db.execDML("create table \"it's\" (a);");
    const std::string longName(200, 'T');
    db.execDML(("create table " + longName + " (a);").c_str());
    const struct {
        const char* name;
        bool exists;
    } cases[] = {
        {"tlkItem", true},       {"it's", true},         {longName.c_str(), true}, {"tlkNoSuch", false},
        {"x' or '1'='1", false}, {"tlkItem' --", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(db.tableExists(c.name), c.exists);
    }
}

TEST_F(HostResDBTest, TableHoldsTheWholeResult) {
    insertItem("a", 1);
    insertItem(nullptr, 2);
    HostResTable t = db.getTable("select Name, Size from tlkItem order by Size;");
    EXPECT_EQ(t.numFields(), 2);
    EXPECT_EQ(t.numRows(), 2);
    EXPECT_STREQ(t.fieldName(1), "Size");
    // Row 0 is current from the start; setRow() is needed only to move elsewhere.
    EXPECT_STREQ(t.fieldValue(0), "a");
    EXPECT_STREQ(t.fieldValue("Size"), "1");
    t.setRow(1);
    EXPECT_TRUE(t.fieldIsNull("Name"));
    EXPECT_STREQ(t.fieldValue(1), "2");

    // Two rows make 1 the last valid index, so 2 is the first one refused.
    ExpectDBError([&] { t.setRow(2); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid row index requested");
    ExpectDBError([&] { t.fieldValue(2); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field index requested");
    ExpectDBError([&] { t.fieldValue("size"); }, 1000, "HOSTRESDB_ERROR[1000]: Invalid field name requested");

    HostResTable empty = db.getTable("select Name from tlkItem where Size > 100;");
    EXPECT_EQ(empty.numRows(), 0);
    HostResTable moved(std::move(t));
    EXPECT_EQ(moved.numRows(), 2);
    // The result went to the new object, so even asking for the row count throws here instead of
    // answering 0.
    ExpectDBError([&] { t.numRows(); }, 1000, "HOSTRESDB_ERROR[1000]: Null Results pointer");
}

TEST_F(HostResDBTest, QueryMayOutliveItsConnectionObject) {
    insertItem("a", 1);
    HostResQuery q;
    {
        HostResDB other;
        other.open(path.c_str());
        q = other.execQuery("select Name from tlkItem;");
    }
    EXPECT_FALSE(q.eof());
    // Having read the only row is not the end: SQLite reports that on the next step, so the
    // statement is still active and keeps its read lock after the connection object is gone.
    EXPECT_TRUE(writerIsBlocked());
    q.finalize();  // the connection goes with its last statement
    EXPECT_FALSE(writerIsBlocked());
}

TEST_F(HostResDBTest, ABlobIsReadFromItsPagesAndWrittenInPieces) {
    db.execDML("create table tlkBlob (ID INTEGER PRIMARY KEY, Data BLOB);");
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    db.execDML(("insert into tlkBlob (ID, Data) values (5, zeroblob(" + std::to_string(data.size()) + "));").c_str());
    {
        HostResBlobWriter writer(db, "tlkBlob", "Data", 5);
        writer.write(0, data.data(), 100000);
        writer.write(100000, data.data() + 100000, static_cast<int>(data.size()) - 100000);
    }
    std::string read(data.size(), 'x');
    db.readBlob("tlkBlob", "Data", 5, read.data(), static_cast<int>(read.size()));
    EXPECT_TRUE(read == data);
    std::string head(10, 'x');
    db.readBlob("tlkBlob", "Data", 5, head.data(), 10);
    EXPECT_EQ(head, data.substr(0, 10));
    // Past its end, or of a row that is not there: an error, nothing read.
    std::string more(data.size() + 1, 'x');
    EXPECT_THROW(db.readBlob("tlkBlob", "Data", 5, more.data(), static_cast<int>(more.size())), HostResDBException);
    EXPECT_THROW(db.readBlob("tlkBlob", "Data", 6, head.data(), 10), HostResDBException);
}
