#pragma once

#include <cstdint>
#include <vector>

#include "monitors/MonitorFramework.h"

// The operating-system patches the machine lacks. The table layout is version
// "2" (AppInfo "Machine/DBUnPatchVersion"); any other version drops the table.
// Scanned once per start, on a thread of its own.
class CHostSystemUnPatch : public hostres::ListMonitor<_PatchInstLeak, IHostUnPatchMonitor> {
public:
    // Registers HostResUninstallPatchCount with the host.
    CHostSystemUnPatch(const char* dbPath, hostres::Env& env);
    ~CHostSystemUnPatch() override;

    int InitHostResDBTable() override;

    // One transaction per list: the changed-row count of the last statement,
    // or 0 after a database error (logged; none of the list is then stored).
    // A leak whose PatchKBID is stored already is not inserted again.
    int ADDSystemLeaksToDB(const hostres::RecordList<_PatchInstLeak>& leaks);
    int DelSystemLeaksInDB(const hostres::RecordList<_PatchInstLeak>& leaks);
    // 1 when the cache was loaded from the table, 0 after a database error.
    int GetPatchsFromDB();
    // 1 when the collector gave a list, else 0.
    int GetHostLeakList(std::vector<_PatchInstLeak>& leaks);

protected:
    bool Collect(Lists& lists) override { return CollectList(getter_, lists); }
    void Deliver(Lists& lists) override;
};

// "HOST_RESOURCE/UNINSTALL_PATCH_COUNT": stores the number of stored missing
// patches at the int32_t that `resultAddress` points to (0 when there is no
// table or no answer). Called by the host at any time, on any thread; uses a
// connection of its own and no monitor state. Always returns 0.
int32_t HostResUninstallPatchCount(intptr_t resultAddress);
