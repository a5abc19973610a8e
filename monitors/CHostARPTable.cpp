#include "monitors/CHostARPTable.h"

namespace {

const hostres::MonitorSpec kSpec{
    .className = "CHostARPTable",
    .sourceFile = "HostArpInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostArp';",
    .createSql = "CREATE TABLE tlkHostArp (ID INTEGER PRIMARY KEY, IP TEXT,        MAC TEXT, State TEXT);",
    .selectSql = "SELECT * FROM tlkHostArp;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostArp_MAC ON tlkHostArp (MAC);",
    .key = {HOSTRES_TEXT(_ArpInfo, MAC, "MAC")},
    .compared = {HOSTRES_TEXT(_ArpInfo, IP, "IP")},
    .restored = {HOSTRES_TEXT(_ArpInfo, IP, "IP"), HOSTRES_TEXT(_ArpInfo, MAC, "MAC")},
    .insert = {"INSERT INTO tlkHostArp (IP, MAC, State) VALUES (?, ?, ?);",
               {HOSTRES_TEXT(_ArpInfo, IP, "IP"), HOSTRES_TEXT(_ArpInfo, MAC, "MAC"),
                HOSTRES_TEXT(_ArpInfo, State, "State")}},
    .update = {"UPDATE tlkHostArp SET IP = ? WHERE MAC = ?;",
               {HOSTRES_TEXT(_ArpInfo, IP, "IP"), HOSTRES_TEXT(_ArpInfo, MAC, "MAC")}},
    .remove = {},
    .period = 12,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Deliver,
};

}  // namespace

CHostARPTable::CHostARPTable(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostArpInfo) {}

HOSTRES_MONITOR_FACTORY(CHostARPTable)
