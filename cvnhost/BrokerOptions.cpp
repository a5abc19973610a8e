#include "cvnhost/BrokerOptions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/Text.h"

namespace cvnclient {

namespace {

mqtt::BrokerValues& CommandLine() {
    static mqtt::BrokerValues* values = new mqtt::BrokerValues;
    return *values;
}

const char* KeyOf(const std::string& name) {
    for (const mqtt::BrokerKey& k : mqtt::kBrokerKeys) {
        if (k.option != nullptr && name == k.option) return k.key;
    }
    return nullptr;
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return JoinPath(cwd, path);
}

}  // namespace

bool IsBrokerOption(const std::string& name) { return KeyOf(name) != nullptr; }

bool ParseBrokerOption(const std::string& name, const std::string& value, std::string& error) {
    const char* key = KeyOf(name);
    if (key == nullptr) {
        error = "unknown option '" + name + "'";
        return false;
    }
    if (value.empty()) {
        error = name + ": empty value";
        return false;
    }
    if (!IsValidUtf8(value)) {
        error = name + ": not UTF-8: '" + value + "'";
        return false;
    }
    std::string v = value;
    if (name == "--broker") {
        mqtt::BrokerSettings probe;
        if (v != "none") {
            if (std::string problem = mqtt::ParseBrokerUrl(v, probe); !problem.empty()) {
                error = name + ": " + problem;
                return false;
            }
        }
    } else if (name != "--broker-user") {
        v = Absolute(v);  // files are read later, by another thread
    }
    CommandLine()[key] = mqtt::SourcedValue{std::move(v), name};
    return true;
}

void ClearBrokerOptions() { CommandLine().clear(); }

std::string MergeBrokerSettings(const std::string& home, const std::string& systemConfigDirectory,
                                mqtt::BrokerSettings& settings, std::vector<std::string>& warnings) {
    mqtt::BrokerValues values;
    if (!systemConfigDirectory.empty()) {
        if (std::string error = mqtt::ReadBrokerConfigFile(JoinPath(systemConfigDirectory, "broker.conf"), values);
            !error.empty())
            return error;
    }
    if (std::string error = mqtt::ReadBrokerConfigFile(JoinPath(home, "broker.conf"), values); !error.empty())
        return error;
    for (const auto& [key, value] : CommandLine()) values[key] = value;
    return mqtt::ResolveBrokerSettings(values, settings, warnings);
}

std::string ApplyBrokerSettings(const std::string& home, const std::string& systemConfigDirectory,
                                mqtt::BrokerSettings& applied) {
    mqtt::BrokerSettings settings;
    std::vector<std::string> warnings;
    if (std::string error = MergeBrokerSettings(home, systemConfigDirectory, settings, warnings); !error.empty())
        return error;
    // Such a broker acknowledges what its access rules drop: the spool never learns of the loss.
    if (settings.Configured() && settings.protocol == mqtt::ProtocolChoice::kV311)
        warnings.push_back(
            "protocol 3.1.1: an MQTT 3.1.1 broker cannot refuse a message (one its access rules "
            "drop is acknowledged and lost); protocol 5 or auto is advised");
    for (const std::string& warning : warnings) std::fprintf(stderr, "cvnhost: %s\n", warning.c_str());
    SetBrokerSettings(settings);
    applied = settings;
    return {};
}

}  // namespace cvnclient
