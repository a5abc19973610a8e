#pragma once

#include "monitors/MonitorFramework.h"

// The processors, one record per package (socket), by socket number. A speed
// that is a current frequency ("cpu MHz") moves on every pass and is no
// change; a maximum or nominal speed is compared like the other fields.
class CHostProcessor : public hostres::ListMonitor<_ProcessorInfo, IHostProcessorMonitor> {
public:
    CHostProcessor(const char* dbPath, hostres::Env& env);

protected:
    bool Differs(const _ProcessorInfo& cached, const _ProcessorInfo& current) const override;
};
