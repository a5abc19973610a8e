#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "monitors/MonitorFramework.h"

// Hardware devices by name, with their state. The device named under
// "Machine/NetCardName" changes state as the network comes and goes, so its
// state is not compared.
//
// Where the collector library gives the devices with their details
// (CvnGetHostDeviceInfoFull, a Linux addition), the monitor also keeps each
// device's slot, ids, vendor and driver in the table, compares them, and
// reports the slot and vendor to a listener that takes the detailed records.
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

    // The collector's devices with details, or null where the collector
    // library lacks them.
    using DetailedListGetter = int32_t (*)(ResourceList**);
    static DetailedListGetter DetailedList();
    // Replaces the looked-up getter; nullptr goes back to it.
    static void SetDetailedListForTest(DetailedListGetter getter);

protected:
    void TableOpened(HostResDB& db) override;
    void RestoreRow(HostResQuery& row, _DeviceInfo& r) override;
    bool Collect(Lists& lists) override;
    void FindChanges(Lists& lists) override;
    void Deliver(Lists& lists) override;

private:
    bool IsNetCard(const _DeviceInfo& device) const;
    bool CollectDetailed(Lists& lists);
    // The records of a list with the details known for their names.
    std::vector<_DeviceInfoFull> WithDetails(const hostres::RecordList<_DeviceInfo>& list) const;
    void DeliverDetailed(Lists& lists);

    std::string netCardName_;  // ANSI, read at every scan; empty when unknown
    // Whether the table has the detail columns: the getter was there at start.
    bool detailColumns_ = false;
    // Whether this scan's list came with details.
    bool detailedScan_ = false;
    // The details of this scan's records, by name (they point into the collected list).
    std::unordered_map<std::string, const _DeviceInfoFull*> scanned_;
    // The details last stored for each device, by name.
    std::unordered_map<std::string, _DeviceInfoFull> details_;
};
