#include "monitors/CHostUSBMedia.h"

namespace {

constexpr hostres::FieldDesc kUsbSn = HOSTRES_TEXT(_UsbInfo, SN, "SN");
constexpr hostres::FieldDesc kUsbName = HOSTRES_TEXT(_UsbInfo, Name, "Name");
constexpr hostres::FieldDesc kUsbType = HOSTRES_TEXT(_UsbInfo, Type, "Type");
constexpr hostres::FieldDesc kUsbUsedTimes = HOSTRES_INT(_UsbInfo, UsedTimes, "UsedTimes", Int32);
constexpr hostres::FieldDesc kUsbFirstUsed = HOSTRES_TEXT(_UsbInfo, FirstUsedTime, "FirstUsedTime");
constexpr hostres::FieldDesc kUsbLastUsed = HOSTRES_TEXT(_UsbInfo, LastUsedTime, "LastUsedTime");
constexpr hostres::FieldDesc kUsbUsedMode = HOSTRES_TEXT(_UsbInfo, UsedMode, "UsedMode");
constexpr hostres::FieldDesc kUsbPidVid = HOSTRES_TEXT(_UsbInfo, PID_VID, "PID_VID");

const hostres::MonitorSpec kSpec{
    .className = "CHostUSBMedia",
    .sourceFile = "HostUSBMedia",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkUSBMedia';",
    .createSql =
        "CREATE TABLE tlkUSBMedia (ID INTEGER PRIMARY KEY, SN TEXT,        Name TEXT, Type TEXT, UsedTimes "
        "INTEGER, FirstUsedTime TEXT, LastUsedTime TEXT, UsedMode TEXT, PID_VID TEXT);",
    .selectSql = "SELECT * FROM tlkUSBMedia;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkUSBMedia_SN ON tlkUSBMedia (SN);",
    .key = {kUsbSn, kUsbPidVid},
    .compared = {kUsbName, kUsbType, kUsbUsedTimes, kUsbFirstUsed, kUsbLastUsed, kUsbUsedMode},
    .restored = {kUsbSn, kUsbName, kUsbType, kUsbUsedTimes, kUsbFirstUsed, kUsbLastUsed, kUsbUsedMode, kUsbPidVid},
    .insert = {"INSERT INTO tlkUSBMedia (SN, Name, Type, UsedTimes, FirstUsedTime, LastUsedTime, UsedMode, PID_VID) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
               {kUsbSn, kUsbName, kUsbType, kUsbUsedTimes, kUsbFirstUsed, kUsbLastUsed, kUsbUsedMode, kUsbPidVid}},
    // The table is keyed by SN alone: an update or delete touches every medium of that serial number.
    .update = {"UPDATE tlkUSBMedia SET UsedTimes = ?, LastUsedTime = ? WHERE SN = ?;",
               {kUsbUsedTimes, kUsbLastUsed, kUsbSn}},
    .remove = {"DELETE FROM tlkUSBMedia WHERE SN = ?;", {kUsbSn}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

// The base keeps kSpec by reference, so it must outlive the monitor; its static storage provides
// that.
CHostUSBMedia::CHostUSBMedia(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostUsbInfo) {}

HOSTRES_MONITOR_FACTORY(CHostUSBMedia)
