#include "monitors/CHostNetInterface.h"

namespace {

using R = _NetInterfaceInfo;
constexpr hostres::FieldDesc kName = HOSTRES_TEXT(R, Name, "Name");
constexpr hostres::FieldDesc kMac = HOSTRES_TEXT(R, MAC, "MAC");
constexpr hostres::FieldDesc kAddresses = HOSTRES_TEXT(R, Addresses, "Addresses");
constexpr hostres::FieldDesc kGateway = HOSTRES_TEXT(R, Gateway, "Gateway");
constexpr hostres::FieldDesc kDns = HOSTRES_TEXT(R, DNS, "DNS");
constexpr hostres::FieldDesc kState = HOSTRES_TEXT(R, State, "State");
constexpr hostres::FieldDesc kDriver = HOSTRES_TEXT(R, Driver, "Driver");
constexpr hostres::FieldDesc kType = HOSTRES_TEXT(R, Type, "Type");
constexpr hostres::FieldDesc kSpeed = HOSTRES_INT(R, Speed, "Speed", Int32);
constexpr hostres::FieldDesc kMtu = HOSTRES_INT(R, MTU, "MTU", Int32);

const hostres::MonitorSpec kSpec{
    .className = "CHostNetInterface",
    .sourceFile = "HostNetInterface",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostNetInterface';",
    .createSql =
        "CREATE TABLE tlkHostNetInterface (ID INTEGER PRIMARY KEY, Name TEXT, MAC TEXT, Addresses TEXT, "
        "Gateway TEXT, DNS TEXT, State TEXT, Speed INTEGER, MTU INTEGER, Driver TEXT, Type TEXT);",
    .selectSql = "SELECT * FROM tlkHostNetInterface;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostNetInterface_Name ON tlkHostNetInterface (Name);",
    .key = {kName},
    .compared = {kMac, kAddresses, kGateway, kDns, kState, kSpeed, kMtu, kDriver, kType},
    .restored = {kName, kMac, kAddresses, kGateway, kDns, kState, kSpeed, kMtu, kDriver, kType},
    .insert = {"INSERT INTO tlkHostNetInterface (Name, MAC, Addresses, Gateway, DNS, State, Speed, MTU, Driver, Type) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {kName, kMac, kAddresses, kGateway, kDns, kState, kSpeed, kMtu, kDriver, kType}},
    .update = {"UPDATE tlkHostNetInterface SET MAC = ?, Addresses = ?, Gateway = ?, DNS = ?, State = ?, Speed = ?, "
               "MTU = ?, Driver = ?, Type = ? WHERE Name = ?;",
               {kMac, kAddresses, kGateway, kDns, kState, kSpeed, kMtu, kDriver, kType, kName}},
    .remove = {"DELETE FROM tlkHostNetInterface WHERE Name = ?;", {kName}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

CHostNetInterface::CHostNetInterface(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostNetInterfaceInfo) {}

HOSTRES_MONITOR_FACTORY(CHostNetInterface)
