#include "monitors/CHostResUsage.h"

namespace {

const hostres::MonitorSpec kSpec{
    .className = "CHostResUsage",
    .sourceFile = "HostResUsage",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostResource';",
    .createSql =
        "CREATE TABLE tlkHostResource (ID INTEGER PRIMARY KEY, cpuUsage TEXT, memTotal TEXT, memFree TEXT, "
        "diskTotal TEXT, diskFree TEXT, sysDiskTotal TEXT, sysDiskFree TEXT, networkUsage TEXT, bandwidth "
        "TEXT, logicdisknum TEXT, logicDiskTotal TEXT);",
    .selectSql = "SELECT * FROM tlkHostResource;",
    .key = {},  // one row
    .compared = {},
    .restored = {HOSTRES_TEXT(_SysResource, diskFree, "diskFree"), HOSTRES_TEXT(_SysResource, memFree, "memFree"),
                 HOSTRES_TEXT(_SysResource, sysDiskFree, "sysDiskFree"),
                 HOSTRES_TEXT(_SysResource, logicdisknum, "logicdisknum")},
    .insert = {},
    .update = {},
    .remove = {},
    .period = 0,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

}  // namespace

CHostResUsage::CHostResUsage(const char* dbPath, hostres::Env& env) : ListMonitor(dbPath, env, kSpec, nullptr) {}

HOSTRES_MONITOR_FACTORY(CHostResUsage)
