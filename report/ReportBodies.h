// The body of each report kind: it opens the kind's container and writes the
// items of the records it is given; the envelope's closing literal closes the
// container. Single-record kinds receive a list of one.
#pragma once

#include "report/ChangeListeners.h"
#include "report/ReportWriter.h"

namespace hostres {

// Each report type of contract/ResourceTypes.def.
#define HOSTRES_LIST_TYPE(Slot, index, Record, ...) void WriteBody(ReportWriter& w, const RecordList<Record>& records);
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_REPORT_TYPE(Record, Listener, report) HOSTRES_LIST_TYPE(, , Record)
#include "contract/ResourceTypes.def"
// Base information: one record (null writes the container alone).
void WriteBody(ReportWriter& w, const _HostBaseInfo* record);
void WriteHistoryBody(ReportWriter& w, const char16_t* hdSerial, const char16_t* osVersion,
                      const char16_t* osInstallTime);
void WriteUserAssetsBody(ReportWriter& w, const char16_t* mac, const char16_t* userIdentity);

}  // namespace hostres
