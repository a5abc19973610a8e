// The duties of the scan thread that are not monitors.
#include <memory>
#include <optional>

#include "hoststate/PowerStateWatch.h"
#include "hoststate/ReportHostHistory.h"
#include "manager/ClockWatcher.h"
#include "manager/MonitorSlots.h"
#include "manager/OwnerIdentity.h"

CHostResInforMgr::Duties StandardDuties() {
    // The sink's event-log handler is built before the manager exists; the
    // history step, which runs on the scan thread before any monitor scans,
    // binds the power watch to the manager's environment and stop. Both run
    // on the scan thread only, so the binding needs no lock.
    struct Shared {
        std::optional<hostres::PowerStateWatch> powerWatch;
    };
    auto shared = std::make_shared<Shared>();

    CHostResInforMgr::Duties duties;
    duties.outbox = true;
    duties.history = [shared](CHostResInforMgr& manager) {
        shared->powerWatch.emplace(manager.Env(), &manager.Stop());
        hostres::ReportHostHistory(manager.Env(), manager.Report());
    };
    duties.identityRefresh = [](CHostResInforMgr& manager) { UpdateOwnerIdentity(manager.Env(), manager.Report()); };
    duties.clockWatcher = [](CHostResInforMgr& manager) { TimeWatchThreadFunc(manager); };
    duties.eventLog = [shared](uint32_t logKind, const std::vector<EventLogRecord>& entries) {
        if (shared->powerWatch) shared->powerWatch->OnEventLogChanged(logKind, entries);
    };
    return duties;
}
