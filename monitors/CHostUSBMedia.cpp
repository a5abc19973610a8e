#include "monitors/CHostUSBMedia.h"

namespace {

#define USB_SN HOSTRES_TEXT(_UsbInfo, SN, "SN")
#define USB_NAME HOSTRES_TEXT(_UsbInfo, Name, "Name")
#define USB_TYPE HOSTRES_TEXT(_UsbInfo, Type, "Type")
#define USB_USED_TIMES HOSTRES_INT(_UsbInfo, UsedTimes, "UsedTimes", Int32)
#define USB_FIRST_USED HOSTRES_TEXT(_UsbInfo, FirstUsedTime, "FirstUsedTime")
#define USB_LAST_USED HOSTRES_TEXT(_UsbInfo, LastUsedTime, "LastUsedTime")
#define USB_USED_MODE HOSTRES_TEXT(_UsbInfo, UsedMode, "UsedMode")
#define USB_PID_VID HOSTRES_TEXT(_UsbInfo, PID_VID, "PID_VID")

const hostres::MonitorSpec kSpec{
    .className = "CHostUSBMedia",
    .sourceFile = "HostUSBMedia",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkUSBMedia';",
    .createSql = "CREATE TABLE tlkUSBMedia (ID INTEGER PRIMARY KEY, SN TEXT,        Name TEXT, Type TEXT, UsedTimes "
                 "INTEGER, FirstUsedTime TEXT, LastUsedTime TEXT, UsedMode TEXT, PID_VID TEXT);",
    .selectSql = "SELECT * FROM tlkUSBMedia;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkUSBMedia_SN ON tlkUSBMedia (SN);",
    .key = {USB_SN, USB_PID_VID},
    .compared = {USB_NAME, USB_TYPE, USB_USED_TIMES, USB_FIRST_USED, USB_LAST_USED, USB_USED_MODE},
    .restored = {USB_SN, USB_NAME, USB_TYPE, USB_USED_TIMES, USB_FIRST_USED, USB_LAST_USED, USB_USED_MODE,
                 USB_PID_VID},
    .insert = {"INSERT INTO tlkUSBMedia (SN, Name, Type, UsedTimes, FirstUsedTime, LastUsedTime, UsedMode, PID_VID) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
               {USB_SN, USB_NAME, USB_TYPE, USB_USED_TIMES, USB_FIRST_USED, USB_LAST_USED, USB_USED_MODE,
                USB_PID_VID}},
    // The table is keyed by SN alone: an update or delete touches every medium of that serial number.
    .update = {"UPDATE tlkUSBMedia SET UsedTimes = ?, LastUsedTime = ? WHERE SN = ?;",
               {USB_USED_TIMES, USB_LAST_USED, USB_SN}},
    .remove = {"DELETE FROM tlkUSBMedia WHERE SN = ?;", {USB_SN}},
    .period = 6,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

}  // namespace

CHostUSBMedia::CHostUSBMedia(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostUsbInfo) {}

HOSTRES_MONITOR_FACTORY(CHostUSBMedia)
