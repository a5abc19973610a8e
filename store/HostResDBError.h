// Internal helpers of the store layer: throwing the layer's errors.
#pragma once

#include <sqlite3.h>

#include "store/HostResDB.h"

namespace hostresdb {

// The layer's own errors (code 1000), with a fixed text.
[[noreturn]] inline void throwLayerError(const char* szMessage) {
    throw HostResDBException(HOSTRESDB_ERROR, szMessage, false);
}

// An SQLite failure with the connection's current error text. A step may end
// in a result that is not an error of its own (SQLITE_ROW from execDML): the
// reset/finalize result is then SQLITE_OK, and the step result is reported.
[[noreturn]] inline void throwSQLiteError(int nResult, int nStepResult, sqlite3* pDB) {
    if (nResult == SQLITE_OK || !pDB) {
        const int code = nResult != SQLITE_OK ? nResult : nStepResult;
        throw HostResDBException(code, sqlite3_errstr(code), false);
    }
    throw HostResDBException(nResult, sqlite3_errmsg(pDB), false);
}

[[noreturn]] inline void throwSQLiteError(int nResult, sqlite3* pDB) { throwSQLiteError(nResult, nResult, pDB); }

// A null text where SQL or a path is required.
[[noreturn]] inline void throwMisuse() {
    throw HostResDBException(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE), false);
}

}  // namespace hostresdb
