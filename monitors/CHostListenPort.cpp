#include "monitors/CHostListenPort.h"

namespace {

using R = _ListenPortInfo;
constexpr hostres::FieldDesc kProtocol = HOSTRES_TEXT(R, Protocol, "Protocol");
constexpr hostres::FieldDesc kAddress = HOSTRES_TEXT(R, Address, "Address");
constexpr hostres::FieldDesc kPort = HOSTRES_INT(R, Port, "Port", Int32);
constexpr hostres::FieldDesc kPid = HOSTRES_INT(R, Pid, "Pid", Int32);
constexpr hostres::FieldDesc kProcessName = HOSTRES_TEXT(R, ProcessName, "ProcessName");
constexpr hostres::FieldDesc kExePath = HOSTRES_TEXT(R, ExePath, "ExePath");

const hostres::MonitorSpec kSpec{
    .className = "CHostListenPort",
    .sourceFile = "HostListenPort",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostListenPort';",
    .createSql =
        "CREATE TABLE tlkHostListenPort (ID INTEGER PRIMARY KEY, Protocol TEXT, Address TEXT, Port INTEGER, "
        "Pid INTEGER, ProcessName TEXT, ExePath TEXT);",
    .selectSql = "SELECT * FROM tlkHostListenPort;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostListenPort_Port ON tlkHostListenPort (Port);",
    .key = {kProtocol, kAddress, kPort},
    .compared = {kProcessName, kExePath},
    .restored = {kProtocol, kAddress, kPort, kPid, kProcessName, kExePath},
    .insert = {"INSERT INTO tlkHostListenPort (Protocol, Address, Port, Pid, ProcessName, ExePath) "
               "VALUES (?, ?, ?, ?, ?, ?);",
               {kProtocol, kAddress, kPort, kPid, kProcessName, kExePath}},
    .update = {"UPDATE tlkHostListenPort SET Pid = ?, ProcessName = ?, ExePath = ? "
               "WHERE Protocol = ? AND Address = ? AND Port = ?;",
               {kPid, kProcessName, kExePath, kProtocol, kAddress, kPort}},
    .remove = {"DELETE FROM tlkHostListenPort WHERE Protocol = ? AND Address = ? AND Port = ?;",
               {kProtocol, kAddress, kPort}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

CHostListenPort::CHostListenPort(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostListenPortInfo) {}

HOSTRES_MONITOR_FACTORY(CHostListenPort)
