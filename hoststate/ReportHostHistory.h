// The history step of the scan thread: the disk serial, OS product name and
// install time handed once to the sink's history report.
#pragma once

#include "platform/Env.h"
#include "report/CHostResReport.h"

namespace hostres {

void ReportHostHistory(Env& env, CHostResReport& report);

}  // namespace hostres
