#include "monitors/CHostARPTable.h"

namespace {

constexpr hostres::FieldDesc kIp = HOSTRES_TEXT(_ArpInfo, IP, "IP");
constexpr hostres::FieldDesc kMac = HOSTRES_TEXT(_ArpInfo, MAC, "MAC");
constexpr hostres::FieldDesc kState = HOSTRES_TEXT(_ArpInfo, State, "State");

const hostres::MonitorSpec kSpec{
    .className = "CHostARPTable",
    .sourceFile = "HostArpInfo",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostArp';",
    .createSql = "CREATE TABLE tlkHostArp (ID INTEGER PRIMARY KEY, IP TEXT,        MAC TEXT, State TEXT);",
    .selectSql = "SELECT * FROM tlkHostArp;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostArp_MAC ON tlkHostArp (MAC);",
    .key = {kMac},
    .compared = {kIp},
    .restored = {kIp, kMac},
    .insert = {"INSERT INTO tlkHostArp (IP, MAC, State) VALUES (?, ?, ?);", {kIp, kMac, kState}},
    .update = {"UPDATE tlkHostArp SET IP = ? WHERE MAC = ?;", {kIp, kMac}},
    .remove = {},
    .period = 12,
    .findsDeletions = false,
    .emptyLists = hostres::EmptyLists::Deliver,
};

}  // namespace

CHostARPTable::CHostARPTable(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostArpInfo) {}

HOSTRES_MONITOR_FACTORY(CHostARPTable)
