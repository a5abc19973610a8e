// Shared pieces of the store tests: a real database file in a fresh temporary
// directory, and a check of the error a call throws.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "store/HostResDB.h"
#include "tests/fakes/TempDir.h"

template <class Call>
void ExpectDBError(Call&& call, int code, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected " << message;
    } catch (const HostResDBException& e) {
        EXPECT_EQ(e.errorCode(), code);
        EXPECT_STREQ(e.errorMessage(), message);
    }
}

// A call expected to throw, named for the failure message.
struct DBErrorCase {
    const char* what;
    std::function<void()> call;
    int code;
    const char* message;
};

template <size_t N>
void ExpectDBErrors(const DBErrorCase (&cases)[N]) {
    for (const DBErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectDBError(c.call, c.code, c.message);
    }
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.open(path.c_str());
        db.execDML("create table tlkItem (Name text, Size integer, Note text);");
    }

    void TearDown() override { db.close(); }

    void insertItem(const char* name, int size) {
        HostResStatement st = db.compileStatement("insert into tlkItem (Name, Size) values (?, ?);");
        st.bind(1, name);
        st.bind(2, size);
        st.execDML();
    }

    // Whether a write on another connection that does not wait is refused
    // because this connection holds a lock.
    bool writerIsBlocked() {
        HostResDB writer;
        writer.open(path.c_str());
        writer.setBusyTimeout(0);
        try {
            writer.execDML("insert into tlkItem (Name) values ('writer');");
            writer.execDML("delete from tlkItem where Name = 'writer';");
            return false;
        } catch (const HostResDBException& e) {
            EXPECT_STREQ(e.errorMessage(), "SQLITE_BUSY[5]: database is locked");
            return true;
        }
    }

    fakes::TempDir tempDir;  // declared first: removed after the connection is gone
    std::string dir = tempDir.path();
    std::string path = tempDir.File("HostResource.db");
    HostResDB db;
};
