#include "manager/CHostResInforMgr.h"

#include <cstring>

#include "platform/abi.h"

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

void TraceThreadFailure(hostres::Env& env, const char* function) {
    char line[128];
    std::snprintf(line, sizeof line, "CVN_%s_%s failed", ".\\HostResInforMgr", function);
    env.debug.WriteA(line);
}

}  // namespace

const char* GetHostResDBPath(hostres::Env& env) {
    std::string ansi = env.paths.HostDirectory() + "HostResource.db";
    if (ansi.size() > sizeof g_dbPath - 1) ansi.resize(sizeof g_dbPath - 1);
    StrToUTF8(ansi.c_str(), g_dbPath, static_cast<int32_t>(sizeof g_dbPath));
    g_dbPath[sizeof g_dbPath - 1] = '\0';
    return g_dbPath;
}

void CHostResInforMgr::ResetProcessStateForTest() { g_scanReferences = ScanReferences{}; }

CHostResInforMgr::CHostResInforMgr(hostres::Env& env, const SlotBuilder& build, Duties duties)
    : env_(env), m_report(env), duties_(std::move(duties)) {
    if (duties_.eventLog) m_report.SetEventLogHandler(duties_.eventLog);
    if (build) pHostResMonitor = build(m_report, env);
}

CHostResInforMgr::~CHostResInforMgr() {
    StopThread();
    for (auto& monitor : pHostResMonitor) monitor.reset();
}

void CHostResInforMgr::StartThread() {
    if (m_hThread.joinable()) return;
    m_hThread = std::thread([this] { ThreadFunc(); });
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
    hostres::IClock& clock = env_.clock;
    ScanReferences& refs = g_scanReferences;
    if (!refs.taken) {
        refs.taken = true;
        refs.pass = clock.TickCount();
        refs.accounts = refs.pass;
    }
    clock.Sleep(kFirstWaitMs, &m_lStop);
    try {
        if (duties_.history) duties_.history(*this);
        for (auto& monitor : pHostResMonitor)
            if (monitor && monitor->InitHostResDBTable() == 0) return;
        if (m_lStop.Raised()) return;  // nothing further to start for a plug-in that is stopping
        unpatchThread_ = std::thread([this] { UnPatchThreadFunc(); });
        if (duties_.clockWatcher) watcherThread_ = std::thread([this] { duties_.clockWatcher(*this); });
        while (!m_lStop.Raised()) {
            if (static_cast<uint32_t>(clock.TickCount() - refs.pass) > kPassIntervalMs) {
                ScanPass();
                if (m_lStop.Raised()) break;
                if (duties_.identityRefresh) duties_.identityRefresh(*this);
                refs.pass = clock.TickCount();
            }
            if (static_cast<uint32_t>(clock.TickCount() - refs.accounts) > kAccountIntervalMs) {
                if (auto& accounts = pHostResMonitor[HRTAccount]) accounts->CheckHostResChanged();
                env_.debug.WriteW(u"Enter: pHostResMonitor[HRTAccount]->CheckHostResChanged()");
                refs.accounts = clock.TickCount();
            }
            clock.Sleep(kLoopStepMs, &m_lStop);
        }
    } catch (...) {
        TraceThreadFailure(env_, "CHostResInforMgr::ThreadFunc");
    }
}

void CHostResInforMgr::ScanPass() {
    for (int index = 0; index < HRTCount; ++index) {
        if (index == HRTSystemUnPatch || index == HRTAccount) continue;
        // The pause comes before every index that is not skipped, empty slots included.
        if (!env_.clock.Sleep(kMonitorStepMs, &m_lStop)) return;
        if (auto& monitor = pHostResMonitor[index]) monitor->CheckHostResChanged();
    }
}

void CHostResInforMgr::UnPatchThreadFunc() {
    try {
        if (auto& unpatch = pHostResMonitor[HRTSystemUnPatch]) unpatch->CheckHostResChanged();
    } catch (...) {
        // An exception must not leave the thread: it would end the host process.
        TraceThreadFailure(env_, "CHostResInforMgr::UnPatchThreadFunc");
    }
}
