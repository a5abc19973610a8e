// The scan shared by the monitors of items that make the machine run code
// (autorun entries, drivers, network service providers, jobs, browser plug-ins,
// logon items, services): the list skeleton plus a baseline flag and the
// hand-off of every change to the host's configuration function, which may take
// additions over. A member states its record, statements and item layout; the
// behaviour lives here once.
#pragma once

#include <optional>
#include <vector>

#include "monitors/MonitorFramework.h"
#include "platform/HostLink.h"

namespace hostres {

// Operation codes of the configuration hand-off (not the action codes).
enum ConfigOperation : int32_t { kConfigAdded = 0, kConfigChanged = 1, kConfigRemoved = 2 };

// Which record fields fill the text fields of a configuration item, and its
// kind. Each goes to the item field of the same meaning (ConfigChangeItem:
// display name at 4, path at 524, company at 784, service name at 1304).
struct ConfigItemSpec {
    int32_t itemKind;
    std::optional<FieldDesc> displayName = std::nullopt;
    std::optional<FieldDesc> path = std::nullopt;
    std::optional<FieldDesc> company = std::nullopt;
    std::optional<FieldDesc> serviceName = std::nullopt;  // services alone
};

// A zero-filled item of `spec.itemKind` with the named record fields copied in;
// each text is read within its record field and cut to fit its item field, so
// the item's texts are always terminated.
ConfigChangeItem MakeConfigItem(const void* record, const ConfigItemSpec& spec);

template <class Record, class Interface>
class SignedItemMonitor : public ListMonitor<Record, Interface> {
    using Base = ListMonitor<Record, Interface>;

public:
    using Lists = typename Base::Lists;

    SignedItemMonitor(const char* dbPath, Env& env, const MonitorSpec& spec, const ConfigItemSpec& item,
                      int32_t (*getter)(ResourceList**))
        : Base(dbPath, env, spec, getter), item_(item) {}

    // 0 until the first inventory has been taken on a freshly created table.
    int32_t BaselineFlag() const { return baseline_; }

protected:
    // A table created now means the first inventory is still to be taken.
    void TableChecked(bool present) override { baseline_ = present ? 1 : 0; }

    // Added, deleted, updated: each non-empty list goes to the host first. The
    // first inventory is not offered (it is no change); later additions that
    // the host takes over (answer 1) are neither reported nor stored, though
    // they stay cached. The host's answer to removals and changes is not used.
    void Deliver(Lists& lists) override {
        if (!lists.added.empty()) {
            const bool takenOver = baseline_ != 0 && HandOff(kConfigAdded, lists.added) == 1;
            if (!takenOver) this->DeliverList(0, lists.added, "AddInfoToDB", [&] { this->AddInfoToDB(lists.added); });
        }
        if (!lists.deleted.empty()) {
            HandOff(kConfigRemoved, lists.deleted);
            this->DeliverList(1, lists.deleted, "DelInfoFromDB", [&] { this->DelInfoFromDB(lists.deleted); });
        }
        if (!lists.updated.empty()) {
            HandOff(kConfigChanged, lists.updated);
            this->DeliverList(2, lists.updated, "UpdateInfoToDB", [&] { this->UpdateInfoToDB(lists.updated); });
        }
        baseline_ = 1;
    }

private:
    int32_t HandOff(int32_t operation, const RecordList<Record>& list) const {
        std::vector<ConfigChangeItem> items;
        items.reserve(list.size());
        for (const Record& r : list) items.push_back(MakeConfigItem(&r, item_));
        return HostLink::ConfigChanged(operation, item_.itemKind, items);
    }

    const ConfigItemSpec& item_;
    int32_t baseline_ = 0;
};

}  // namespace hostres
