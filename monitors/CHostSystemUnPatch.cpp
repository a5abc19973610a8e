#include "monitors/CHostSystemUnPatch.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/HostLink.h"

namespace {

constexpr hostres::FieldDesc kLeakKbid = HOSTRES_TEXT(_PatchInstLeak, PatchKBID, "PatchKBID");
constexpr hostres::FieldDesc kLeakName = HOSTRES_TEXT(_PatchInstLeak, PatchName, "PatchName");
constexpr hostres::FieldDesc kLeakAffect = HOSTRES_TEXT(_PatchInstLeak, PatchAffect, "PatchAffect");
constexpr hostres::FieldDesc kLeakPubDate = HOSTRES_TEXT(_PatchInstLeak, PubDate, "PubDate");
constexpr hostres::FieldDesc kLeakMsid = HOSTRES_TEXT(_PatchInstLeak, Msid, "Msid");
constexpr hostres::FieldDesc kLeakLevel = HOSTRES_INT(_PatchInstLeak, Level, "Level", Int32Text);
// A TEXT column: SQLite stores the bound integer as its decimal text, whole.
constexpr hostres::FieldDesc kLeakSize = HOSTRES_INT(_PatchInstLeak, Size, "Size", Int64);
constexpr hostres::FieldDesc kLeakDetail = HOSTRES_TEXT(_PatchInstLeak, Detail, "Detail");
constexpr hostres::FieldDesc kLeakSuggestion = HOSTRES_TEXT(_PatchInstLeak, Suggestion, "Suggestion");

const hostres::MonitorSpec kSpec{
    .className = "CHostSystemUnPatch",
    .sourceFile = "HostSystemUnPatch",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostUninstallPatch';",
    .createSql =
        "CREATE TABLE tlkHostUninstallPatch (ID INTEGER PRIMARY KEY, PatchKBID TEXT, PatchName TEXT, "
        "PatchAffect TEXT, PubDate TEXT, Msid TEXT, Level TEXT, Size TEXT, Detail TEXT, Suggestion TEXT);",
    .selectSql = "SELECT * FROM tlkHostUninstallPatch;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostUninstallPatch_PatchKBID ON tlkHostUninstallPatch (PatchKBID);",
    .key = {kLeakKbid},
    .compared = {},  // no update detection
    .restored = {kLeakKbid, kLeakName, kLeakAffect, kLeakPubDate, kLeakMsid, kLeakLevel, kLeakSize, kLeakDetail,
                 kLeakSuggestion},
    // A key stored but not cached (the cache could not be loaded) is not inserted twice.
    .insert = {"INSERT INTO tlkHostUninstallPatch (PatchKBID, PatchName, PatchAffect, PubDate, Msid, Level, Size, "
               "Detail, Suggestion) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 WHERE NOT EXISTS "
               "(SELECT PatchKBID FROM tlkHostUninstallPatch WHERE PatchKBID = ?1);",
               {kLeakKbid, kLeakName, kLeakAffect, kLeakPubDate, kLeakMsid, kLeakLevel, kLeakSize, kLeakDetail,
                kLeakSuggestion}},
    .update = {},
    .remove = {"DELETE FROM tlkHostUninstallPatch WHERE PatchKBID = ?;", {kLeakKbid}},
    .period = 3,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::Transaction,
};

const char16_t kVersionKey[] = u"Machine/DBUnPatchVersion";
// A stored version with any other text makes InitHostResDBTable rebuild the table, so a change of
// the columns in createSql needs a new value here to reach existing databases.
const char16_t kCurrentVersion[] = u"2";
constexpr size_t kVersionUnits = 259;  // read into 260 units

// What the count function needs, shared with host threads: the database path
// and the environment to log through while a monitor is alive.
struct CountSource {
    std::mutex mutex;
    std::string dbPath;
    hostres::Env* env = nullptr;
    const CHostSystemUnPatch* owner = nullptr;
};

CountSource& Source() {
    // Lives with the module: the host may call after every monitor is gone,
    // but not after the module is unloaded.
    static CountSource source;
    return source;
}

}  // namespace

int32_t HostResUninstallPatchCount(intptr_t resultAddress) {
    auto* result = reinterpret_cast<int32_t*>(resultAddress);
    if (result != nullptr) *result = 0;
    CountSource& source = Source();
    std::string dbPath;
    {
        // The lock covers only the copy, so a slow count does not hold up a monitor being built or
        // destroyed.
        std::lock_guard<std::mutex> lock(source.mutex);
        dbPath = source.dbPath;
    }
    if (dbPath.empty() || result == nullptr) return 0;
    try {
        HostResDB db;
        db.open(dbPath.c_str());
        HostResQuery count = db.execQuery("SELECT count(*) as CNT FROM tlkHostUninstallPatch");
        if (!count.eof()) {
            const char* value = count.fieldValue("CNT");
            *result = value == nullptr ? 0 : static_cast<int32_t>(std::strtol(value, nullptr, 10));
        }
    } catch (const HostResDBException& e) {
        // Held while logging: the destructor needs the same mutex to clear env, so the environment
        // cannot be withdrawn in the middle of the call. With no monitor left, LinuxEnv() takes
        // its place.
        std::lock_guard<std::mutex> lock(source.mutex);
        hostres::LogDbError(source.env != nullptr ? *source.env : hostres::LinuxEnv(), kSpec.sourceFile,
                            "HostResUninstallPatchCount", e);
    } catch (...) {
        // Nothing may escape into the host's thread; the result stays 0.
        *result = 0;
    }
    return 0;
}

CHostSystemUnPatch::CHostSystemUnPatch(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostPatchInstLeak) {
    // The path is in place before the host can call.
    {
        CountSource& source = Source();
        std::lock_guard<std::mutex> lock(source.mutex);
        source.dbPath = env.codePage.AnsiToUtf8(env.paths.HostDirectory() + "HostResource.db");
        source.env = &env;
        source.owner = this;
    }
    // Registered outside the block, with the mutex already released, because the count function
    // takes it as well.
    hostres::HostLink::Register("HOST_RESOURCE/UNINSTALL_PATCH_COUNT", &HostResUninstallPatchCount);
}

// The registration stays; the count keeps answering from the table, but no
// longer logs through an environment that may go away with this monitor.
CHostSystemUnPatch::~CHostSystemUnPatch() {
    CountSource& source = Source();
    std::lock_guard<std::mutex> lock(source.mutex);
    // If monitor B was built after A, B owns the source, and destroying A must not take B's
    // environment away. The path is left in place either way.
    if (source.owner == this) {
        source.env = nullptr;
        source.owner = nullptr;
    }
}

int CHostSystemUnPatch::InitHostResDBTable() {
    const std::string operation = Op("InitHostResDBTable");
    try {
        state_.cache.Clear();
        state_.cacheStale = false;
        {
            HostResDB& db = hostres::ThreadConnection(state_.dbPath);
            if (!hostres::OpenOrCreateVersionedTable(db, kSpec, kVersionKey, kCurrentVersion)) return 1;
            const std::u16string version = hostres::HostLink::GetAppInfoOr(kVersionKey, u"0", kVersionUnits);
            if (version != kCurrentVersion) {
                db.execDML("Drop table 'tlkHostUninstallPatch';");
                hostres::CreateVersionedTable(db, kSpec, kVersionKey, kCurrentVersion);
                return 1;
            }
        }
        if (!GetPatchsFromDB()) state_.cache.Clear();
        return 1;
    } catch (const HostResDBException& e) {
        hostres::LogDbError(env_, kSpec.sourceFile, operation, e);
    } catch (...) {
        hostres::LogOtherError(env_, kSpec.sourceFile, operation, true);
    }
    return 0;
}

int CHostSystemUnPatch::GetPatchsFromDB() {
    return Guarded("GetPatchsFromDB", false, [&] {
        state_.cache.Clear();
        LoadCache(hostres::ThreadConnection(state_.dbPath));
        return 1;
    });
}

int CHostSystemUnPatch::GetHostLeakList(std::vector<_PatchInstLeak>& leaks) {
    return CollectCopies(getter_, leaks) ? 1 : 0;
}

// There is no update list to deliver, as the spec compares no fields; code 0 goes with additions
// and 1 with deletions.
void CHostSystemUnPatch::Deliver(Lists& lists) {
    DeliverList(0, lists.added, "ADDSystemLeaksToDB", [&] { ADDSystemLeaksToDB(lists.added); });
    DeliverList(1, lists.deleted, "DelSystemLeaksInDB", [&] { DelSystemLeaksInDB(lists.deleted); });
}

int CHostSystemUnPatch::ADDSystemLeaksToDB(const hostres::RecordList<_PatchInstLeak>& leaks) {
    return Write("ADDSystemLeaksToDB", kSpec.insert, leaks);
}

int CHostSystemUnPatch::DelSystemLeaksInDB(const hostres::RecordList<_PatchInstLeak>& leaks) {
    return Write("DelSystemLeaksInDB", kSpec.remove, leaks);
}

HOSTRES_MONITOR_FACTORY(CHostSystemUnPatch)
