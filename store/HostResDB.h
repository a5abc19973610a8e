// Object layer over SQLite 3 for the snapshot database "HostResource.db".
//
// Every failure is reported by throwing HostResDBException; no operation
// returns an error code. Queries and statements are moved, never shared: the
// one that receives a statement finalizes its own first, and the source is
// left without one. A connection and its queries/statements are used by one
// thread at a time; several connections to the same file rely on SQLite's
// file locking and the busy timeout (60000 ms unless changed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

// Result code of the layer's own errors (not an SQLite code).
inline constexpr int HOSTRESDB_ERROR = 1000;

class HostResDBException {
public:
    // The message becomes "NAME[CODE]: message" ("NAME[CODE]: " for a null
    // message). With freeMessage set, a non-null message is a text from
    // sqlite3_mprintf (or sqlite3_exec) and is released here.
    HostResDBException(int errCode, const char* errMess, bool freeMessage);
    HostResDBException(const HostResDBException& e);
    HostResDBException(HostResDBException&& e) noexcept;
    HostResDBException& operator=(HostResDBException e) noexcept;
    virtual ~HostResDBException();

    int errorCode() const noexcept { return errCode; }
    // Never null (an empty text only if SQLite could not allocate the message).
    const char* errorMessage() const noexcept { return errMessage ? errMessage : ""; }

    // "SQLITE_OK" ... "SQLITE_RANGE", "SQLITE_ROW", "SQLITE_DONE",
    // "HOSTRESDB_ERROR", otherwise "UNKNOWN_ERROR".
    static const char* errorCodeAsString(int code) noexcept;

private:
    int errCode;
    char* errMessage;  // sqlite3_mprintf, released with sqlite3_free
};

class HostResDB;
class HostResStatement;

// Forward-only result set. A default-constructed query holds no statement;
// every operation but finalize then throws "Null Virtual Machine pointer".
// Texts returned by the readers are valid until the next step or finalize.
class HostResQuery {
public:
    HostResQuery() noexcept = default;
    HostResQuery(HostResQuery&& rQuery) noexcept;
    HostResQuery& operator=(HostResQuery&& rQuery) noexcept;
    HostResQuery(const HostResQuery&) = delete;
    HostResQuery& operator=(const HostResQuery&) = delete;
    virtual ~HostResQuery();

    int numFields() const;
    // Exact, case-sensitive match on the column name.
    int fieldIndex(const char* szField) const;
    const char* fieldName(int nCol) const;
    const char* fieldDeclType(int nCol) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL;
    // meaningful only before a typed reader converted the value.
    int fieldDataType(int nCol) const;

    // 8-bit text of the value, null for NULL.
    const char* fieldValue(int nField) const;
    const char* fieldValue(const char* szField) const;

    int getIntField(int nField, int nNullValue = 0) const;
    int getIntField(const char* szField, int nNullValue = 0) const;
    int64_t getInt64Field(int nField, int64_t nNullValue = 0) const;
    int64_t getInt64Field(const char* szField, int64_t nNullValue = 0) const;
    double getFloatField(int nField, double fNullValue = 0.0) const;
    double getFloatField(const char* szField, double fNullValue = 0.0) const;
    const char* getStringField(int nField, const char* szNullValue = "") const;
    const char* getStringField(const char* szField, const char* szNullValue = "") const;
    // Null with nLen 0 for NULL.
    const unsigned char* getBlobField(int nField, int& nLen) const;
    const unsigned char* getBlobField(const char* szField, int& nLen) const;

    bool fieldIsNull(int nField) const;
    bool fieldIsNull(const char* szField) const;

    bool eof() const;
    // Stays at end once the end is reached.
    void nextRow();
    // Finalizes an owned statement; a borrowed one is left to its statement.
    void finalize();

private:
    friend class HostResDB;
    friend class HostResStatement;
    HostResQuery(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM) noexcept;

    void checkVM() const;
    void checkIndex(int nField) const;
    // The current row's value may be read (not at end of rows).
    bool onRow(int nField) const;
    void release() noexcept;  // finalize, ignoring errors

    sqlite3* mpDB = nullptr;
    sqlite3_stmt* mpVM = nullptr;
    bool mbEof = true;
    int mnCols = 0;
    bool mbOwnVM = false;
    // Rows are read field by field by name in the same order every row: the
    // names copied once and the next field tried first keep that a compare
    // rather than a search through the statement's columns.
    mutable std::vector<std::string> mColumnNames;
    mutable std::vector<int> mFirstOfName;  // the first column of each column's name
    mutable int mnNextField = 0;
};

// A whole result held in memory (sqlite3_get_table).
class HostResTable {
public:
    HostResTable() noexcept = default;
    HostResTable(HostResTable&& rTable) noexcept;
    HostResTable& operator=(HostResTable&& rTable) noexcept;
    HostResTable(const HostResTable&) = delete;
    HostResTable& operator=(const HostResTable&) = delete;
    virtual ~HostResTable();

    int numFields() const;
    int numRows() const;
    const char* fieldName(int nCol) const;
    // Values of the current row; null for NULL.
    const char* fieldValue(int nField) const;
    const char* fieldValue(const char* szField) const;
    bool fieldIsNull(int nField) const;
    bool fieldIsNull(const char* szField) const;
    void setRow(int nRow);
    void finalize() noexcept;

private:
    friend class HostResDB;
    HostResTable(char** paszResults, int nRows, int nCols) noexcept;
    void checkResults() const;

    char** mpaszResults = nullptr;
    int mnRows = 0;
    int mnCols = 0;
    int mnCurrentRow = 0;
};

// Compiled statement with bound parameters; indexes count from 1.
class HostResStatement {
public:
    HostResStatement() noexcept = default;
    HostResStatement(HostResStatement&& rStatement) noexcept;
    HostResStatement& operator=(HostResStatement&& rStatement) noexcept;
    HostResStatement(const HostResStatement&) = delete;
    HostResStatement& operator=(const HostResStatement&) = delete;
    virtual ~HostResStatement();

    // One step; returns the number of changed rows. The statement is reset
    // afterwards, so it can be bound and executed again.
    int execDML();
    // The query borrows the statement: it is valid while this statement lives.
    // Call reset() before binding and running the statement again.
    HostResQuery execQuery();

    // SQLite keeps its own copy of texts and blobs; a null text or blob binds NULL.
    void bind(int nParam, const char* szValue);
    void bind(int nParam, int nValue);
    void bind(int nParam, int64_t nValue);
    void bind(int nParam, double dValue);
    void bind(int nParam, const unsigned char* blobValue, int nLen);
    void bindNull(int nParam);
    // Binds a text where it is, without a copy: it must stay there until the
    // next step has run, after which clearBindings() lets go of it.
    void bindInPlace(int nParam, std::string_view text);
    void clearBindings();

    void reset();
    void finalize();

private:
    friend class HostResDB;
    HostResStatement(sqlite3* pDB, sqlite3_stmt* pVM) noexcept;
    void checkDB() const;
    void checkVM() const;

    sqlite3* mpDB = nullptr;
    sqlite3_stmt* mpVM = nullptr;
};

class HostResDB {
public:
    HostResDB() noexcept = default;
    HostResDB(const HostResDB&) = delete;
    HostResDB& operator=(const HostResDB&) = delete;
    virtual ~HostResDB();

    // UTF-8 path. Opening an open connection closes the old one first.
    void open(const char* szFile);
    // An existing file, read only; nothing is created or changed.
    void openReadOnly(const char* szFile);
    void close() noexcept;
    bool isOpen() const noexcept { return mpDB != nullptr; }

    // Kept for the next open when closed. A locked database is waited for
    // up to this long, in short steps, unless the stop check (below) says
    // the caller is stopping.
    void setBusyTimeout(int nMillisecs);
    // Asked between the steps of a busy wait; true ends the wait at once
    // (the statement then fails with SQLITE_BUSY). Kept across opens.
    void setStopCheck(bool (*stopRequested)()) noexcept { mpStopRequested = stopRequested; }

    // A statement compiled once for this connection and kept until it
    // closes; the caller binds, runs and resets it (a query must be reset
    // before the next use, or its read stays open).
    HostResStatement& cachedStatement(const char* szSQL);
    // True while an explicit transaction is open on this connection.
    bool inTransaction() const noexcept;

    bool tableExists(const char* szTable);
    // Returns the number of rows changed by the last statement of the text.
    int execDML(const char* szSQL);
    HostResQuery execQuery(const char* szSQL);
    // First column of the first row as an integer (decimal text, as atoi reads it).
    int execScalar(const char* szSQL);
    HostResTable getTable(const char* szSQL);
    HostResStatement compileStatement(const char* szSQL);
    int64_t lastRowId();
    // Writes `nLen` bytes at `nOffset` into the blob of one row, in place: a
    // large value is written in pieces instead of being copied whole first.
    // The blob must already be at least that long (zeroblob).
    void writeBlob(const char* szTable, const char* szColumn, int64_t nRowId, int nOffset, const void* pData, int nLen);
    // Reads the first `nLen` bytes of the blob of one row into `pData`, from
    // its pages: a large value is not copied into a value of SQLite's first.
    void readBlob(const char* szTable, const char* szColumn, int64_t nRowId, void* pData, int nLen);

private:
    friend class HostResBlobWriter;
    struct Closer {
        void operator()(sqlite3* pDB) const noexcept;
    };

    void checkDB() const;
    sqlite3* handle() const noexcept { return mpDB.get(); }
    static int busyHandler(void* self, int nPriorCalls);

    std::unique_ptr<sqlite3, Closer> mpDB;
    int mnBusyTimeoutMs = 60000;
    bool (*mpStopRequested)() = nullptr;
    // Looked up by the text as it is given: a statement used for every row
    // is found without copying its text into a string first.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    // Declared after the connection: destroyed (finalized) before it closes.
    std::unordered_map<std::string, std::unique_ptr<HostResStatement>, TextHash, std::equal_to<>> mStatements;
};

// The blob of one row, open for writing in place piece after piece: through one
// handle SQLite goes on from the page it wrote last instead of walking the
// blob's pages from its start for every piece (a blob of many megabytes).
class HostResBlobWriter {
public:
    HostResBlobWriter(HostResDB& db, const char* szTable, const char* szColumn, int64_t nRowId);
    ~HostResBlobWriter();
    HostResBlobWriter(const HostResBlobWriter&) = delete;
    HostResBlobWriter& operator=(const HostResBlobWriter&) = delete;

    // Writes `nLen` bytes at `nOffset`, within the blob's length.
    void write(int nOffset, const void* pData, int nLen);

private:
    sqlite3* mpDB;
    sqlite3_blob* mpBlob = nullptr;
};
