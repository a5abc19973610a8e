// Services: the systemd service units of the machine, read from their unit
// files (the service manager's bus is not needed, nor running). Status is
// "running" when the unit's control group holds processes; the start type is
// automatic when the unit is enabled, disabled when it is masked, on demand
// otherwise.
#pragma once

#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::services {

// The codes of the service manager's records that the reports turn into words.
constexpr uint32_t kStopped = 1;
constexpr uint32_t kRunning = 4;
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;
constexpr uint32_t kOwnProcess = 16;

// False when the machine has no systemd unit directory at all.
bool CollectServicesFrom(const cfgio::Fs& fs, std::vector<_ServiceInfo>& out);

}  // namespace cvncollector::services
