// What a list's generation call checked, carried to the list calls that follow
// it on the same thread. A caller asks a list's generation right before it
// collects: those calls take the checks as their own, so what they hand out is
// what the told generation stands for (as if collected at that moment), and the
// inputs are not stat'ed a second time. After a short while (kCarriedFor) a
// call checks afresh.
#pragma once

#include <chrono>

#include "collector/cache/Fingerprint.h"

namespace cvncollector::cache {

constexpr std::chrono::milliseconds kCarriedFor{500};

// At the start of a generation call: nothing is carried from an earlier one.
void DropCarriedChecks();
// At the end of a generation call that told a generation: what `call` checked.
void CarryChecks(const Recorder& call);
// At the start of a list call: the carried checks become `call`'s, if still fresh.
void AdoptCarriedChecks(Recorder& call);

// The clock the freshness is measured by (tests); null: the steady clock.
using CarryClock = std::chrono::steady_clock::time_point (*)();
void SetCarryClockForTest(CarryClock clock);

}  // namespace cvncollector::cache
