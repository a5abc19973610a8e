#include "collector/cache/CarriedChecks.h"

#include <memory>
#include <vector>

namespace cvncollector::cache {

namespace {

struct Carried {
    std::vector<std::shared_ptr<const Fingerprint>> checked;
    std::chrono::steady_clock::time_point at;
};
thread_local Carried carried;
CarryClock testClock = nullptr;

std::chrono::steady_clock::time_point CarryNow() {
    return testClock != nullptr ? testClock() : std::chrono::steady_clock::now();
}

}  // namespace

void DropCarriedChecks() { carried = Carried{}; }

void CarryChecks(const Recorder& call) { carried = Carried{call.Checked(), CarryNow()}; }

void AdoptCarriedChecks(Recorder& call) {
    if (carried.checked.empty()) return;
    if (CarryNow() - carried.at < kCarriedFor) {
        call.Adopt(carried.checked);
    } else {
        DropCarriedChecks();
    }
}

void SetCarryClockForTest(CarryClock clock) { testClock = clock; }

}  // namespace cvncollector::cache
