// What a list's generation call checked, carried to the list calls that follow
// it on the same thread. A caller asks a list's generation right before it
// collects: those calls take the checks as their own, so what they hand out is
// what the told generation stands for (as if collected at that moment), and the
// inputs are not stat'ed a second time. After a short while (kCarriedFor) a
// call checks afresh.
#pragma once

#include <chrono>
#include <cstdint>

#include "collector/cache/Fingerprint.h"

namespace cvncollector::cache {

constexpr std::chrono::milliseconds kCarriedFor{500};

// At the start of a generation call: nothing is carried from an earlier one.
void DropCarriedChecks();
// At the end of a generation call that told `generation`: what `call` checked.
void CarryChecks(const Recorder& call, uint64_t generation);
// At the start of a list call: the carried checks become `call`'s, if still fresh.
void AdoptCarriedChecks(Recorder& call);
// At the start of a call for a part of the list that `generation` stands for:
// the checks of the call that told it become `call`'s however old they are
// (the parts are of the list as it was then); false when the last generation
// told on this thread was another.
bool AdoptChecksOf(uint64_t generation, Recorder& call);

// The clock the freshness is measured by (tests); null: the steady clock.
using CarryClock = std::chrono::steady_clock::time_point (*)();
void SetCarryClockForTest(CarryClock clock);

}  // namespace cvncollector::cache
