// cvnhost's broker options: --broker URL and its TLS and login settings, merged
// with broker.conf of the home and of the system configuration directory, and
// handed to the queue library (SetBrokerSettings) before Load.
#pragma once

#include <string>
#include <vector>

#include "mqtt/BrokerConfig.h"

namespace cvnclient {

// True for the names of the broker options ("--broker", "--broker-ca", ...).
bool IsBrokerOption(const std::string& name);

// Takes one broker option with its value (a later one replaces an earlier one).
// False with `error` set when `name` is not a broker option or its value is wrong.
bool ParseBrokerOption(const std::string& name, const std::string& value, std::string& error);
// Forgets the options taken so far.
void ClearBrokerOptions();

// The settings to forward with: broker.conf in `systemConfigDirectory` (skipped when
// empty), then broker.conf in `home`, then the command line, each key of a later
// source replacing the same key of an earlier one. An empty string on success, else
// the error (naming the file and line, or the option). `warnings` gets what is
// allowed but unwise.
std::string MergeBrokerSettings(const std::string& home, const std::string& systemConfigDirectory,
                                mqtt::BrokerSettings& settings, std::vector<std::string>& warnings);

// MergeBrokerSettings, then SetBrokerSettings; the warnings go to standard error,
// with one about MQTT 3.1.1 when it is chosen. An empty string on success, with
// the settings in `applied`, else the error (cvnhost then stops before Load).
std::string ApplyBrokerSettings(const std::string& home, const std::string& systemConfigDirectory,
                                mqtt::BrokerSettings& applied);

}  // namespace cvnclient
