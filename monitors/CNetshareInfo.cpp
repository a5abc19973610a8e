#include "monitors/CNetshareInfo.h"

namespace {

// Because empty lists are delivered, a due scan that finds no change still runs three transactions
// and hands a registered listener an empty list for actions 0, 1 and 2. The write mode is left at
// its default, Transaction, so a failed statement drops its whole list and the cache is reloaded
// before the next scan.
const hostres::MonitorSpec kSpec{
    .className = "CNetshareInfo",
    .sourceFile = "NetshareInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostNetshare';",
    .createSql = "CREATE TABLE tlkHostNetshare (ID INTEGER PRIMARY KEY, Name TEXT,Path TEXT, Mode TEXT);",
    .selectSql = "SELECT * FROM tlkHostNetshare;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostNetshare_Name ON tlkHostNetshare (Name);",
    .key = {HOSTRES_TEXT(_NetshareInfo, Name, "Name")},
    .compared = {HOSTRES_TEXT(_NetshareInfo, Path, "Path"), HOSTRES_TEXT(_NetshareInfo, Mode, "Mode")},
    .restored = {HOSTRES_TEXT(_NetshareInfo, Name, "Name"), HOSTRES_TEXT(_NetshareInfo, Path, "Path"),
                 HOSTRES_TEXT(_NetshareInfo, Mode, "Mode")},
    .insert = {"INSERT INTO tlkHostNetshare (Name, Path, Mode) VALUES (?, ?, ?);",
               {HOSTRES_TEXT(_NetshareInfo, Name, "Name"), HOSTRES_TEXT(_NetshareInfo, Path, "Path"),
                HOSTRES_TEXT(_NetshareInfo, Mode, "Mode")}},
    // The mode is compared but not stored by an update, so a mode change is
    // found again after a restart.
    .update = {"UPDATE tlkHostNetshare SET Path = ? WHERE Name = ?;",
               {HOSTRES_TEXT(_NetshareInfo, Path, "Path"), HOSTRES_TEXT(_NetshareInfo, Name, "Name")}},
    .remove = {"DELETE FROM tlkHostNetshare WHERE Name = ?;", {HOSTRES_TEXT(_NetshareInfo, Name, "Name")}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Deliver,
};

}  // namespace

// A nonzero result or a null list from the getter ends the scan before the diff, so a failed
// collect does not mark every share deleted. An empty list with result 0 does.
CNetshareInfo::CNetshareInfo(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostNetshareInfo) {}

HOSTRES_MONITOR_FACTORY(CNetshareInfo)
