// The body of each report kind: it opens the kind's container and writes the
// items of the records it is given; the envelope's closing literal closes the
// container. Single-record kinds receive a span of one.
#pragma once

#include <span>

#include "report/ChangeListeners.h"
#include "report/ReportWriter.h"

namespace hostres {

void WriteBody(ReportWriter& w, std::span<const _HostSoftware> records);
void WriteBody(ReportWriter& w, std::span<const _DeviceInfo> records);
void WriteBody(ReportWriter& w, std::span<const _HostSystemPatch> records);
void WriteBody(ReportWriter& w, std::span<const _HostAccountInfo> records);
void WriteBody(ReportWriter& w, std::span<const _HostGroupInfo> records);
void WriteBody(ReportWriter& w, std::span<const _NetshareInfo> records);
void WriteBody(ReportWriter& w, std::span<const _ServiceInfo> records);
void WriteBody(ReportWriter& w, std::span<const _JobInfo> records);
void WriteBody(ReportWriter& w, std::span<const _DriverInfo> records);
void WriteBody(ReportWriter& w, std::span<const SPIInfo> records);
void WriteBody(ReportWriter& w, std::span<const _AutoStartInfo> records);
void WriteBody(ReportWriter& w, std::span<const _ProcessInfo> records);
void WriteBody(ReportWriter& w, std::span<const _ArpInfo> records);
void WriteBody(ReportWriter& w, std::span<const _SafeConfigInfo> records);
void WriteBody(ReportWriter& w, std::span<const _SafeStrategyInfo> records);
void WriteBody(ReportWriter& w, std::span<const _UsbInfo> records);
void WriteBody(ReportWriter& w, std::span<const _IEPluginInfo> records);
void WriteBody(ReportWriter& w, std::span<const _SysResource> records);
void WriteBody(ReportWriter& w, std::span<const _PatchInstLeak> records);
void WriteBody(ReportWriter& w, std::span<const _HostHardware> records);
void WriteBody(ReportWriter& w, std::span<const _LoginInfo> records);
// Base information: one record (null writes the container alone).
void WriteBody(ReportWriter& w, const _HostBaseInfo* record);
void WriteHistoryBody(ReportWriter& w, const char16_t* hdSerial, const char16_t* osVersion,
                      const char16_t* osInstallTime);
void WriteUserAssetsBody(ReportWriter& w, const char16_t* mac, const char16_t* userIdentity);

}  // namespace hostres
