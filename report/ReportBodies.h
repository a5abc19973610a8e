// The body of each report kind: it opens the kind's container and writes the
// items of the records it is given; the envelope's closing literal closes the
// container. Single-record kinds receive a list of one.
#pragma once


#include "report/ChangeListeners.h"
#include "report/ReportWriter.h"

namespace hostres {

void WriteBody(ReportWriter& w, const RecordList<_HostSoftware>& records);
void WriteBody(ReportWriter& w, const RecordList<_DeviceInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_HostSystemPatch>& records);
void WriteBody(ReportWriter& w, const RecordList<_HostAccountInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_HostGroupInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_NetshareInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_ServiceInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_JobInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_DriverInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<SPIInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_AutoStartInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_ProcessInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_ArpInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_SafeConfigInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_SafeStrategyInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_UsbInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_IEPluginInfo>& records);
void WriteBody(ReportWriter& w, const RecordList<_SysResource>& records);
void WriteBody(ReportWriter& w, const RecordList<_PatchInstLeak>& records);
void WriteBody(ReportWriter& w, const RecordList<_HostHardware>& records);
void WriteBody(ReportWriter& w, const RecordList<_LoginInfo>& records);
// Base information: one record (null writes the container alone).
void WriteBody(ReportWriter& w, const _HostBaseInfo* record);
void WriteHistoryBody(ReportWriter& w, const char16_t* hdSerial, const char16_t* osVersion,
                      const char16_t* osInstallTime);
void WriteUserAssetsBody(ReportWriter& w, const char16_t* mac, const char16_t* userIdentity);

}  // namespace hostres
