// The resource manager: owns one monitor per resource type and the report
// sink, and runs the scan thread that decides when each monitor looks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "monitors/IHostResMonitor.h"
#include "platform/Env.h"
#include "report/CHostResReport.h"
#include "report/Outbox.h"

namespace hostres {
// One past the highest slot of contract/ResourceTypes.def.
constexpr int32_t SlotCount() {
    int32_t count = 0;
#define HOSTRES_EVERY_SLOT(Slot, index) count = index >= count ? index + 1 : count;
#include "contract/ResourceTypes.def"
    return count;
}
}  // namespace hostres

// Slot index of each resource type (contract/ResourceTypes.def); the scan
// visits the slots in this order.
enum HostResType : int32_t {
#define HOSTRES_EVERY_SLOT(Slot, index) Slot = index,
#include "contract/ResourceTypes.def"
    HRTCount = hostres::SlotCount()
};

namespace hostres {
// No slot below HRTCount is left out or named twice.
constexpr bool SlotsComplete() {
    int seen[HRTCount] = {};
#define HOSTRES_EVERY_SLOT(Slot, index) ++seen[index];
#include "contract/ResourceTypes.def"
    for (int count : seen)
        if (count != 1) return false;
    return true;
}
static_assert(SlotsComplete(), "every slot appears exactly once in contract/ResourceTypes.def");
}  // namespace hostres

// The UTF-8 path of "HostResource.db" beside the host executable, in one
// process-wide 260-byte buffer.
const char* GetHostResDBPath(hostres::Env& env);

class CHostResInforMgr {
public:
    using Slots = std::array<std::unique_ptr<IHostResMonitor>, HRTCount>;
    // Builds the monitors of every slot, registered with the sink.
    using SlotBuilder = std::function<Slots(CHostResReport& sink, hostres::Env& env)>;
    // The duties of the scan thread that are not monitors; each may be empty.
    struct Duties {
        std::function<void(CHostResInforMgr&)> history;          // once, before the tables load
        std::function<void(CHostResInforMgr&)> identityRefresh;  // after every pass
        std::function<void(CHostResInforMgr&)> clockWatcher;     // its own thread, until the stop
        CHostResReport::EventLogHandler eventLog;                // new event-log entries (power-state watch)
        // Reports and audit records go through the outbox of the snapshot
        // database (the real plug-in); without it, straight to the host.
        bool outbox = false;
    };

    // The real monitors and duties.
    explicit CHostResInforMgr(hostres::Env& env);
    CHostResInforMgr(hostres::Env& env, const SlotBuilder& build, Duties duties);
    ~CHostResInforMgr();

    CHostResInforMgr(const CHostResInforMgr&) = delete;
    CHostResInforMgr& operator=(const CHostResInforMgr&) = delete;

    void StartThread();
    // Raises the stop and waits until every thread of the manager has ended.
    void StopThread();
    // Waits for the scan thread to end by itself (after a failed start or a
    // stop raised elsewhere); tests use it to run a schedule to its end.
    void WaitForScanThread();

    IHostResMonitor* Monitor(int index) const { return pHostResMonitor[index].get(); }
    CHostResReport& Report() { return report_; }
    hostres::Env& Env() { return env_; }
    hostres::StopSignal& Stop() { return m_lStop; }

    // The scan thread's references are kept for the life of the process; tests
    // of the schedule start each from a fresh process state.
    static void ResetProcessStateForTest();

    // Scan states told to the host through "HostRes/ScanState".
    enum ScanState : int32_t { kPassEnded = 1, kInventoryComplete = 2, kTablesFailing = 3 };

private:
    void ThreadFunc();
    void UnPatchThreadFunc();
    void ScanPass(bool withPauses);
    // Initialises every table, trying again at every pass while that fails;
    // false when the plug-in stopped first.
    bool InitialiseTables();
    bool TryInitialiseTables(std::string& error);
    // Whether a kept connection found the database file removed or replaced
    // since the tables were last initialised.
    bool DatabaseWasReplaced();
    // Moves a damaged database and its companions aside; true when it was moved.
    bool MoveDamagedDatabaseAside(const std::string& error, std::string& aside);
    void CarryOutbox(const std::string& aside);
    // Hands pending outbox entries to the host; after a refusal only at the
    // start of a pass.
    void Relay(bool startOfPass);
    void WaitForMissingPatchCheck();

    hostres::Env& env_;
    std::unique_ptr<hostres::Outbox> outbox_;  // outlives the sink and the monitors
    CHostResReport report_;                    // built before the monitors, destroyed after them
    Slots pHostResMonitor;
    Duties duties_;
    hostres::StopSignal m_lStop;
    std::array<bool, HRTCount> initialised_{};
    bool inventoryNow_ = false;
    uint64_t seenReplacements_ = 0;
    bool accountsChecked_ = false;
    std::atomic<bool> unpatchDone_{false};
    std::thread m_hThread;
    std::thread unpatchThread_;
    std::thread watcherThread_;
};
