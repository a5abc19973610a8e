#pragma once

#include "monitors/SignedItemMonitor.h"

// The scheduled jobs of the machine, offered to the host as they change. Each
// row is written on its own: a failure keeps the rows before it.
class CHostJobs : public hostres::SignedItemMonitor<_JobInfo, IHostJobsMonitor> {
public:
    CHostJobs(const char* dbPath, hostres::Env& env);
};
