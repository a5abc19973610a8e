#include "monitors/CHostProcessor.h"

namespace {

using R = _ProcessorInfo;
constexpr hostres::FieldDesc kSocketId = HOSTRES_INT(R, SocketId, "SocketId", Int32);
constexpr hostres::FieldDesc kName = HOSTRES_TEXT(R, Name, "Name");
constexpr hostres::FieldDesc kVendor = HOSTRES_TEXT(R, Vendor, "Vendor");
constexpr hostres::FieldDesc kArchitecture = HOSTRES_TEXT(R, Architecture, "Architecture");
constexpr hostres::FieldDesc kCores = HOSTRES_INT(R, Cores, "Cores", Int32);
constexpr hostres::FieldDesc kThreads = HOSTRES_INT(R, Threads, "Threads", Int32);
constexpr hostres::FieldDesc kFamily = HOSTRES_TEXT(R, Family, "Family");
constexpr hostres::FieldDesc kModel = HOSTRES_TEXT(R, Model, "Model");
constexpr hostres::FieldDesc kStepping = HOSTRES_TEXT(R, Stepping, "Stepping");
constexpr hostres::FieldDesc kSpeed = HOSTRES_INT(R, SpeedMHz, "SpeedMHz", Int32);
constexpr hostres::FieldDesc kSpeedSource = HOSTRES_TEXT(R, SpeedSource, "SpeedSource");

// The fields compared as they are; the speed is compared by Differs.
constexpr hostres::FieldDesc kPlainCompared[] = {kName,   kVendor, kArchitecture, kCores,      kThreads,
                                                 kFamily, kModel,  kStepping,     kSpeedSource};

const hostres::MonitorSpec kSpec{
    .className = "CHostProcessor",
    .sourceFile = "HostProcessor",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' and name = 'tlkHostProcessor';",
    .createSql =
        "CREATE TABLE tlkHostProcessor (ID INTEGER PRIMARY KEY, SocketId INTEGER, Name TEXT, Vendor TEXT, "
        "Architecture TEXT, Cores INTEGER, Threads INTEGER, Family TEXT, Model TEXT, Stepping TEXT, "
        "SpeedMHz INTEGER, SpeedSource TEXT);",
    .selectSql = "SELECT * FROM tlkHostProcessor;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkHostProcessor_SocketId ON tlkHostProcessor (SocketId);",
    .key = {kSocketId},
    // The speed is among the compared fields for the copy; Differs leaves a current one out.
    .compared = {kName, kVendor, kArchitecture, kCores, kThreads, kFamily, kModel, kStepping, kSpeed, kSpeedSource},
    .restored = {kSocketId, kName, kVendor, kArchitecture, kCores, kThreads, kFamily, kModel, kStepping, kSpeed,
                 kSpeedSource},
    .insert = {"INSERT INTO tlkHostProcessor (SocketId, Name, Vendor, Architecture, Cores, Threads, Family, Model, "
               "Stepping, SpeedMHz, SpeedSource) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {kSocketId, kName, kVendor, kArchitecture, kCores, kThreads, kFamily, kModel, kStepping, kSpeed,
                kSpeedSource}},
    .update = {"UPDATE tlkHostProcessor SET Name = ?, Vendor = ?, Architecture = ?, Cores = ?, Threads = ?, "
               "Family = ?, Model = ?, Stepping = ?, SpeedMHz = ?, SpeedSource = ? WHERE SocketId = ?;",
               {kName, kVendor, kArchitecture, kCores, kThreads, kFamily, kModel, kStepping, kSpeed, kSpeedSource,
                kSocketId}},
    .remove = {"DELETE FROM tlkHostProcessor WHERE SocketId = ?;", {kSocketId}},
    // Processors change with a move to other hardware or a hot-plugged virtual CPU.
    .period = 30,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
};

bool IsCurrentSpeed(const _ProcessorInfo& r) { return hostres::FieldText(r.SpeedSource) == "current"; }

}  // namespace

CHostProcessor::CHostProcessor(const char* dbPath, hostres::Env& env)
    : ListMonitor(dbPath, env, kSpec, &CvnGetHostProcessorInfo) {}

bool CHostProcessor::Differs(const _ProcessorInfo& cached, const _ProcessorInfo& current) const {
    for (const hostres::FieldDesc& f : kPlainCompared)
        if (!hostres::FieldsEqual(&cached, &current, f)) return true;
    // Same source on both sides here: a current frequency is no change.
    return !IsCurrentSpeed(current) && cached.SpeedMHz != current.SpeedMHz;
}

HOSTRES_MONITOR_FACTORY(CHostProcessor)
