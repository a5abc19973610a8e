// HostResStatement (compiled statement with bound parameters).
#include <utility>

#include <sqlite3.h>

#include "store/HostResDB.h"
#include "store/HostResDBError.h"

using hostresdb::throwLayerError;
using hostresdb::throwSQLiteError;

HostResStatement::HostResStatement(sqlite3* pDB, sqlite3_stmt* pVM) noexcept : mpDB(pDB), mpVM(pVM) {}

// The source is left with two null pointers, so its destructor finalizes nothing and its other
// methods fail in checkDB with "Database not open".
HostResStatement::HostResStatement(HostResStatement&& rStatement) noexcept
    : mpDB(std::exchange(rStatement.mpDB, nullptr)), mpVM(std::exchange(rStatement.mpVM, nullptr)) {}

HostResStatement& HostResStatement::operator=(HostResStatement&& rStatement) noexcept {
    // Without this test a self-move would finalize the handle and then keep the dead pointer.
    if (this != &rStatement) {
        if (mpVM) {
            sqlite3_finalize(mpVM);  // the result of the old statement no longer matters
        }
        mpDB = std::exchange(rStatement.mpDB, nullptr);
        mpVM = std::exchange(rStatement.mpVM, nullptr);
    }
    return *this;
}

HostResStatement::~HostResStatement() {
    if (mpVM) {
        sqlite3_finalize(mpVM);
    }
}

void HostResStatement::checkDB() const {
    if (!mpDB) {
        throwLayerError("Database not open");
    }
}

void HostResStatement::checkVM() const {
    if (!mpVM) {
        throwLayerError("Null Virtual Machine pointer");
    }
}

int HostResStatement::execDML() {
    checkDB();
    checkVM();
    const int nRet = sqlite3_step(mpVM);
    if (nRet == SQLITE_DONE) {
        const int nRowsChanged = sqlite3_changes(mpDB);
        // The reset ends the finished run so the statement can be bound and stepped again; it
        // keeps the bound values.
        const int nReset = sqlite3_reset(mpVM);
        if (nReset != SQLITE_OK) {
            throwSQLiteError(nReset, mpDB);
        }
        return nRowsChanged;
    }
    // SQLITE_ROW also lands here, so a statement that yields a row counts as a failure of execDML.
    throwSQLiteError(sqlite3_reset(mpVM), nRet, mpDB);
}

HostResQuery HostResStatement::execQuery() {
    checkDB();
    checkVM();
    const int nRet = sqlite3_step(mpVM);
    if (nRet == SQLITE_DONE) {
        // The step already taken tells the query whether it starts at its end (true: no row) or on
        // a first row. No reset happens on either path, and SQLite refuses new bindings on a
        // stepped statement until it is reset.
        return HostResQuery(mpDB, mpVM, true, false);
    }
    if (nRet == SQLITE_ROW) {
        return HostResQuery(mpDB, mpVM, false, false);
    }
    // The statement stays this object's: reset it so it can be used again.
    throwSQLiteError(sqlite3_reset(mpVM), nRet, mpDB);
}

namespace {

void checkBind(int nRet, const char* szMessage) {
    if (nRet != SQLITE_OK) {
        throw HostResDBException(nRet, szMessage, false);
    }
}

}  // namespace

// Parameters count from 1, so nParam 0 gives SQLITE_RANGE and checkBind throws. The length -1
// reads szValue up to its terminating zero, and SQLITE_TRANSIENT makes SQLite copy it, so the
// caller may free the buffer afterwards.
void HostResStatement::bind(int nParam, const char* szValue) {
    checkDB();
    checkVM();
    checkBind(sqlite3_bind_text(mpVM, nParam, szValue, -1, SQLITE_TRANSIENT), "Error binding string param");
}

void HostResStatement::bind(int nParam, int nValue) {
    checkDB();
    checkVM();
    checkBind(sqlite3_bind_int(mpVM, nParam, nValue), "Error binding int param");
}

void HostResStatement::bind(int nParam, int64_t nValue) {
    checkDB();
    checkVM();
    checkBind(sqlite3_bind_int64(mpVM, nParam, static_cast<sqlite3_int64>(nValue)), "Error binding int64 param");
}

void HostResStatement::bind(int nParam, double dValue) {
    checkDB();
    checkVM();
    checkBind(sqlite3_bind_double(mpVM, nParam, dValue), "Error binding double param");
}

void HostResStatement::bind(int nParam, const unsigned char* blobValue, int nLen) {
    checkDB();
    checkVM();
    // A negative length has no meaning for a blob (SQLite leaves it undefined).
    const int nRet = nLen < 0 ? SQLITE_MISUSE : sqlite3_bind_blob(mpVM, nParam, blobValue, nLen, SQLITE_TRANSIENT);
    checkBind(nRet, "Error binding blob param");
}

void HostResStatement::bindNull(int nParam) {
    checkDB();
    checkVM();
    checkBind(sqlite3_bind_null(mpVM, nParam), "Error binding NULL param");
}

void HostResStatement::bindInPlace(int nParam, std::string_view text) {
    checkDB();
    checkVM();
    const int nRet = text.size() > static_cast<size_t>(INT32_MAX)
                         ? SQLITE_TOOBIG
                         : sqlite3_bind_text(mpVM, nParam, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    checkBind(nRet, "Error binding string param");
}

void HostResStatement::clearBindings() {
    checkDB();
    checkVM();
    sqlite3_clear_bindings(mpVM);
}

void HostResStatement::reset() {
    checkDB();
    checkVM();
    // sqlite3_reset repeats the error of the latest step, so a throw here reports that earlier
    // failure; the statement is reset all the same.
    const int nRet = sqlite3_reset(mpVM);
    if (nRet != SQLITE_OK) {
        throwSQLiteError(nRet, mpDB);
    }
}

void HostResStatement::finalize() {
    if (!mpVM) {
        return;
    }
    // The member is cleared before the result is looked at: SQLite frees the statement even when
    // it returns an error, and the destructor must not finalize it again after the throw.
    const int nRet = sqlite3_finalize(std::exchange(mpVM, nullptr));
    if (nRet != SQLITE_OK) {
        throwSQLiteError(nRet, mpDB);
    }
}
