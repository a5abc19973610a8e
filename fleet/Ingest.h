// `cvnhost-fleet ingest`: every report of a receiver's SQLite file applied to the
// fleet store in rowid order, in batches of one transaction each that also
// record how far they got, so an interrupted ingest goes on where it stopped.
#pragma once

#include <cstdint>
#include <string>

#include "fleet/FleetStore.h"

namespace cvnfleet {

struct IngestCounts {
    int64_t applied = 0, repeated = 0, ignored = 0, anomalies = 0;
};

// false with `error` set when the receiver's file cannot be read or the store fails.
bool IngestReceived(FleetStore& store, const std::string& receivedPath, IngestCounts& counts, std::string& error,
                    int64_t batch = 500);

}  // namespace cvnfleet
