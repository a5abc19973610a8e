// What the broker took of the spool in a run: the message files waiting in mq/
// and those the forwarder set aside in mq/refused/, counted from the directory,
// and --once's bounded wait for the spool to drain.
#pragma once

#include <signal.h>

#include <cstdint>
#include <set>
#include <string>

namespace cvnclient {

// --once with a broker waits this long after the inventory for the spool to drain, unless --drain says otherwise.
inline constexpr double kDrainSeconds = 30;

struct SpoolState {
    uint64_t waiting = 0;           // message files "NNNNNN_TYPE.xml" in mq/
    std::set<std::string> refused;  // files of mq/refused/ with a "<name>.reason" beside them
};
SpoolState ReadSpoolState(const std::string& home);

// Waits until mq/ holds no message file, `seconds` have passed, or one of
// `stopSignals` is pending; the signal taken, else 0.
int WaitForDrain(const std::string& home, double seconds, const sigset_t& stopSignals);

// A run's delivery, for its summary: the spool before Load and after Unload.
struct Delivery {
    std::string broker;    // its URL
    uint64_t taken = 0;    // message files that left mq/ for the broker
    uint64_t refused = 0;  // set aside as refused in this run
    uint64_t waiting = 0;  // still in mq/
};
Delivery DeliveryOfRun(const std::string& broker, const SpoolState& before, const SpoolState& after,
                       uint64_t storedInRun);

}  // namespace cvnclient
