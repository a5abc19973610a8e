// HostResDBException and HostResDB (the connection).
#include "store/HostResDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "store/HostResDBError.h"

using hostresdb::throwLayerError;
using hostresdb::throwMisuse;
using hostresdb::throwSQLiteError;

// ---------------------------------------------------------------------------
// HostResDBException

HostResDBException::HostResDBException(int nErrCode, const char* szErrMess, bool bFreeMessage)
    : errCode(nErrCode),
      errMessage(sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(nErrCode), nErrCode, szErrMess ? szErrMess : "")) {
    if (bFreeMessage && szErrMess) {
        sqlite3_free(const_cast<char*>(szErrMess));
    }
}

HostResDBException::HostResDBException(const HostResDBException& e)
    : errCode(e.errCode), errMessage(e.errMessage ? sqlite3_mprintf("%s", e.errMessage) : nullptr) {}

HostResDBException::HostResDBException(HostResDBException&& e) noexcept
    : errCode(e.errCode), errMessage(std::exchange(e.errMessage, nullptr)) {}

HostResDBException& HostResDBException::operator=(HostResDBException e) noexcept {
    std::swap(errCode, e.errCode);
    std::swap(errMessage, e.errMessage);
    return *this;
}

HostResDBException::~HostResDBException() { sqlite3_free(errMessage); }

const char* HostResDBException::errorCodeAsString(int code) noexcept {
    static const char* const kNames[] = {
        "SQLITE_OK",       "SQLITE_ERROR",      "SQLITE_INTERNAL", "SQLITE_PERM",      "SQLITE_ABORT", "SQLITE_BUSY",
        "SQLITE_LOCKED",   "SQLITE_NOMEM",      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
        "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",  "SQLITE_EMPTY", "SQLITE_SCHEMA",
        "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS", "SQLITE_AUTH",
        "SQLITE_FORMAT",   "SQLITE_RANGE",
    };
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == 26);
    if (code >= 0 && code < 26) {
        return kNames[code];
    }
    switch (code) {
        case 100:
            return "SQLITE_ROW";
        case 101:
            return "SQLITE_DONE";
        case HOSTRESDB_ERROR:
            return "HOSTRESDB_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}

// ---------------------------------------------------------------------------
// HostResDB

void HostResDB::Closer::operator()(sqlite3* pDB) const noexcept {
    // A query or statement may outlive its connection object: close_v2 keeps
    // the connection until the last statement is finalized instead of
    // leaving it open for good.
    sqlite3_close_v2(pDB);
}

HostResDB::~HostResDB() { close(); }

namespace {

// The snapshot holds what only root may read (account states, password ages):
// the file and the companions SQLite makes beside it are the owner's alone.
// SQLite gives a new journal or WAL the mode of the database file, so the file
// is created 0600 whatever the umask, and files of an older run are narrowed.
void KeepPrivate(const char* szFile) {
    const std::string path = szFile;
    if (path == ":memory:" || path.rfind("file:", 0) == 0) return;
    const int fd = ::open(szFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    // Never through a link in a file's place. Not through a descriptor of its own
    // either: closing one would drop the locks other connections of this process
    // hold on the file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        struct stat st {};
        if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
            ::fchmodat(AT_FDCWD, file.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
        }
    }
}

}  // namespace

void HostResDB::open(const char* szFile) {
    if (!szFile) {
        throwMisuse();
    }
    close();
    // SQLite opens a temporary database for "": everything written would be lost.
    if (*szFile == '\0') throw HostResDBException(SQLITE_CANTOPEN, "the database path is empty", false);
    KeepPrivate(szFile);
    sqlite3* pDB = nullptr;
    // As sqlite3_open, but never through a link in the database's place.
    const int nRet =
        sqlite3_open_v2(szFile, &pDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // sqlite3_open hands out a handle even when it fails; it must be closed.
    std::unique_ptr<sqlite3, Closer> guard(pDB);
    if (nRet != SQLITE_OK) {
        throwSQLiteError(nRet, pDB);
    }
    mpDB = std::move(guard);
    // A database made from now on has pages of 64 KB: a first inventory's
    // report is tens of megabytes in one outbox entry, and each page of it is a
    // write to the log, one to the file and a read for the relay. A database
    // that exists keeps the size it has (it would take a VACUUM to change).
    sqlite3_exec(mpDB.get(), "PRAGMA page_size=65536;", nullptr, nullptr, nullptr);
    setBusyTimeout(mnBusyTimeoutMs);
}

void HostResDB::openReadOnly(const char* szFile) {
    if (!szFile || *szFile == '\0') throwMisuse();
    close();
    sqlite3* pDB = nullptr;
    // Read only and never through a link: a file kept for a look stays as it was.
    const int nRet = sqlite3_open_v2(szFile, &pDB, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<sqlite3, Closer> guard(pDB);
    if (nRet != SQLITE_OK) {
        throwSQLiteError(nRet, pDB);
    }
    mpDB = std::move(guard);
    setBusyTimeout(mnBusyTimeoutMs);
}

void HostResDB::close() noexcept {
    mStatements.clear();
    mpDB.reset();
}

void HostResDB::setBusyTimeout(int nMillisecs) {
    mnBusyTimeoutMs = nMillisecs;
    if (mpDB) {
        sqlite3_busy_handler(handle(), mnBusyTimeoutMs > 0 ? &HostResDB::busyHandler : nullptr, this);
    }
}

// SQLite's own busy timeout sleeps up to 100 ms at a time and cannot be told
// to stop; this one sleeps in steps of at most 10 ms and asks the stop check
// before each, so a stopping plug-in never waits out a lock held elsewhere.
int HostResDB::busyHandler(void* self, int nPriorCalls) {
    const auto* db = static_cast<const HostResDB*>(self);
    constexpr int kStepMs = 10;
    const long long waitedMs = static_cast<long long>(nPriorCalls) * kStepMs;
    if (waitedMs >= db->mnBusyTimeoutMs) {
        return 0;
    }
    if (db->mpStopRequested && db->mpStopRequested()) {
        return 0;
    }
    const timespec step{0, kStepMs * 1000000L};
    nanosleep(&step, nullptr);
    return db->mpStopRequested && db->mpStopRequested() ? 0 : 1;
}

void HostResDB::checkDB() const {
    if (!mpDB) {
        throwLayerError("Database not open");
    }
}

bool HostResDB::tableExists(const char* szTable) {
    // The name is bound, never pasted into the text: a quote in it can
    // neither break nor change the query.
    HostResStatement stmt = compileStatement("select count(*) from sqlite_master where type='table' and name=?");
    stmt.bind(1, szTable);
    HostResQuery q = stmt.execQuery();
    if (q.eof() || q.numFields() < 1) {
        throwLayerError("Invalid scalar query");
    }
    return q.getIntField(0) > 0;
}

int HostResDB::execDML(const char* szSQL) {
    checkDB();
    if (!szSQL) {
        throwMisuse();
    }
    char* szError = nullptr;
    const int nRet = sqlite3_exec(handle(), szSQL, nullptr, nullptr, &szError);
    if (nRet != SQLITE_OK) {
        throw HostResDBException(nRet, szError, true);
    }
    sqlite3_free(szError);  // set only on failure; released in every case
    return sqlite3_changes(handle());
}

namespace {

struct StmtFinalizer {
    void operator()(sqlite3_stmt* pVM) const noexcept { sqlite3_finalize(pVM); }
};

// Null for a text without a statement (blank or only a comment).
sqlite3_stmt* compile(sqlite3* pDB, const char* szSQL, unsigned nFlags = 0) {
    if (!szSQL) {
        throwMisuse();
    }
    sqlite3_stmt* pVM = nullptr;
    // prepare_v3 (like v2): a statement recompiles itself when another
    // connection changed the schema, instead of failing with SQLITE_SCHEMA.
    const int nRet = sqlite3_prepare_v3(pDB, szSQL, -1, nFlags, &pVM, nullptr);
    if (nRet != SQLITE_OK) {
        sqlite3_finalize(pVM);
        throwSQLiteError(nRet, pDB);
    }
    return pVM;
}

}  // namespace

HostResQuery HostResDB::execQuery(const char* szSQL) {
    checkDB();
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> vm(compile(handle(), szSQL));
    if (!vm) {
        throwLayerError("Null Virtual Machine pointer");
    }
    const int nRet = sqlite3_step(vm.get());
    if (nRet == SQLITE_DONE) {
        return HostResQuery(handle(), vm.release(), true, true);
    }
    if (nRet == SQLITE_ROW) {
        return HostResQuery(handle(), vm.release(), false, true);
    }
    throwSQLiteError(sqlite3_finalize(vm.release()), nRet, handle());
}

int HostResDB::execScalar(const char* szSQL) {
    HostResQuery q = execQuery(szSQL);
    if (q.eof() || q.numFields() < 1) {
        throwLayerError("Invalid scalar query");
    }
    // Decimal text as atoi reads it; NULL reads as 0 and values beyond the
    // range of int are clamped instead of being undefined.
    const char* szValue = q.fieldValue(0);
    if (!szValue) {
        return 0;
    }
    const long nValue = std::strtol(szValue, nullptr, 10);
    if (nValue > INT_MAX) {
        return INT_MAX;
    }
    if (nValue < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(nValue);
}

HostResTable HostResDB::getTable(const char* szSQL) {
    checkDB();
    if (!szSQL) {
        throwMisuse();
    }
    char* szError = nullptr;
    char** paszResults = nullptr;
    int nRows = 0;
    int nCols = 0;
    const int nRet = sqlite3_get_table(handle(), szSQL, &paszResults, &nRows, &nCols, &szError);
    if (nRet != SQLITE_OK) {
        sqlite3_free_table(paszResults);
        throw HostResDBException(nRet, szError, true);
    }
    sqlite3_free(szError);
    return HostResTable(paszResults, nRows, nCols);
}

HostResStatement HostResDB::compileStatement(const char* szSQL) {
    checkDB();
    return HostResStatement(handle(), compile(handle(), szSQL));
}

HostResStatement& HostResDB::cachedStatement(const char* szSQL) {
    checkDB();
    if (!szSQL) {
        throwMisuse();
    }
    auto found = mStatements.find(std::string_view(szSQL));
    if (found != mStatements.end()) {
        // A use that ended in an error may have left it mid-step, still reading.
        sqlite3_reset(found->second->mpVM);
        return *found->second;
    }
    // Persistent: the statement is kept for the life of the connection.
    auto statement = std::unique_ptr<HostResStatement>(
        new HostResStatement(handle(), compile(handle(), szSQL, SQLITE_PREPARE_PERSISTENT)));
    return *mStatements.emplace(szSQL, std::move(statement)).first->second;
}

bool HostResDB::inTransaction() const noexcept { return mpDB && sqlite3_get_autocommit(handle()) == 0; }

void HostResDB::writeBlob(const char* szTable, const char* szColumn, int64_t nRowId, int nOffset, const void* pData,
                          int nLen) {
    checkDB();
    if (!szTable || !szColumn || (!pData && nLen > 0) || nLen < 0 || nOffset < 0) {
        throwMisuse();
    }
    sqlite3_blob* pBlob = nullptr;
    int nRet = sqlite3_blob_open(handle(), "main", szTable, szColumn, nRowId, 1, &pBlob);
    if (nRet == SQLITE_OK) {
        nRet = sqlite3_blob_write(pBlob, pData, nLen, nOffset);
    }
    const int nClose = sqlite3_blob_close(pBlob);  // accepts null
    if (nRet == SQLITE_OK) {
        nRet = nClose;
    }
    if (nRet != SQLITE_OK) {
        throwSQLiteError(nRet, handle());
    }
}

HostResBlobWriter::HostResBlobWriter(HostResDB& db, const char* szTable, const char* szColumn, int64_t nRowId)
    : mpDB(nullptr) {
    db.checkDB();
    if (!szTable || !szColumn) throwMisuse();
    mpDB = db.handle();
    const int nRet = sqlite3_blob_open(mpDB, "main", szTable, szColumn, nRowId, 1, &mpBlob);
    if (nRet != SQLITE_OK) {
        sqlite3_blob_close(mpBlob);  // accepts null
        mpBlob = nullptr;
        throwSQLiteError(nRet, mpDB);
    }
}

HostResBlobWriter::~HostResBlobWriter() { sqlite3_blob_close(mpBlob); }

void HostResBlobWriter::write(int nOffset, const void* pData, int nLen) {
    if ((!pData && nLen > 0) || nLen < 0 || nOffset < 0) throwMisuse();
    const int nRet = sqlite3_blob_write(mpBlob, pData, nLen, nOffset);
    if (nRet != SQLITE_OK) throwSQLiteError(nRet, mpDB);
}

void HostResDB::readBlob(const char* szTable, const char* szColumn, int64_t nRowId, void* pData, int nLen) {
    checkDB();
    if (!szTable || !szColumn || (!pData && nLen > 0) || nLen < 0) throwMisuse();
    sqlite3_blob* pBlob = nullptr;
    int nRet = sqlite3_blob_open(handle(), "main", szTable, szColumn, nRowId, 0, &pBlob);
    if (nRet == SQLITE_OK) nRet = sqlite3_blob_read(pBlob, pData, nLen, 0);
    sqlite3_blob_close(pBlob);  // accepts null
    if (nRet != SQLITE_OK) throwSQLiteError(nRet, handle());
}

int64_t HostResDB::lastRowId() {
    checkDB();
    return static_cast<int64_t>(sqlite3_last_insert_rowid(handle()));
}
