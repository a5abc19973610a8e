#include "monitors/CHostVirtualization.h"

namespace {

using R = _VirtualizationInfo;
constexpr hostres::FieldDesc kVirtualization = HOSTRES_TEXT(R, Virtualization, "Virtualization");
constexpr hostres::FieldDesc kType = HOSTRES_TEXT(R, Type, "Type");
constexpr hostres::FieldDesc kContainer = HOSTRES_TEXT(R, Container, "Container");
constexpr hostres::FieldDesc kHypervisor = HOSTRES_TEXT(R, Hypervisor, "Hypervisor");

const hostres::MonitorSpec kSpec{
    .className = "CHostVirtualization",
    .sourceFile = "HostVirtualization",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostVirtualization';",
    .createSql =
        "CREATE TABLE tlkHostVirtualization (ID INTEGER PRIMARY KEY, Virtualization TEXT, Type TEXT, "
        "Container TEXT, Hypervisor TEXT);",
    .selectSql = "SELECT * FROM tlkHostVirtualization;",
    // One row, never keyed: every record has the same (empty) key.
    .key = {},
    .compared = {kVirtualization, kType, kContainer, kHypervisor},
    .restored = {kVirtualization, kType, kContainer, kHypervisor},
    .insert = {"INSERT INTO tlkHostVirtualization (Virtualization, Type, Container, Hypervisor) VALUES (?, ?, ?, ?);",
               {kVirtualization, kType, kContainer, kHypervisor}},
    .update = {"UPDATE tlkHostVirtualization SET Virtualization = ?, Type = ?, Container = ?, Hypervisor = ?;",
               {kVirtualization, kType, kContainer, kHypervisor}},
    .remove = {},
    // The answer changes only with a move to other hardware or a new image.
    .period = 60,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

CHostVirtualization::CHostVirtualization(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostVirtualizationInfo) {}

HOSTRES_MONITOR_FACTORY(CHostVirtualization)
