#pragma once

#include <string>
#include <vector>

#include "monitors/MonitorFramework.h"

// Hardware devices by name, with their state. The device named under
// "Machine/NetCardName" changes state as the network comes and goes, so its
// state is not compared.
class CHostHardware : public hostres::ListMonitor<_DeviceInfo, IHostHardwareMonitor> {
public:
    CHostHardware(const char* dbPath, hostres::Env& env);

    // Each list in one transaction; rows changed by its last statement, or 0
    // after an error (then nothing of the list is written).
    int ADDHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list);
    int DelHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list);
    int UpdateHardwaresInfoToDB(const hostres::RecordList<_DeviceInfo>& list);

    // 1 when the collector gave a list (appended to `list`), else 0.
    int GetHostDeviceList(std::vector<_DeviceInfo>& list);
    // Takes the current state into the cached entry; 1 when it was different.
    static int UpdateHardwareState(const _DeviceInfo& current, _DeviceInfo& cached);

protected:
    bool Collect(Lists& lists) override;
    void FindChanges(Lists& lists) override;
    void Deliver(Lists& lists) override;

private:
    bool IsNetCard(const _DeviceInfo& device) const;

    std::string netCardName_;  // ANSI, read at every scan; empty when unknown
};
