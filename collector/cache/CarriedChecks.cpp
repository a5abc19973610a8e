#include "collector/cache/CarriedChecks.h"

#include <memory>
#include <vector>

namespace cvncollector::cache {

namespace {

struct Carried {
    std::vector<std::shared_ptr<const Fingerprint>> checked;
    std::chrono::steady_clock::time_point at;
    uint64_t generation = 0;
};
thread_local Carried carried;
CarryClock testClock = nullptr;

std::chrono::steady_clock::time_point CarryNow() {
    return testClock != nullptr ? testClock() : std::chrono::steady_clock::now();
}

// The checks of the last generation told, kept for the parts of its list
// after they are no longer fresh for whole lists.
thread_local Carried toldLast;

}  // namespace

void DropCarriedChecks() {
    carried = Carried{};
    toldLast = Carried{};
}

void CarryChecks(const Recorder& call, uint64_t generation) {
    carried = Carried{call.Checked(), CarryNow(), generation};
    toldLast = carried;
}

void AdoptCarriedChecks(Recorder& call) {
    if (carried.checked.empty()) return;
    if (CarryNow() - carried.at < kCarriedFor) {
        call.Adopt(carried.checked);
    } else {
        carried = Carried{};
    }
}

bool AdoptChecksOf(uint64_t generation, Recorder& call) {
    if (generation == 0 || toldLast.generation != generation) return false;
    call.Adopt(toldLast.checked);
    return true;
}

void SetCarryClockForTest(CarryClock clock) { testClock = clock; }

}  // namespace cvncollector::cache
