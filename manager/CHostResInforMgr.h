// The resource manager: owns one monitor per resource type and the report
// sink, and runs the scan thread that decides when each monitor looks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "monitors/IHostResMonitor.h"
#include "platform/Env.h"
#include "report/CHostResReport.h"

// Slot index of each resource type.
enum HostResType : int32_t {
    HRTSoftware = 0,
    HRTHardware = 1,
    HRTHardDevice = 2,
    HRTBaseInfo = 3,
    HRTSystemPatch = 4,
    HRTSystemUnPatch = 5,
    HRTSysEventLog = 6,
    HRTAccount = 7,
    HRTAccountGroup = 8,
    HRTUnused9 = 9,
    HRTAutoRun = 10,
    HRTDriver = 11,
    HRTNetService = 12,
    HRTJobs = 13,
    HRTIEPlugin = 14,
    HRTService = 15,
    HRTUnused16 = 16,
    HRTNetshare = 17,
    HRTARPTable = 18,
    HRTSafeConfig = 19,
    HRTSafeStrategy = 20,
    HRTUSBMedia = 21,
    HRTResUsage = 22,
    HRTWinLogon = 23,
    HRTCount = 24
};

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
        std::function<void(CHostResInforMgr&)> history;         // once, before the tables load
        std::function<void(CHostResInforMgr&)> identityRefresh;  // after every pass
        std::function<void(CHostResInforMgr&)> clockWatcher;     // its own thread, until the stop
        CHostResReport::EventLogHandler eventLog;                  // new event-log entries (power-state watch)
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
    CHostResReport& Report() { return m_report; }
    hostres::Env& Env() { return env_; }
    hostres::StopSignal& Stop() { return m_lStop; }

    // The scan thread's references are kept for the life of the process; tests
    // of the schedule start each from a fresh process state.
    static void ResetProcessStateForTest();

private:
    void ThreadFunc();
    void UnPatchThreadFunc();
    void ScanPass();

    hostres::Env& env_;
    CHostResReport m_report;  // built before the monitors, destroyed after them
    Slots pHostResMonitor;
    Duties duties_;
    hostres::StopSignal m_lStop;
    std::thread m_hThread;
    std::thread unpatchThread_;
    std::thread watcherThread_;
};
