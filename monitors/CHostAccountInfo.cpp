#include "monitors/CHostAccountInfo.h"

#include <cstring>

#include "platform/HostLink.h"

namespace {

constexpr hostres::FieldDesc kAccountName = HOSTRES_TEXT(_HostAccountInfo, AccountName, "AccountName");
constexpr hostres::FieldDesc kAccountType = HOSTRES_TEXT(_HostAccountInfo, AccountType, "AccountType");
constexpr hostres::FieldDesc kAccountStatus = HOSTRES_TEXT(_HostAccountInfo, AccountStatus, "AccountStatus");
constexpr hostres::FieldDesc kAccountFullName = HOSTRES_TEXT(_HostAccountInfo, FullName, "FullName");
constexpr hostres::FieldDesc kAccountRemark = HOSTRES_TEXT(_HostAccountInfo, Remark, "Remark");
constexpr hostres::FieldDesc kAccountLoginTime = HOSTRES_TEXT(_HostAccountInfo, LoginTime, "LoginTime");
constexpr hostres::FieldDesc kAccountPwdExpire = HOSTRES_TEXT(_HostAccountInfo, PwdExpire, "PwdExpire");

const hostres::MonitorSpec kSpec{
    .className = "CHostAccountInfo",
    .sourceFile = "HostAccountInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostAccountInfo';",
    .createSql =
        "CREATE TABLE tlkHostAccountInfo (ID INTEGER PRIMARY KEY,         AccountName TEXT, AccountType "
        "TEXT, AccountStatus TEXT, FullName TEXT, Remark TEXT, LoginTime TEXT, PwdExpire TEXT);",
    .selectSql = "SELECT * FROM tlkHostAccountInfo",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostAccountInfo_AccountName ON tlkHostAccountInfo (AccountName);",
    .key = {kAccountName},
    // PwdExpire is compared by its own rule (ExpiryDiffers).
    .compared = {kAccountType, kAccountStatus, kAccountLoginTime, kAccountFullName, kAccountRemark},
    .restored = {kAccountName, kAccountType, kAccountStatus},
    .insert = {"INSERT INTO tlkHostAccountInfo (AccountName, AccountType, AccountStatus, FullName, Remark, "
               "LoginTime, PwdExpire) VALUES (?, ?, ?, ?, ?, ?, ?);",
               {kAccountName, kAccountType, kAccountStatus, kAccountFullName, kAccountRemark, kAccountLoginTime,
                kAccountPwdExpire}},
    .update = {"UPDATE tlkHostAccountInfo SET AccountType = ?, AccountStatus = ?, FullName = ?, Remark = ?, "
               "LoginTime = ?, PwdExpire = ? WHERE AccountName = ?;",
               {kAccountType, kAccountStatus, kAccountFullName, kAccountRemark, kAccountLoginTime, kAccountPwdExpire,
                kAccountName}},
    .remove = {"DELETE FROM tlkHostAccountInfo WHERE AccountName = ?;", {kAccountName}},
    .period = 0,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

// Names of the public write methods below, passed to WriteCount with each statement.
const hostres::AccountWriteNames kWrites{"AddUserInfoToDB", "UpdateUserInfoToDB", "DelUserInfoFromDB"};

// A missing key or a value of 0 stands for the layout without PwdExpire; "1" is written once the
// column is there.
const char16_t kVersionKey[] = u"Machine/AccountDBVersion";
const char16_t kCurrentVersion[] = u"1";

// The key's leading decimal digits; 0 when it has none.
int LeadingNumber(const std::u16string& text) {
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') break;
        // The limit below is tested after each digit, so value is at most 100000 here and the
        // result at most 1000009, well within int. "12a" gives 12; an empty text, "x1" and "-1"
        // give 0.
        value = value * 10 + (c - u'0');
        if (value > 100000) break;  // only "is it 0" matters; never overflow
    }
    return value;
}

bool HasExpiryColumn(HostResDB& db) {
    HostResQuery columns = db.execQuery("PRAGMA table_info('tlkHostAccountInfo');");
    for (; !columns.eof(); columns.nextRow()) {
        const char* name = columns.fieldValue("name");
        if (name != nullptr && std::strcmp(name, "PwdExpire") == 0) return true;
    }
    return false;
}

}  // namespace

// The word is converted once to the code page of the records, so ExpiryDiffers can compare plain
// bytes. The cast is needed because a u8 literal is not made of char in C++20.
CHostAccountInfo::CHostAccountInfo(const char* dbPath, hostres::Env& env)
    : AccountMonitor(dbPath, env, kSpec, &CvnGetHostAccountInfo, kWrites),
      never_(env.codePage.Utf8ToAnsi(reinterpret_cast<const char*>(u8"从不"))) {}

int CHostAccountInfo::InitHostResDBTable() {
    const std::string operation = Op("InitHostResDBTable");
    try {
        const int version = LeadingNumber(hostres::HostLink::GetAppInfoOr(kVersionKey, u"0"));
        HostResDB& db = hostres::ThreadConnection(state_.dbPath);
        state_.cache.Clear();
        state_.cacheStale = false;
        if (!hostres::OpenOrCreateVersionedTable(db, kSpec, kVersionKey, kCurrentVersion)) return 1;
        if (version == 0) {
            // A table that already has the column is of the current layout and
            // only its key was lost: migrating it would fail on every start and
            // store every account again each time.
            if (!HasExpiryColumn(db)) {
                Migrate(db);
                return 1;
            }
            hostres::HostLink::SetAppInfo(kVersionKey, kCurrentVersion);
        }
        LoadCache(db);
        return 1;
    } catch (const HostResDBException& e) {
        hostres::LogDbError(env_, kSpec.sourceFile, operation, e);
    } catch (...) {
        hostres::LogOtherError(env_, kSpec.sourceFile, operation, true);
    }
    return 0;
}

// The old rows lack the expiry, so they go; every account is then found anew.
// A failure is rolled back and the key left alone, so the next start tries again.
void CHostAccountInfo::Migrate(HostResDB& db) {
    try {
        // SQLite can undo schema changes inside a transaction, so the delete and the new column
        // take effect together or not at all.
        db.execDML("BEGIN TRANSACTION;");
        db.execDML("Delete from  'tlkHostAccountInfo';");
        db.execDML("ALTER TABLE 'tlkHostAccountInfo' ADD Column PwdExpire TEXT;");
        db.execDML("COMMIT TRANSACTION;");
        // Set only after the commit. Set earlier, a failed ALTER would leave version 1 on a table
        // without the column, and the version test would skip the migration from then on.
        hostres::HostLink::SetAppInfo(kVersionKey, kCurrentVersion);
    } catch (...) {
        hostres::LogOtherError(env_, kSpec.sourceFile, Op("InitHostResDBTable"), true);
        try {
            // This throws when no transaction is open, for example because BEGIN itself failed;
            // the inner catch keeps that from reaching the caller.
            db.execDML("ROLLBACK TRANSACTION;");
        } catch (...) {
            // Closing the connection rolls back what is left.
        }
    }
}

int CHostAccountInfo::AddUserInfoToDB(const _HostAccountInfo& record) {
    return WriteCount(kWrites.add, kSpec.insert, record);
}

int CHostAccountInfo::UpdateUserInfoToDB(const _HostAccountInfo& record) {
    return WriteCount(kWrites.update, kSpec.update, record);
}

// Only AccountName is bound; the other fields do not matter here.
int CHostAccountInfo::DelUserInfoFromDB(const _HostAccountInfo& record) {
    return WriteCount(kWrites.remove, kSpec.remove, record);
}

// One expiry date for another is no change; becoming or ceasing to be "never" is.
bool CHostAccountInfo::ExpiryDiffers(const _HostAccountInfo& cached, const _HostAccountInfo& current) const {
    // Date against date gives false, "never" against "never" gives false, and only "never" against
    // a date, in either direction, gives true.
    const bool cachedNever = hostres::FieldText(cached.PwdExpire) == never_;
    const bool currentNever = hostres::FieldText(current.PwdExpire) == never_;
    return cachedNever != currentNever;
}

bool CHostAccountInfo::Differs(const _HostAccountInfo& cached, const _HostAccountInfo& current) const {
    return AccountMonitor::Differs(cached, current) || ExpiryDiffers(cached, current);
}

// Copies the fields that differ; an expiry that differs only as a date stays.
void CHostAccountInfo::CopyCompared(_HostAccountInfo& cached, const _HostAccountInfo& current) const {
    // The cached date may therefore grow old. That does not disturb later comparisons, since
    // ExpiryDiffers asks only whether the value is "never".
    if (ExpiryDiffers(cached, current)) std::memcpy(cached.PwdExpire, current.PwdExpire, sizeof cached.PwdExpire);
    AccountMonitor::CopyCompared(cached, current);
}

HOSTRES_MONITOR_FACTORY(CHostAccountInfo)
