#include "receiver/Topic.h"

#include <mqtt_protocol.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mqtt/Protocol.h"

namespace cvnreceive {

static_assert(std::string_view(kSubscription).substr(0, 4) == "cvn/" &&
              cvnclient::mqtt::kTopicRoot == std::string_view(kSubscription).substr(0, 3));

std::optional<MessageKey> ParseMessageKey(const std::string& topic, const mosquitto_property* props,
                                          std::string& problem) {
    std::optional<std::string> seqProperty;
    std::optional<std::string> instanceProperty;
    bool repeated = false;  // a property given twice: which one counts is the publisher's choice
    for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
        char* name = nullptr;
        char* value = nullptr;
        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
        if (name != nullptr && value != nullptr) {
            std::optional<std::string>* slot = nullptr;
            if (cvnclient::mqtt::kSequenceProperty == name) slot = &seqProperty;
            if (cvnclient::mqtt::kInstanceProperty == name) slot = &instanceProperty;
            if (slot != nullptr) {
                repeated = repeated || slot->has_value();
                *slot = value;
            }
        }
        std::free(name);
        std::free(value);
    }
    const auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const auto key =
        repeated ? std::nullopt : cvnclient::mqtt::ParseMessage(topic, view(seqProperty), view(instanceProperty));
    if (!key) {
        problem = "not cvn/<terminal>/<type> with a \"seq\" property nor cvn/<terminal>/<type>/<seq>[/<instance>]";
        if (seqProperty) problem += " (seq property \"" + *seqProperty + "\")";
        if (instanceProperty) problem += " (instance property \"" + *instanceProperty + "\")";
        if (repeated) problem += " (a property given twice)";
        return std::nullopt;
    }
    if (key->seq > static_cast<uint64_t>(INT64_MAX)) {
        problem = "sequence " + std::to_string(key->seq) + " is past the database's integers";
        return std::nullopt;
    }
    return MessageKey{key->terminal, key->instance, key->type, static_cast<int64_t>(key->seq)};
}

}  // namespace cvnreceive
