#include "manager/CHostResInforMgr.h"

#include <cstdio>
#include <cstring>

#include "contract/abi.h"
#include "monitors/MonitorFramework.h"
#include "platform/HostLink.h"
#include "platform/ThreadNames.h"
#include "report/PluginLog.h"
#include "store/ThreadConnection.h"

namespace {

// Taken the first time a scan thread runs in the process, kept afterwards.
// Only the scan thread touches them, and one manager runs at a time.
struct ScanReferences {
    bool taken = false;
    uint32_t pass = 0;
    uint32_t accounts = 0;
};
ScanReferences g_scanReferences;

char g_dbPath[260];

constexpr uint32_t kFirstWaitMs = 10000;
constexpr uint32_t kPassIntervalMs = 10000;
constexpr uint32_t kAccountIntervalMs = 60000;
constexpr uint32_t kMonitorStepMs = 100;
constexpr uint32_t kLoopStepMs = 1000;

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// The stop of the manager that runs, for the database's busy waits.
std::atomic<hostres::StopSignal*> g_runningStop{nullptr};
bool RunningManagerStops() {
    hostres::StopSignal* stop = g_runningStop.load(std::memory_order_acquire);
    return stop != nullptr && stop->Raised();
}

void TraceThreadFailure(hostres::Env& env, const char* function) {
    char line[128];
    std::snprintf(line, sizeof line, "CVN_%s_%s failed", ".\\HostResInforMgr", function);
    env.debug.WriteA(line);
}

void TellScanState(int32_t state, int32_t pass) { hostres::HostLink::Call("HostRes/ScanState", state, pass); }

// Every thread of the manager leaves its connections closed behind it.
struct ThreadConnectionsCloser {
    ~ThreadConnectionsCloser() { hostres::CloseThreadConnections(); }
};

}  // namespace

const char* GetHostResDBPath(hostres::Env& env) {
    std::string ansi = env.paths.HostDirectory() + "HostResource.db";
    if (ansi.size() > sizeof g_dbPath - 1) ansi.resize(sizeof g_dbPath - 1);
    if (StrToUTF8(ansi.c_str(), g_dbPath, static_cast<int32_t>(sizeof g_dbPath)) < 0) {
        // An empty path is refused when the database is opened: never a temporary database.
        g_dbPath[0] = '\0';
        hostres::LogErrorLine("the database path " + ansi + " does not convert to UTF-8; the snapshot is not kept");
    }
    g_dbPath[sizeof g_dbPath - 1] = '\0';
    return g_dbPath;
}

void CHostResInforMgr::ResetProcessStateForTest() { g_scanReferences = ScanReferences{}; }

CHostResInforMgr::CHostResInforMgr(hostres::Env& env, const SlotBuilder& build, Duties duties)
    : env_(env),
      outbox_(duties.outbox ? std::make_unique<hostres::Outbox>(env, GetHostResDBPath(env)) : nullptr),
      report_(env),
      duties_(std::move(duties)) {
    g_runningStop.store(&m_lStop, std::memory_order_release);
    hostres::SetConnectionStopCheck(&RunningManagerStops);
    if (outbox_) hostres::SetActiveOutbox(outbox_.get());
    if (duties_.eventLog) report_.SetEventLogHandler(duties_.eventLog);
    if (build) pHostResMonitor = build(report_, env);
}

CHostResInforMgr::~CHostResInforMgr() {
    StopThread();
    for (auto& monitor : pHostResMonitor) monitor.reset();
    if (outbox_ && hostres::ActiveOutbox() == outbox_.get()) hostres::SetActiveOutbox(nullptr);
    hostres::StopSignal* mine = &m_lStop;
    g_runningStop.compare_exchange_strong(mine, nullptr);
}

void CHostResInforMgr::StartThread() {
    if (m_hThread.joinable()) return;
    inventoryNow_ = hostres::HostLink::GetAppInfoOr(u"Runtime/HostResInventoryNow", u"") == u"1";
    m_hThread = hostres::StartNamedThread("scan", [this] { ThreadFunc(); });
}

void CHostResInforMgr::StopThread() {
    m_lStop.Raise();
    // The scan thread starts the other two, so it is joined first.
    if (m_hThread.joinable()) m_hThread.join();
    if (unpatchThread_.joinable()) unpatchThread_.join();
    if (watcherThread_.joinable()) watcherThread_.join();
}

void CHostResInforMgr::WaitForScanThread() {
    if (m_hThread.joinable()) m_hThread.join();
}

void CHostResInforMgr::ThreadFunc() {
    ThreadConnectionsCloser closer;
    hostres::IClock& clock = env_.clock;
    ScanReferences& refs = g_scanReferences;
    if (!refs.taken) {
        refs.taken = true;
        refs.pass = clock.TickCount();
        refs.accounts = refs.pass;
    }
    if (!inventoryNow_) clock.Sleep(kFirstWaitMs, &m_lStop);
    try {
        if (outbox_) {
            // Quietly: without the table the history report goes straight to
            // the host, and the table initialisation below says what failed.
            try {
                outbox_->EnsureTable();
            } catch (const HostResDBException&) {
            }
        }
        if (duties_.history) duties_.history(*this);
        if (!InitialiseTables()) return;
        seenReplacements_ = hostres::DatabaseReplacements();
        if (m_lStop.Raised()) return;  // nothing further to start for a plug-in that is stopping
        Relay(true);                   // what an earlier run left in the outbox goes first
        unpatchThread_ = hostres::StartNamedThread("unpatch", [this] { UnPatchThreadFunc(); });
        if (duties_.clockWatcher)
            watcherThread_ = hostres::StartNamedThread("clock", [this] {
                ThreadConnectionsCloser closer;
                duties_.clockWatcher(*this);
            });
        int32_t passes = 0;
        bool inventoryTold = false;
        while (!m_lStop.Raised()) {
            const bool completeFirstPass = inventoryNow_ && passes == 0;
            if (completeFirstPass || static_cast<uint32_t>(clock.TickCount() - refs.pass) > kPassIntervalMs) {
                if (DatabaseWasReplaced()) {
                    // Removed or replaced while running: its tables are made
                    // again and the machine is inventoried anew.
                    hostres::LogErrorLine(
                        "HostResource.db was removed or replaced while in use; its tables are made again");
                    initialised_.fill(false);
                    if (!InitialiseTables()) break;
                }
                Relay(true);
                if (completeFirstPass) {
                    if (auto& accounts = pHostResMonitor[HRTAccount]) accounts->CheckHostResChanged();
                    Relay(false);
                    refs.accounts = clock.TickCount();
                    accountsChecked_ = true;
                }
                // An inventory asked for now runs its monitors back to back; the
                // pauses spread the load of every later pass.
                ScanPass(!completeFirstPass);
                if (m_lStop.Raised()) break;
                if (completeFirstPass) WaitForMissingPatchCheck();
                if (m_lStop.Raised()) break;
                if (duties_.identityRefresh) duties_.identityRefresh(*this);
                Relay(false);
                TellScanState(kPassEnded, ++passes);
                if (!inventoryTold && accountsChecked_ && unpatchDone_.load()) {
                    TellScanState(kInventoryComplete, passes);
                    inventoryTold = true;
                }
                refs.pass = clock.TickCount();
            }
            if (static_cast<uint32_t>(clock.TickCount() - refs.accounts) > kAccountIntervalMs) {
                if (auto& accounts = pHostResMonitor[HRTAccount]) accounts->CheckHostResChanged();
                Relay(false);
                accountsChecked_ = true;
                env_.debug.WriteW(u"Enter: pHostResMonitor[HRTAccount]->CheckHostResChanged()");
                refs.accounts = clock.TickCount();
            }
            clock.Sleep(kLoopStepMs, &m_lStop);
        }
    } catch (...) {
        TraceThreadFailure(env_, "CHostResInforMgr::ThreadFunc");
    }
}

bool CHostResInforMgr::DatabaseWasReplaced() {
    if (!outbox_) return false;
    try {
        hostres::ThreadConnection(outbox_->DatabasePath());  // looks at the path between transactions
    } catch (const HostResDBException&) {
        // Unopenable (a directory in its place, a damaged file): the tables are tried again below.
    }
    const uint64_t replacements = hostres::DatabaseReplacements();
    const bool replaced = replacements != seenReplacements_;
    seenReplacements_ = replacements;
    return replaced;
}

bool CHostResInforMgr::InitialiseTables() {
    std::string error;
    bool failing = false;
    for (;;) {
        // Once a failure has been told, the tries that fail the same way stay quiet.
        hostres::SetErrorsQuiet(failing);
        const bool ready = TryInitialiseTables(error);
        hostres::SetErrorsQuiet(false);
        if (ready) {
            if (failing) hostres::LogErrorLine("HostResource.db: the tables are initialised again; scanning resumes");
            return true;
        }
        if (!failing) {
            hostres::LogErrorLine("HostResource.db: the tables cannot be initialised (" + error +
                                  "); nothing is scanned, and the initialisation is tried again at every pass");
            failing = true;
        }
        TellScanState(kTablesFailing, 0);
        // The next try comes a pass later, or never when the plug-in stops.
        if (!env_.clock.Sleep(kPassIntervalMs, &m_lStop)) return false;
    }
}

bool CHostResInforMgr::TryInitialiseTables(std::string& error) {
    std::string damagedAside;  // the database just moved aside, whose outbox is carried over
    for (int attempt = 0; attempt < 2; ++attempt) {
        hostres::ResetLastDbErrorCode();
        error = "error";
        bool ready = true;
        if (outbox_) {
            try {
                outbox_->EnsureTable();
                if (!damagedAside.empty()) CarryOutbox(damagedAside);
                damagedAside.clear();
            } catch (const HostResDBException& e) {
                hostres::LogDbError(env_, "HostResInforMgr", "CHostResInforMgr::InitHostResDBTable", e);
                error = e.errorMessage();
                ready = false;
            }
        }
        for (int index = 0; ready && index < HRTCount; ++index) {
            auto& monitor = pHostResMonitor[index];
            if (!monitor || initialised_[index]) continue;
            // The missing-patch monitor belongs to its own thread while that runs.
            if (index == HRTSystemUnPatch && unpatchThread_.joinable() && !unpatchDone_.load()) continue;
            if (monitor->InitHostResDBTable() == 0) {
                ready = false;
                break;
            }
            initialised_[index] = true;
        }
        if (ready) return true;
        const int code = hostres::LastDbErrorCode();
        if (code != 0) error = HostResDBException::errorCodeAsString(code);
        // A file that is not a database, or a damaged one, never heals: it is
        // kept aside for a look and the machine is inventoried anew.
        if (code != kSqliteCorrupt && code != kSqliteNotADatabase) return false;
        if (!MoveDamagedDatabaseAside(error, damagedAside)) return false;
        initialised_.fill(false);
    }
    return false;
}

void CHostResInforMgr::CarryOutbox(const std::string& aside) {
    // What the host had not taken yet (reports refused by a full queue, say)
    // was made once and is found nowhere else.
    const size_t carried = outbox_->CarryFrom(aside);
    if (carried > 0) {
        hostres::LogErrorLine(std::to_string(carried) + " entries of the outbox of " + aside +
                              " carried into the new database");
    }
}

bool CHostResInforMgr::MoveDamagedDatabaseAside(const std::string& error, std::string& aside) {
    hostres::CloseThreadConnections();
    const std::string path = GetHostResDBPath(env_);
    const hostres::LocalTime now = env_.clock.Now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                  now.second);
    aside = path + ".corrupt-" + stamp;
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        hostres::LogErrorLine("HostResource.db is damaged (" + error + ") and could not be moved aside to " + aside);
        return false;
    }
    for (const char* companion : {"-wal", "-shm", "-journal"})
        std::rename((path + companion).c_str(), (aside + companion).c_str());
    hostres::LogErrorLine("HostResource.db is damaged (" + error + "): moved aside as " + aside +
                          "; a new database is made and the machine is inventoried again");
    return true;
}

void CHostResInforMgr::Relay(bool startOfPass) {
    if (!outbox_) return;
    if (!startOfPass && outbox_->Refused()) return;
    outbox_->Relay();
}

void CHostResInforMgr::WaitForMissingPatchCheck() {
    while (!unpatchDone_.load() && env_.clock.Sleep(kMonitorStepMs, &m_lStop)) {
    }
}

void CHostResInforMgr::ScanPass(bool withPauses) {
    for (int index = 0; index < HRTCount; ++index) {
        if (index == HRTSystemUnPatch || index == HRTAccount) continue;
        // The pause comes before every index that is not skipped, empty slots included.
        if (withPauses ? !env_.clock.Sleep(kMonitorStepMs, &m_lStop) : m_lStop.Raised()) return;
        if (auto& monitor = pHostResMonitor[index]) {
            monitor->CheckHostResChanged();
            Relay(false);
        }
    }
}

void CHostResInforMgr::UnPatchThreadFunc() {
    ThreadConnectionsCloser closer;
    try {
        if (auto& unpatch = pHostResMonitor[HRTSystemUnPatch]) unpatch->CheckHostResChanged();
        Relay(false);
    } catch (...) {
        // An exception must not leave the thread: it would end the host process.
        TraceThreadFailure(env_, "CHostResInforMgr::UnPatchThreadFunc");
    }
    unpatchDone_.store(true);
}
