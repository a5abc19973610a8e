#include "monitors/CHostSystemPatch.h"

#include <cstdio>
#include <cstdlib>

#include "report/ReportText.h"

namespace {

constexpr hostres::FieldDesc kPatchName = HOSTRES_TEXT(_HostSystemPatch, PatchName, "PatchName");
constexpr hostres::FieldDesc kPatchInstalledBy = HOSTRES_TEXT(_HostSystemPatch, InstalledBy, "InstalledBy");
constexpr hostres::FieldDesc kPatchInstalledOn = HOSTRES_TEXT(_HostSystemPatch, InstalledOn, "InstalledOn");
constexpr hostres::FieldDesc kPatchComment = HOSTRES_TEXT(_HostSystemPatch, Comment, "Comment");
// Unsigned numbers in TEXT columns: SQLite stores the bound integer as its decimal text.
constexpr hostres::FieldDesc kPatchServicePack = HOSTRES_INT(_HostSystemPatch, ServicePack, "ServicePack", UInt32);
constexpr hostres::FieldDesc kPatchValid = HOSTRES_INT(_HostSystemPatch, Valid, "Valid", UInt32);

const hostres::MonitorSpec kSpec{
    .className = "CHostSystemPatch",
    .sourceFile = "HostSystemPatch",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkTerminalPatch';",
    .createSql =
        "CREATE TABLE tlkTerminalPatch (ID INTEGER PRIMARY KEY, PatchName TEXT, InstalledBy TEXT, "
        "InstalledOn TEXT, ServicePack TEXT, Valid TEXT, Comment TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalPatch;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalPatch_PatchName ON tlkTerminalPatch (PatchName);",
    .key = {kPatchName},
    .compared = {},  // no update detection
    .restored = {kPatchName, kPatchInstalledOn, kPatchInstalledBy, kPatchComment, kPatchServicePack, kPatchValid},
    .insert = {"INSERT INTO tlkTerminalPatch (PatchName, InstalledBy, InstalledOn, Comment, ServicePack, Valid) "
               "VALUES (?, ?, ?, ?, ?, ?);",
               {kPatchName, kPatchInstalledBy, kPatchInstalledOn, kPatchComment, kPatchServicePack, kPatchValid}},
    .update = {},
    .remove = {"DELETE FROM tlkTerminalPatch WHERE PatchName = ?;", {kPatchName}},
    .period = 3,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const char kExactSql[] =
    "SELECT KBID, Name, Msid, Level, PubDate, Information, Description FROM tlkHostPatchsInfo WHERE KBID = ?;";
// The collector's name is matched as a plain substring: its own "%" and "_" are escaped.
const char kLikeSql[] =
    "SELECT KBID, Name, Msid, Level, PubDate, Information, Description FROM tlkHostPatchsInfo "
    "WHERE KBID LIKE ? ESCAPE '\\';";

// A NULL column arrives as a null pointer, from which a std::string must not be built; it becomes
// empty text.
std::string Text(const char* value) { return value == nullptr ? std::string() : std::string(value); }

// Copies the first row of the lookup into the patch; false when there is none.
bool FillFromFirstRow(HostResStatement& lookup, _HostSystemPatch& patch) {
    bool found = false;
    {
        HostResQuery row = lookup.execQuery();
        if (!row.eof()) {
            found = true;
            // The key takes the table's spelling, so a patch found through the substring search is
            // stored under the full KBID of the row.
            hostres::SetFieldText(patch.PatchName, Text(row.fieldValue("KBID")));
            hostres::SetFieldText(patch.Name, Text(row.fieldValue("Name")));
            hostres::SetFieldText(patch.Msid, Text(row.fieldValue("Msid")));
            const char* level = row.fieldValue("Level");
            // strtol stops at the first character that is no digit: "3x" gives 3, and text without
            // a number gives 0.
            patch.Level = level == nullptr ? 0 : static_cast<int32_t>(std::strtol(level, nullptr, 10));
            hostres::SetFieldText(patch.PubDate, Text(row.fieldValue("PubDate")));
            hostres::SetFieldText(patch.Information, Text(row.fieldValue("Information")));
            hostres::SetFieldText(patch.Comment, Text(row.fieldValue("Description")));
        }
    }
    // SQLite refuses to bind a parameter on a statement that has been stepped but not reset, so
    // without this the next patch could not be looked up.
    lookup.reset();
    return found;
}

// The number without its suffix: cut before the first "-", else the first
// "_", else the first "v".
void CutSuffix(std::string& name) {
    // The separators are tried in this order and only one cut is made: "123456-v2" becomes
    // "123456", but "123_4-5" becomes "123_4" because "-" is tried first. A name that starts with
    // the separator becomes empty.
    for (char separator : {'-', '_', 'v'}) {
        const size_t at = name.find(separator);
        if (at != std::string::npos) {
            name.resize(at);
            return;
        }
    }
}

std::string LikeContaining(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        // "12_3" becomes "%12\_3%". The backslash is escaped too, as it is the escape character of
        // kLikeSql.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace

CHostSystemPatch::CHostSystemPatch(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostPatchInstSuccess) {}

const std::string& CHostSystemPatch::GetPatchDBPath() {
    if (patchDBPath_.empty()) patchDBPath_ = env_.codePage.AnsiToUtf8(env_.paths.HostDirectory() + "HostResource.db");
    return patchDBPath_;
}

// The gate is read before the period, so a closed gate does not advance the counter.
bool CHostSystemPatch::GateOpen() {
    std::u16string added =
        env_.ini.GetString(env_.paths.HostDirectory() + "CvnHostSysPatch.ini", u"AllPatchsInfo", u"Added", u"");
    if (added.size() > 9) added.resize(9);  // the value is read into 10 units
    return !added.empty() && added != u"0";
}

void CHostSystemPatch::CheckHostResChanged() {
    if (!GateOpen()) return;
    if (!hostres::PeriodDue(counter_, kSpec.period)) return;
    if (!CacheCurrent()) return;
    Lists lists;
    if (!CollectList(getter_, lists)) {
        env_.debug.WriteA(env_.codePage.Utf8ToAnsi("[SysPatch]开始检查当前以安装补丁...失败").c_str());
        return;
    }
    // Without the knowledge the keys are unknown: nothing can be compared.
    if (!FillKnowledge(lists.current)) return;
    FindChanges(lists);

    const std::string format =
        env_.codePage.Utf8ToAnsi("[SysPatch]当前已安装补丁数: %d;新安装补丁入库: %d; 已删除补丁: %d");
    char line[260];
    std::snprintf(line, sizeof line, format.c_str(), static_cast<int>(lists.current.size()),
                  static_cast<int>(lists.added.size()), static_cast<int>(lists.deleted.size()));
    env_.debug.WriteA(line);

    Deliver(lists);
}

int CHostSystemPatch::GetHostPatchList(std::vector<_HostSystemPatch>& patches) {
    return CollectCopies(getter_, patches) ? 1 : 0;
}

int CHostSystemPatch::FillPatchKnowledge(std::vector<_HostSystemPatch>& patches) {
    std::vector<_HostSystemPatch*> pointers;
    pointers.reserve(patches.size());
    // The pointers lead into the caller's vector, so the records are filled in place; they hold
    // because the vector is not resized meanwhile.
    for (_HostSystemPatch& patch : patches) pointers.push_back(&patch);
    return FillKnowledge(pointers);
}

int CHostSystemPatch::FillKnowledge(const std::vector<_HostSystemPatch*>& patches) {
    if (patches.empty()) return 1;
    const std::string operation = Op("FillPatchKnowledge");
    try {
        HostResDB& db = hostres::ThreadConnection(GetPatchDBPath());
        HostResStatement& exact = db.cachedStatement(kExactSql);
        HostResStatement& like = db.cachedStatement(kLikeSql);
        for (_HostSystemPatch* each : patches) {
            _HostSystemPatch& patch = *each;
            std::string name(hostres::FieldText(patch.PatchName));
            // Traced for "KB123456-v2": the exact lookup asks for "123456-v2"; without a row the
            // name is cut to "123456" and searched as "%123456%". If that finds nothing either,
            // "123456" becomes the key.
            if (name.starts_with("KB")) name.erase(0, 2);
            exact.bind(1, name.c_str());
            bool found = FillFromFirstRow(exact, patch);
            if (!found) {
                CutSuffix(name);
                // An empty pattern would match every row and give the patch the first one's KBID.
                if (!name.empty()) {
                    like.bind(1, LikeContaining(name).c_str());
                    found = FillFromFirstRow(like, patch);
                }
            }
            if (!found) hostres::SetFieldText(patch.PatchName, name);
        }
        return 1;
    } catch (const HostResDBException& e) {
        hostres::LogDbError(env_, kSpec.sourceFile, operation, e);
    } catch (...) {
        hostres::LogOtherError(env_, kSpec.sourceFile, operation, false);
    }
    // Patches handled before the error stay rewritten, while later ones keep the collector's
    // names; the 0 makes CheckHostResChanged drop such a mixed list before it is compared.
    return 0;
}

void CHostSystemPatch::Deliver(Lists& lists) {
    DeliverList(0, lists.added, "ADDSystemPatchsToDB", [&] { ADDSystemPatchsToDB(lists.added); });
    DeliverList(1, lists.deleted, "DelSystemPatchsInDB", [&] { DelSystemPatchsInDB(lists.deleted); });
}

// The table keeps the installation date as year-month-day.
int CHostSystemPatch::ADDSystemPatchsToDB(const hostres::RecordList<_HostSystemPatch>& patches) {
    // Works on copies, so the records in the given list keep the collector's date text while the
    // table gets the formatted one. The two spellings cause no update, because the spec compares
    // no fields.
    std::vector<_HostSystemPatch> stored = patches.ToVector();
    for (_HostSystemPatch& patch : stored) {
        char date[hostres::kPatchDateSize] = {};
        hostres::FormatPatchDate(patch.InstalledOn, date, sizeof patch.InstalledOn);
        hostres::SetFieldText(patch.InstalledOn, hostres::FieldText(date));
    }
    return Write("ADDSystemPatchsToDB", kSpec.insert, stored);
}

int CHostSystemPatch::DelSystemPatchsInDB(const hostres::RecordList<_HostSystemPatch>& patches) {
    // Rows are matched by PatchName alone, in the form FillKnowledge gave it, so the reformatted
    // date plays no part.
    return Write("DelSystemPatchsInDB", kSpec.remove, patches);
}

HOSTRES_MONITOR_FACTORY(CHostSystemPatch)
