#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitors/MonitorFramework.h"

// The terminal as a whole, in one row. The host's settings override the
// collector for owner, department, addresses, device type, network state and
// level. The listener receives a mask of the changed fields instead of an
// action, and the whole record.
//
// A single record with a mask-taking listener does not fit the list skeleton,
// so this member builds on the framework's pieces (MonitorSpec, period, field
// descriptions, binding, logging) rather than on ListMonitor.
class CHostBaseInfo : public IHostBaseInfoMonitor {
public:
    // Change mask flags.
    static constexpr uint32_t kHostName = 0x01;
    static constexpr uint32_t kSystemVersion = 0x02;
    static constexpr uint32_t kIP = 0x04;
    static constexpr uint32_t kMAC = 0x08;
    static constexpr uint32_t kUsername = 0x10;
    static constexpr uint32_t kDepartment = 0x20;
    static constexpr uint32_t kAntiVirus = 0x40;
    // Every flag: the first report of a terminal.
    static constexpr uint32_t kFirstReport = 127;

    CHostBaseInfo(const char* dbPath, hostres::Env& env);

    int InitHostResDBTable() override;
    void CheckHostResChanged() override;
    void RegisterNotify(IHostBaseInfoChangedNotify* listener) override;
    void UnregisterNotify(IHostBaseInfoChangedNotify* listener) override;

    // Collector record with the host's overrides; 1, or 0 (record untouched) when
    // the collector gave none.
    int GetHostBaseInfo(_HostBaseInfo& record);
    void AddInfoToDB(const _HostBaseInfo& record);
    void UpdateInfoToDB(const _HostBaseInfo& record);
    // Runs one statement on the thread's kept connection, binding `params` of
    // `record`; 1 when a row changed. Errors go to the debugger output only
    // (and set `failed`).
    int ExecSQL(const char* statement, const _HostBaseInfo* record = nullptr,
                const hostres::FieldList* params = nullptr, bool* failed = nullptr);

    // The display name paired with `id` in the host's device-type and level
    // lists (at most 259 units); nullopt when the list or the id is missing.
    static std::optional<std::u16string> GetDeviceTypeName(int32_t id);
    static std::optional<std::u16string> GetSafeLevelName(int32_t id);
    // The name just before the first token, from the second on, equal to `id`.
    static std::optional<std::u16string> FindListName(const std::u16string& list, int32_t id);

    // For tests: the last known record.
    const _HostBaseInfo& Stored() const { return stored_; }

private:
    void Migrate(HostResDB& db);
    void Notify(uint32_t mask, const _HostBaseInfo* record);
    // Runs `body` (row, audit, report) as one transaction; false when rolled back.
    template <class Body>
    bool Deliver(Body body);
    uint32_t ChangeMask(const _HostBaseInfo& current);

    hostres::Env& env_;
    const hostres::MonitorSpec& spec_;
    std::string dbPath_;
    std::vector<IHostBaseInfoChangedNotify*> listeners_;
    _HostBaseInfo stored_;
    int32_t counter_ = 0;
};
