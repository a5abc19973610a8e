// HostResQuery (forward-only result set) and HostResTable (whole result).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/HostResDB.h"
#include "store/HostResDBError.h"

using hostresdb::throwLayerError;
using hostresdb::throwSQLiteError;

// ---------------------------------------------------------------------------
// HostResQuery

HostResQuery::HostResQuery(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM) noexcept
    : mpDB(pDB), mpVM(pVM), mbEof(bEof), mnCols(pVM ? sqlite3_column_count(pVM) : 0), mbOwnVM(bOwnVM) {}

HostResQuery::HostResQuery(HostResQuery&& rQuery) noexcept
    : mpDB(std::exchange(rQuery.mpDB, nullptr)),
      mpVM(std::exchange(rQuery.mpVM, nullptr)),
      mbEof(std::exchange(rQuery.mbEof, true)),
      mnCols(std::exchange(rQuery.mnCols, 0)),
      mbOwnVM(std::exchange(rQuery.mbOwnVM, false)),
      mColumnNames(std::move(rQuery.mColumnNames)),
      mFirstOfName(std::move(rQuery.mFirstOfName)),
      mnNextField(std::exchange(rQuery.mnNextField, 0)) {
    rQuery.mColumnNames.clear();
    rQuery.mFirstOfName.clear();
}

HostResQuery& HostResQuery::operator=(HostResQuery&& rQuery) noexcept {
    if (this != &rQuery) {
        // The old statement goes first: an unfinished read would otherwise
        // keep its lock on the database.
        release();
        mpDB = std::exchange(rQuery.mpDB, nullptr);
        mpVM = std::exchange(rQuery.mpVM, nullptr);
        mbEof = std::exchange(rQuery.mbEof, true);
        mnCols = std::exchange(rQuery.mnCols, 0);
        mbOwnVM = std::exchange(rQuery.mbOwnVM, false);
        mColumnNames = std::move(rQuery.mColumnNames);
        rQuery.mColumnNames.clear();
        mFirstOfName = std::move(rQuery.mFirstOfName);
        rQuery.mFirstOfName.clear();
        mnNextField = std::exchange(rQuery.mnNextField, 0);
    }
    return *this;
}

HostResQuery::~HostResQuery() { release(); }

// Runs from the destructor and from move assignment, where nothing may be thrown, so the result of
// sqlite3_finalize is dropped. A borrowed statement is only forgotten here. The other members keep
// their old values, which is why each reader checks mpVM before using them.
void HostResQuery::release() noexcept {
    if (mpVM && mbOwnVM) {
        sqlite3_finalize(mpVM);
    }
    mpVM = nullptr;
}

void HostResQuery::checkVM() const {
    if (!mpVM) {
        throwLayerError("Null Virtual Machine pointer");
    }
}

// With 3 columns the accepted indexes are 0 to 2. With no columns the upper bound is -1, so every
// index is refused.
void HostResQuery::checkIndex(int nField) const {
    if (nField < 0 || nField > mnCols - 1) {
        throwLayerError("Invalid field index requested");
    }
}

// Common gate of the value readers. The statement is checked first because mnCols keeps its old
// value after release() or finalize(). The index is checked even at end of rows, so a wrong index
// throws there too instead of passing for NULL.
bool HostResQuery::onRow(int nField) const {
    checkVM();
    checkIndex(nField);
    // Past the last row there is no value to read; it reads as NULL.
    return !mbEof;
}

int HostResQuery::numFields() const {
    checkVM();
    return mnCols;
}

int HostResQuery::fieldIndex(const char* szField) const {
    checkVM();
    if (!szField) throwLayerError("Invalid field name requested");
    if (mColumnNames.empty() && mnCols > 0) {
        std::vector<std::string> names;
        names.reserve(static_cast<size_t>(mnCols));
        for (int nField = 0; nField < mnCols; ++nField) {
            const char* szName = sqlite3_column_name(mpVM, nField);
            if (!szName) break;  // out of memory: searched by the statement each time
            names.emplace_back(szName);
        }
        if (names.size() == static_cast<size_t>(mnCols)) {
            mColumnNames = std::move(names);
            mFirstOfName.resize(mColumnNames.size());
            for (size_t i = 0; i < mColumnNames.size(); ++i) {
                mFirstOfName[i] = static_cast<int>(i);
                for (size_t j = 0; j < i; ++j) {
                    if (mColumnNames[j] == mColumnNames[i]) {
                        mFirstOfName[i] = static_cast<int>(j);
                        break;
                    }
                }
            }
        }
    }
    if (mColumnNames.empty()) {
        for (int nField = 0; nField < mnCols; ++nField) {
            const char* szName = sqlite3_column_name(mpVM, nField);
            if (szName && std::strcmp(szField, szName) == 0) return nField;
        }
        throwLayerError("Invalid field name requested");
    }
    if (mnNextField < mnCols && mColumnNames[static_cast<size_t>(mnNextField)] == szField) {
        const int nField = mnNextField;
        mnNextField = (nField + 1) % mnCols;
        return mFirstOfName[static_cast<size_t>(nField)];  // a repeated name is its first column's
    }
    for (int nField = 0; nField < mnCols; ++nField) {
        if (mColumnNames[static_cast<size_t>(nField)] == szField) {
            mnNextField = (nField + 1) % mnCols;
            return nField;
        }
    }
    throwLayerError("Invalid field name requested");
}

// Needs only the compiled statement, not a current row, so names can also be read from a result
// without rows.
const char* HostResQuery::fieldName(int nCol) const {
    checkVM();
    checkIndex(nCol);
    return sqlite3_column_name(mpVM, nCol);
}

// SQLite returns null here for a column that is an expression and not a plain table column, such
// as count(*).
const char* HostResQuery::fieldDeclType(int nCol) const {
    checkVM();
    checkIndex(nCol);
    return sqlite3_column_decltype(mpVM, nCol);
}

int HostResQuery::fieldDataType(int nCol) const { return onRow(nCol) ? sqlite3_column_type(mpVM, nCol) : SQLITE_NULL; }

const char* HostResQuery::fieldValue(int nField) const {
    return onRow(nField) ? reinterpret_cast<const char*>(sqlite3_column_text(mpVM, nField)) : nullptr;
}

const char* HostResQuery::fieldValue(const char* szField) const { return fieldValue(fieldIndex(szField)); }

bool HostResQuery::fieldIsNull(int nField) const { return fieldDataType(nField) == SQLITE_NULL; }

bool HostResQuery::fieldIsNull(const char* szField) const { return fieldIsNull(fieldIndex(szField)); }

// NULL is tested first because sqlite3_column_int returns 0 for it, the same as for a stored 0.
// With nNullValue -1, a NULL gives -1 and a stored 0 gives 0. Larger integers keep only their low
// 32 bits (4294967297 reads as 1); getInt64Field reads them whole.
int HostResQuery::getIntField(int nField, int nNullValue) const {
    return fieldIsNull(nField) ? nNullValue : sqlite3_column_int(mpVM, nField);
}

int HostResQuery::getIntField(const char* szField, int nNullValue) const {
    return getIntField(fieldIndex(szField), nNullValue);
}

int64_t HostResQuery::getInt64Field(int nField, int64_t nNullValue) const {
    return fieldIsNull(nField) ? nNullValue : static_cast<int64_t>(sqlite3_column_int64(mpVM, nField));
}

int64_t HostResQuery::getInt64Field(const char* szField, int64_t nNullValue) const {
    return getInt64Field(fieldIndex(szField), nNullValue);
}

double HostResQuery::getFloatField(int nField, double fNullValue) const {
    return fieldIsNull(nField) ? fNullValue : sqlite3_column_double(mpVM, nField);
}

double HostResQuery::getFloatField(const char* szField, double fNullValue) const {
    return getFloatField(fieldIndex(szField), fNullValue);
}

// For NULL the caller's own pointer is handed back, not a copy, so szNullValue must live as long
// as the result is used.
const char* HostResQuery::getStringField(int nField, const char* szNullValue) const {
    return fieldIsNull(nField) ? szNullValue : reinterpret_cast<const char*>(sqlite3_column_text(mpVM, nField));
}

const char* HostResQuery::getStringField(const char* szField, const char* szNullValue) const {
    return getStringField(fieldIndex(szField), szNullValue);
}

const unsigned char* HostResQuery::getBlobField(int nField, int& nLen) const {
    // Set before anything can throw or return, so the length is never left stale. SQLite also
    // gives a null pointer for a blob of length zero; fieldIsNull() tells that case from NULL.
    nLen = 0;
    if (fieldIsNull(nField)) {
        return nullptr;
    }
    // The pointer first, then the size: that order keeps the size right.
    const auto* pBlob = static_cast<const unsigned char*>(sqlite3_column_blob(mpVM, nField));
    nLen = sqlite3_column_bytes(mpVM, nField);
    return pBlob;
}

const unsigned char* HostResQuery::getBlobField(const char* szField, int& nLen) const {
    return getBlobField(fieldIndex(szField), nLen);
}

bool HostResQuery::eof() const {
    checkVM();
    return mbEof;
}

// A query from HostResDB::execQuery already stands on its first row, so a loop tests eof(), reads
// the fields and only then calls this. After a failed step the query holds no statement, and
// further calls throw.
void HostResQuery::nextRow() {
    checkVM();
    if (mbEof) {
        // Stepping a finished statement would start it over from the first row.
        return;
    }
    const int nRet = sqlite3_step(mpVM);
    if (nRet == SQLITE_DONE) {
        mbEof = true;
        return;
    }
    if (nRet == SQLITE_ROW) {
        return;
    }
    // A borrowed statement belongs to its HostResStatement, which finalizes
    // it later: it is only reset here.
    sqlite3_stmt* pVM = std::exchange(mpVM, nullptr);
    // Finalize or reset repeats the error of the failed step and ends the read before the
    // exception leaves. If it returns SQLITE_OK, nRet is reported instead.
    const int nFinal = mbOwnVM ? sqlite3_finalize(pVM) : sqlite3_reset(pVM);
    throwSQLiteError(nFinal, nRet, mpDB);
}

void HostResQuery::finalize() {
    if (!mpVM) {
        return;
    }
    // Detached before the call that may lead to a throw, so the destructor cannot finalize the
    // same statement twice.
    sqlite3_stmt* pVM = std::exchange(mpVM, nullptr);
    if (mbOwnVM) {
        const int nRet = sqlite3_finalize(pVM);
        if (nRet != SQLITE_OK) {
            throwSQLiteError(nRet, mpDB);
        }
    }
}

// ---------------------------------------------------------------------------
// HostResTable

HostResTable::HostResTable(char** paszResults, int nRows, int nCols) noexcept
    : mpaszResults(paszResults), mnRows(nRows), mnCols(nCols) {}

HostResTable::HostResTable(HostResTable&& rTable) noexcept
    : mpaszResults(std::exchange(rTable.mpaszResults, nullptr)),
      mnRows(std::exchange(rTable.mnRows, 0)),
      mnCols(std::exchange(rTable.mnCols, 0)),
      mnCurrentRow(std::exchange(rTable.mnCurrentRow, 0)) {}

HostResTable& HostResTable::operator=(HostResTable&& rTable) noexcept {
    // Self-assignment would otherwise free the results before they are moved.
    if (this != &rTable) {
        finalize();
        mpaszResults = std::exchange(rTable.mpaszResults, nullptr);
        mnRows = std::exchange(rTable.mnRows, 0);
        mnCols = std::exchange(rTable.mnCols, 0);
        mnCurrentRow = std::exchange(rTable.mnCurrentRow, 0);
    }
    return *this;
}

HostResTable::~HostResTable() { finalize(); }

// The array comes from sqlite3_get_table and must go back through sqlite3_free_table, which frees
// the strings with it. The counts return to 0, and a second call does nothing.
void HostResTable::finalize() noexcept {
    if (mpaszResults) {
        sqlite3_free_table(mpaszResults);
        mpaszResults = nullptr;
    }
    mnRows = mnCols = mnCurrentRow = 0;
}

void HostResTable::checkResults() const {
    if (!mpaszResults) {
        throwLayerError("Null Results pointer");
    }
}

int HostResTable::numFields() const {
    checkResults();
    return mnCols;
}

int HostResTable::numRows() const {
    checkResults();
    return mnRows;
}

const char* HostResTable::fieldName(int nCol) const {
    checkResults();
    if (nCol < 0 || nCol > mnCols - 1) {
        throwLayerError("Invalid field index requested");
    }
    return mpaszResults[nCol];  // the first row of the array holds the names
}

const char* HostResTable::fieldValue(int nField) const {
    checkResults();
    if (nField < 0 || nField > mnCols - 1) {
        throwLayerError("Invalid field index requested");
    }
    if (mnCurrentRow >= mnRows) {
        throwLayerError("Invalid row index requested");  // a result without rows
    }
    // The array is flat and starts with one row of names, hence the + 1. With 3 columns, row 1 and
    // field 2 give (1 + 1) * 3 + 2 = 8: slots 0 to 2 are names, 3 to 5 row 0, 6 to 8 row 1.
    return mpaszResults[(mnCurrentRow + 1) * mnCols + nField];
}

const char* HostResTable::fieldValue(const char* szField) const {
    checkResults();
    if (szField) {
        for (int nField = 0; nField < mnCols; ++nField) {
            if (mpaszResults[nField] && std::strcmp(szField, mpaszResults[nField]) == 0) {
                return fieldValue(nField);
            }
        }
    }
    throwLayerError("Invalid field name requested");
}

bool HostResTable::fieldIsNull(int nField) const { return fieldValue(nField) == nullptr; }

bool HostResTable::fieldIsNull(const char* szField) const { return fieldValue(szField) == nullptr; }

// Rows count from 0, and a new table starts at row 0. A refused index leaves the current row
// unchanged; with no rows even 0 is refused.
void HostResTable::setRow(int nRow) {
    checkResults();
    if (nRow < 0 || nRow > mnRows - 1) {
        throwLayerError("Invalid row index requested");
    }
    mnCurrentRow = nRow;
}
