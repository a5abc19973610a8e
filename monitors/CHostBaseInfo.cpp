#include "monitors/CHostBaseInfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/HostLink.h"
#include "report/CHostResAudit.h"

namespace {

constexpr hostres::FieldDesc kHostName = HOSTRES_TEXT(_HostBaseInfo, HostName, "HostName");
constexpr hostres::FieldDesc kSystemVersion = HOSTRES_TEXT(_HostBaseInfo, SystemVersion, "SystemVersion");
constexpr hostres::FieldDesc kIP = HOSTRES_TEXT(_HostBaseInfo, IP, "IP");
constexpr hostres::FieldDesc kMAC = HOSTRES_TEXT(_HostBaseInfo, MAC, "MAC");
constexpr hostres::FieldDesc kUsername = HOSTRES_TEXT(_HostBaseInfo, Username, "Username");
constexpr hostres::FieldDesc kDepartment = HOSTRES_TEXT(_HostBaseInfo, Department, "Department");
constexpr hostres::FieldDesc kDeviceType = HOSTRES_TEXT(_HostBaseInfo, DeviceType, "DeviceType");
constexpr hostres::FieldDesc kNetstate = HOSTRES_TEXT(_HostBaseInfo, Netstate, "Netstate");
constexpr hostres::FieldDesc kClientVer = HOSTRES_TEXT(_HostBaseInfo, ClientVer, "ClientVer");
constexpr hostres::FieldDesc kSafeLevel = HOSTRES_TEXT(_HostBaseInfo, SafeLevel, "SafeLevel");
constexpr hostres::FieldDesc kAntiVirusDisPlayName =
    HOSTRES_TEXT(_HostBaseInfo, AntiVirusDisPlayName, "AntiVirusDisPlayName");
constexpr hostres::FieldDesc kAntiVirusCompanyName =
    HOSTRES_TEXT(_HostBaseInfo, AntiVirusCompanyName, "AntiVirusCompanyName");
constexpr hostres::FieldDesc kAntiVirusVer = HOSTRES_TEXT(_HostBaseInfo, AntiVirusVer, "AntiVirusVer");
constexpr hostres::FieldDesc kAntiVirusDBVer = HOSTRES_TEXT(_HostBaseInfo, AntiVirusDBVer, "AntiVirusDBVer");
const hostres::FieldList kStored = {kHostName,
                                    kSystemVersion,
                                    kIP,
                                    kMAC,
                                    kUsername,
                                    kDepartment,
                                    kDeviceType,
                                    kNetstate,
                                    kClientVer,
                                    kSafeLevel,
                                    kAntiVirusDisPlayName,
                                    kAntiVirusCompanyName,
                                    kAntiVirusVer,
                                    kAntiVirusDBVer};

const hostres::MonitorSpec kSpec{
    .className = "CHostBaseInfo",
    .sourceFile = "HostBaseInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkTerminalBaseInfo';",
    .createSql =
        "CREATE TABLE tlkTerminalBaseInfo (ID INTEGER PRIMARY KEY, HostName TEXT, SystemVersion TEXT, "
        "IP TEXT, MAC TEXT, Username TEXT, Department TEXT, DeviceType TEXT, Netstate TEXT, "
        "ClientVer TEXT, SafeLevel TEXT, AntiVirusDisPlayName TEXT, AntiVirusCompanyName TEXT, "
        "AntiVirusVer TEXT, AntiVirusDBVer TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalBaseInfo;",
    .key = {},  // one row, never keyed
    .compared = {},
    .restored = kStored,
    .insert = {"INSERT INTO tlkTerminalBaseInfo (HostName, SystemVersion, IP, MAC, Username, Department, "
               "DeviceType, Netstate, ClientVer, SafeLevel, AntiVirusDisPlayName, AntiVirusCompanyName, "
               "AntiVirusVer, AntiVirusDBVer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               kStored},
    .update = {"UPDATE tlkTerminalBaseInfo SET HostName = ?, SystemVersion = ?, IP = ?, MAC = ?, Username = ?, "
               "Department = ?, DeviceType = ?, Netstate = ?, ClientVer = ?, SafeLevel = ?, "
               "AntiVirusDisPlayName = ?, AntiVirusCompanyName = ?, AntiVirusVer = ?, AntiVirusDBVer = ?;",
               kStored},
    .remove = {},
    .period = 6,
    .findsDeletions = false,
};

// The old layout lacks the four antivirus columns; the table is emptied so the
// next report is a full one.
const char* const kMigration[] = {
    "BEGIN TRANSACTION;",
    "Delete from  'tlkTerminalBaseInfo';",
    "ALTER TABLE 'tlkTerminalBaseInfo' ADD Column AntiVirusDisPlayName TEXT;",
    "ALTER TABLE 'tlkTerminalBaseInfo' ADD Column  AntiVirusCompanyName TEXT;",
    "ALTER TABLE 'tlkTerminalBaseInfo' ADD Column AntiVirusVer TEXT;",
    "ALTER TABLE 'tlkTerminalBaseInfo' ADD Column AntiVirusDBVer TEXT;",
    "COMMIT TRANSACTION;",
};

// A value that reads as 0, or no value, marks a table without the antivirus columns; "1" marks the
// current layout.
constexpr char16_t kVersionKey[] = u"Machine/HostBaseInfTableVersion";
// The version is read into 4 units: at most 3 characters.
constexpr size_t kVersionUnits = 3;
constexpr size_t kListNameUnits = 259;

// A decimal number as the C runtime reads one: blanks, a sign, digits; a text
// that is no number reads 0, one out of range the nearest limit.
int32_t ReadDecimal(std::u16string_view text) {
    // Skips the space and the range from tab to carriage return, the characters isspace accepts in
    // the C locale.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    // A single sign is taken. In "--5" the second one is no digit, so the result is 0.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // Stops one past INT_MAX so that "-2147483648" can still be read exactly: its digits give
        // 2147483648, which passes and is then negated. Anything larger ends the loop early, long
        // before 64 bits could overflow, and is cut to the limit below.
        if (value > int64_t{INT_MAX} + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

// Drops whatever follows the first NUL, as a C string reader would. The view points into the given
// text, which has to outlive it.
std::u16string_view UpToNul(const std::u16string& text) {
    return std::u16string_view(text.c_str(), std::char_traits<char16_t>::length(text.c_str()));
}

void DebugDbError(hostres::Env& env, const char* sourceFile, const char* operation, const char* text) {
    static constexpr char kFormat[] = "CVN_%s_%s failed:%s";
    // The first call only measures. The buffer is then made one larger for the closing NUL, so a
    // long database message is not cut.
    const int length = std::snprintf(nullptr, 0, kFormat, sourceFile, operation, text);
    if (length < 0) return;
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    if (std::snprintf(buffer.get(), static_cast<size_t>(length) + 1, kFormat, sourceFile, operation, text) < 0) return;
    env.debug.WriteA(buffer.get());
}

// Passes a missing list on as a missing name, so the callers above the lookup have one case to
// handle.
std::optional<std::u16string> NameFromList(std::optional<std::u16string> list, int32_t id) {
    if (!list) return std::nullopt;
    return CHostBaseInfo::FindListName(*list, id);
}

}  // namespace

// A null path becomes an empty string, and the zeroed record makes every text field read as empty
// until the table is restored.
CHostBaseInfo::CHostBaseInfo(const char* dbPath, hostres::Env& env)
    : env_(env), spec_(kSpec), dbPath_(dbPath ? dbPath : "") {
    std::memset(&stored_, 0, sizeof stored_);
}

// A listener already present is not added twice, so one UnregisterNotify is enough to remove it.
void CHostBaseInfo::RegisterNotify(IHostBaseInfoChangedNotify* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void CHostBaseInfo::UnregisterNotify(IHostBaseInfoChangedNotify* listener) {
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
}

// Only the listener registered earliest is called; the next takes its place once that one
// unregisters. Without listeners nothing happens.
void CHostBaseInfo::Notify(uint32_t mask, const _HostBaseInfo* record) {
    if (!listeners_.empty()) listeners_.front()->OnHostResChanged(mask, record);
}

// Returns 1 when the record is ready and 0 after a logged exception. A missing version counts as
// "0", which matters only for a table that already exists.
int CHostBaseInfo::InitHostResDBTable() {
    const std::string operation = std::string(spec_.className) + "::InitHostResDBTable";
    const std::u16string version = hostres::HostLink::GetAppInfoOr(kVersionKey, u"0", kVersionUnits);
    try {
        HostResDB& db = hostres::ThreadConnection(dbPath_);
        HostResQuery exists = db.execQuery(spec_.existsSql);
        const bool present = !exists.eof();
        // Closes the read of the schema before the table is created or altered.
        exists.finalize();
        if (!present) {
            db.execDML(spec_.createSql);
            hostres::HostLink::SetAppInfo(kVersionKey, u"1");  // a new table has the current layout
        } else if (ReadDecimal(UpToNul(version)) == 0) {
            Migrate(db);
        }

        // Zeroed again, after a possible migration, so a repeated call keeps nothing of an earlier
        // record.
        std::memset(&stored_, 0, sizeof stored_);
        HostResQuery rows = db.execQuery(spec_.selectSql);
        if (rows.eof()) {
            // The empty read is finished before the insert starts its own transaction on the same
            // connection.
            rows.finalize();
            GetHostBaseInfo(stored_);
            // The row and its report are kept together or not at all; without
            // the row the next start reports the machine as new again.
            Deliver([&] {
                AddInfoToDB(stored_);
                Notify(kFirstReport, &stored_);
            });
        } else {
            // Reads the first row only; the table is meant to hold just one.
            for (const hostres::FieldDesc& f : spec_.restored)
                hostres::RestoreField(&stored_, f, rows.fieldValue(f.column));
        }
        return 1;
    } catch (const HostResDBException& e) {
        hostres::LogDbError(env_, spec_.sourceFile, operation, e);
    } catch (...) {
        hostres::LogOtherError(env_, spec_.sourceFile, operation, true);
    }
    return 0;
}

// A failed step rolls everything back and leaves the version unset, so the
// migration is tried again at the next start.
void CHostBaseInfo::Migrate(HostResDB& db) {
    try {
        // The statements run in array order, and the version is set only after the final COMMIT. A
        // failure between them leaves the loop, and the rollback below brings back the deleted
        // row.
        for (const char* statement : kMigration) db.execDML(statement);
        hostres::HostLink::SetAppInfo(kVersionKey, u"1");
    } catch (const HostResDBException& e) {
        hostres::LogDbError(env_, spec_.sourceFile, std::string(spec_.className) + "::InitHostResDBTable", e);
        try {
            db.execDML("ROLLBACK TRANSACTION;");
        } catch (const HostResDBException&) {
            // No transaction had begun: nothing to undo.
        }
    }
}

// Does one comparison when the period is due. A failed collect or a zero mask ends it early,
// leaving the row and stored_ untouched.
void CHostBaseInfo::CheckHostResChanged() {
    if (!hostres::PeriodDue(counter_, spec_.period)) return;
    _HostBaseInfo current;
    std::memset(&current, 0, sizeof current);
    if (GetHostBaseInfo(current) == 0) return;

    const uint32_t mask = ChangeMask(current);
    if (mask == 0) return;
    // The audit, the row and the report commit together; when they cannot,
    // the stored record stays as it was and the change is found again.
    const bool kept = Deliver([&] {
        if (mask & kIP) CHostResAudit(env_.codePage).AuditBaseInfo(kIP, &current);
        bool failed = false;
        ExecSQL(spec_.update.sql, &current, &spec_.update.params, &failed);
        // ExecSQL swallows its exceptions and reports them only through the flag. Throwing here
        // stops the body before the listener is told of a change that was not stored.
        if (failed) throw hostres::ListAbandoned{};
        Notify(mask, &current);
    });
    // Takes the whole record, with the fields that are not compared. Copied before the commit, a
    // failed write would look like no change next time and be lost.
    if (kept) stored_ = current;
}

// Runs the body as one transaction and tells whether it was kept. The template is defined in this
// .cpp, so its callers have to be here too.
template <class Body>
bool CHostBaseInfo::Deliver(Body body) {
    return hostres::InListTransaction(env_, dbPath_, spec_.sourceFile, std::string(spec_.className) + "::ExecSQL",
                                      body);
}

// Device type, network state, client version, level and the antivirus details
// other than its name are not compared. An address that comes or goes (empty
// on either side) is no change of address.
uint32_t CHostBaseInfo::ChangeMask(const _HostBaseInfo& current) {
    using hostres::FieldText;
    // Each difference adds its own bit: a new host name and a new user together give kHostName |
    // kUsername. Zero means there is nothing to report.
    uint32_t mask = 0;
    if (FieldText(current.HostName) != FieldText(stored_.HostName)) mask |= kHostName;
    if (FieldText(current.SystemVersion) != FieldText(stored_.SystemVersion)) mask |= kSystemVersion;
    if (FieldText(current.Username) != FieldText(stored_.Username)) mask |= kUsername;
    if (FieldText(current.Department) != FieldText(stored_.Department)) mask |= kDepartment;
    if (FieldText(current.AntiVirusDisPlayName) != FieldText(stored_.AntiVirusDisPlayName)) mask |= kAntiVirus;
    if (!FieldText(current.IP).empty() && !FieldText(stored_.IP).empty() &&
        FieldText(current.IP) != FieldText(stored_.IP))
        mask |= kIP;
    // Unlike the IP, a MAC that appears where none was stored counts as a change; only an empty
    // current value is passed over.
    if (!FieldText(current.MAC).empty() && FieldText(current.MAC) != FieldText(stored_.MAC)) mask |= kMAC;
    return mask;
}

// Returns 0 and leaves the record alone when the collector fails or gives nothing, otherwise 1.
int CHostBaseInfo::GetHostBaseInfo(_HostBaseInfo& record) {
    void* collected = nullptr;
    if (CvnGetHostBaseInfo(&collected) != 0 || collected == nullptr) return 0;
    // The collector's buffer is copied first and then given back to its own destroy function; it
    // must not be used after that.
    std::memcpy(&record, collected, sizeof record);
    CvnDestroyHostBaseInfo(collected);

    hostres::ICodePage& codePage = env_.codePage;
    auto ansi = [&](const std::u16string& wide) { return codePage.WideToAnsi(UpToNul(wide)); };
    // A key that exists replaces the collected text, while a missing key leaves it as it was.
    auto take = [&](auto& field, const char16_t* key) {
        if (auto value = hostres::HostLink::GetAppInfo(key)) hostres::SetFieldText(field, ansi(*value));
    };
    take(record.Username, u"Machine/Owner");
    take(record.Department, u"Company/Department/Name");
    take(record.IP, u"Machine/IPAddress");
    take(record.MAC, u"Machine/Mac");
    if (auto type = hostres::HostLink::GetAppInfo(u"Machine/Type")) {
        const auto name = GetDeviceTypeName(ReadDecimal(UpToNul(*type)));
        // An id the list does not know is stored as its raw text. With the list "PC;1;Server;2;",
        // type "2" becomes "Server" and type "7" stays "7".
        hostres::SetFieldText(record.DeviceType, ansi(name ? *name : *type));
    }
    if (auto offline = hostres::HostLink::GetAppInfo(u"Runtime/ActiveScene/IsOffLine")) {
        // Text that is no number reads 0 and so counts as networked. Without the key, the
        // collector's value stays.
        const bool networked = ReadDecimal(UpToNul(*offline)) == 0;
        hostres::SetFieldText(record.Netstate, codePage.Utf8ToAnsi(networked ? "联网终端" : "离线终端"));
    }
    if (auto level = hostres::HostLink::GetAppInfo(u"Machine/Level")) {
        const auto name = GetSafeLevelName(ReadDecimal(UpToNul(*level)));
        hostres::SetFieldText(record.SafeLevel, ansi(name ? *name : *level));
    }
    return 1;
}

std::optional<std::u16string> CHostBaseInfo::GetDeviceTypeName(int32_t id) {
    return NameFromList(hostres::HostLink::GetDeviceList(), id);
}

std::optional<std::u16string> CHostBaseInfo::GetSafeLevelName(int32_t id) {
    return NameFromList(hostres::HostLink::GetLevelList(), id);
}

// The list is pairs "name;id;" with empty tokens dropped; the first token is
// never taken as an id.
std::optional<std::u16string> CHostBaseInfo::FindListName(const std::u16string& list, int32_t id) {
    // The id is turned into text and compared as such, so a token "02" does not match id 2.
    const std::string digits = std::to_string(id);
    const std::u16string idText(digits.begin(), digits.end());
    std::u16string_view previous;
    bool first = true;
    size_t start = 0;
    const std::u16string_view text(list);
    // The bound includes the end, so the last token is seen with or without a closing semicolon.
    // After it, start is one past the size and the loop ends; the empty token behind a closing
    // semicolon is dropped.
    while (start <= text.size()) {
        size_t end = text.find(u';', start);
        if (end == std::u16string_view::npos) end = text.size();
        const std::u16string_view token = text.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        // For "PC;1;Server;2;" and id 2 the match comes at the token "2", when previous is
        // "Server". The name is copied, at most 259 units of it, since previous only points into
        // the list.
        if (!first && token == idText) return std::u16string(previous.substr(0, kListNameUnits));
        previous = token;
        first = false;
    }
    return std::nullopt;
}

void CHostBaseInfo::AddInfoToDB(const _HostBaseInfo& record) {
    ExecSQL(spec_.insert.sql, &record, &spec_.insert.params);
}

void CHostBaseInfo::UpdateInfoToDB(const _HostBaseInfo& record) {
    ExecSQL(spec_.update.sql, &record, &spec_.update.params);
}

// Returns 1 when at least one row changed, else 0. As 0 also stands for an error, a caller that
// must tell them apart passes failed; it is written only on error, so it has to start out false.
int CHostBaseInfo::ExecSQL(const char* statement, const _HostBaseInfo* record, const hostres::FieldList* params,
                           bool* failed) {
    const std::string operation = std::string(spec_.className) + "::ExecSQL";
    try {
        HostResStatement& compiled = hostres::ThreadConnection(dbPath_).cachedStatement(statement);
        // Without a record or a field list the statement runs as it is. The fields are bound in
        // list order, one for each question mark.
        if (record != nullptr && params != nullptr) hostres::BindFields(compiled, record, *params);
        return compiled.execDML() > 0 ? 1 : 0;
    } catch (const HostResDBException& e) {
        DebugDbError(env_, spec_.sourceFile, operation.c_str(), e.errorMessage());
    } catch (...) {
        hostres::LogOtherError(env_, spec_.sourceFile, operation, false);
    }
    if (failed != nullptr) *failed = true;
    return 0;
}

HOSTRES_MONITOR_FACTORY(CHostBaseInfo)
