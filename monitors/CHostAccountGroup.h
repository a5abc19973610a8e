#pragma once

#include "monitors/AccountMonitors.h"

// The local groups of the machine and their members. Only a change of the
// member list counts; description and attributes follow the first sighting.
class CHostAccountGroup : public hostres::AccountMonitor<_HostGroupInfo, IHostAccountGroupMonitor> {
public:
    CHostAccountGroup(const char* dbPath, hostres::Env& env);

    // One record each; the changed-row count, or 0 after an error.
    int AddInfoToDB(const _HostGroupInfo& record);
    int UpdateInfoToDB(const _HostGroupInfo& record);
    int DelInfoFromDB(const _HostGroupInfo& record);

protected:
    void OnCollectFailed() override;
};
