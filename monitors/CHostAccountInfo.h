#pragma once

#include <string>

#include "monitors/AccountMonitors.h"

// The local user accounts of the machine. The table gained the PwdExpire
// column in layout "1" (AppInfo "Machine/AccountDBVersion"); an older table is
// emptied and widened once.
class CHostAccountInfo : public hostres::AccountMonitor<_HostAccountInfo, IHostAccountInfoMonitor> {
public:
    CHostAccountInfo(const char* dbPath, hostres::Env& env);

    int InitHostResDBTable() override;

    // One record each; the changed-row count, or 0 after an error.
    int AddUserInfoToDB(const _HostAccountInfo& record);
    int UpdateUserInfoToDB(const _HostAccountInfo& record);
    int DelUserInfoFromDB(const _HostAccountInfo& record);

protected:
    bool Differs(const _HostAccountInfo& cached, const _HostAccountInfo& current) const override;
    void CopyCompared(_HostAccountInfo& cached, const _HostAccountInfo& current) const override;

private:
    bool ExpiryDiffers(const _HostAccountInfo& cached, const _HostAccountInfo& current) const;
    void Migrate(HostResDB& db);

    std::string never_;  // "从不" in the records' code page
};
