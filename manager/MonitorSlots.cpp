// Which monitor sits in which slot. Adding a monitor is one line here.
#include "manager/MonitorSlots.h"

#include "monitors/CHostARPTable.h"
#include "monitors/CHostAccountGroup.h"
#include "monitors/CHostAccountInfo.h"
#include "monitors/CHostAutoRun.h"
#include "monitors/CHostBaseInfo.h"
#include "monitors/CHostDriverInfo.h"
#include "monitors/CHostHardDevice.h"
#include "monitors/CHostHardware.h"
#include "monitors/CHostIEPlugin.h"
#include "monitors/CHostJobs.h"
#include "monitors/CHostNetService.h"
#include "monitors/CHostResUsage.h"
#include "monitors/CHostSafeConfig.h"
#include "monitors/CHostSafeStrategy.h"
#include "monitors/CHostService.h"
#include "monitors/CHostSoftware.h"
#include "monitors/CHostSysEventLog.h"
#include "monitors/CHostSystemPatch.h"
#include "monitors/CHostSystemUnPatch.h"
#include "monitors/CHostUSBMedia.h"
#include "monitors/CHostWinLogon.h"
#include "monitors/CNetshareInfo.h"

namespace {

using SlotMaker = std::unique_ptr<IHostResMonitor> (*)(CHostResReport&, hostres::Env&);

// Each instantiation has the SlotMaker signature, which lets differing monitor types share one
// table. The result is owned through the interface, so IHostResMonitor needs a virtual destructor.
template <class Monitor>
std::unique_ptr<IHostResMonitor> Make(CHostResReport& sink, hostres::Env& env) {
    // Every call refills the same process-wide buffer and returns the same pointer, so a path
    // obtained earlier stays valid.
    auto monitor = std::make_unique<Monitor>(GetHostResDBPath(env), env);
    // Registered during the manager's construction, before StartThread can run a scan, so no
    // change is found without a listener.
    monitor->RegisterNotify(&sink);
    return monitor;
}

// The event-log monitor keeps no table and takes no path.
template <class Monitor>
std::unique_ptr<IHostResMonitor> MakeNoPath(CHostResReport& sink, hostres::Env&) {
    auto monitor = std::make_unique<Monitor>();
    monitor->RegisterNotify(&sink);
    return monitor;
}

// Position alone decides the slot; the names in the comments bind nothing. Leaving out the null
// entry for slot 9 would still compile, move CHostAutoRun from 10 to 9 and shift all that follow,
// with a null in the last slot. The scan thread picks the account and missing-patch monitors by
// index, so order matters there too.
constexpr SlotMaker kSlots[HRTCount] = {
    /* HRTSoftware     */ &Make<CHostSoftware>,
    /* HRTHardware     */ &Make<CHostHardware>,
    /* HRTHardDevice   */ &Make<CHostHardDevice>,
    /* HRTBaseInfo     */ &Make<CHostBaseInfo>,
    /* HRTSystemPatch  */ &Make<CHostSystemPatch>,
    /* HRTSystemUnPatch*/ &Make<CHostSystemUnPatch>,
    /* HRTSysEventLog  */ &MakeNoPath<CHostSysEventLog>,
    /* HRTAccount      */ &Make<CHostAccountInfo>,
    /* HRTAccountGroup */ &Make<CHostAccountGroup>,
    /* HRTUnused9      */ nullptr,
    /* HRTAutoRun      */ &Make<CHostAutoRun>,
    /* HRTDriver       */ &Make<CHostDriverInfo>,
    /* HRTNetService   */ &Make<CHostNetService>,
    /* HRTJobs         */ &Make<CHostJobs>,
    /* HRTIEPlugin     */ &Make<CHostIEPlugin>,
    /* HRTService      */ &Make<CHostService>,
    /* HRTUnused16     */ nullptr,
    /* HRTNetshare     */ &Make<CNetshareInfo>,
    /* HRTARPTable     */ &Make<CHostARPTable>,
    /* HRTSafeConfig   */ &Make<CHostSafeConfig>,
    /* HRTSafeStrategy */ &Make<CHostSafeStrategy>,
    /* HRTUSBMedia     */ &Make<CHostUSBMedia>,
    /* HRTResUsage     */ &Make<CHostResUsage>,
    /* HRTWinLogon     */ &Make<CHostWinLogon>,
};

}  // namespace

// Slots whose maker is null stay empty pointers, which the manager tests for before using a slot.
// If a maker throws, the monitors already built are destroyed with the local array.
CHostResInforMgr::Slots BuildMonitorSlots(CHostResReport& sink, hostres::Env& env) {
    CHostResInforMgr::Slots slots;
    for (int index = 0; index < HRTCount; ++index)
        if (kSlots[index] != nullptr) slots[index] = kSlots[index](sink, env);
    return slots;
}

// StandardDuties turns the outbox on, so the delegated constructor has it created and active
// before it calls the builder.
CHostResInforMgr::CHostResInforMgr(hostres::Env& env) : CHostResInforMgr(env, &BuildMonitorSlots, StandardDuties()) {}
