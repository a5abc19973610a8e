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
    for (const mosquitto_property* p = props; p != nullptr && !seqProperty; p = mosquitto_property_next(p)) {
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
        char* name = nullptr;
        char* value = nullptr;
        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
        if (name != nullptr && value != nullptr && cvnclient::mqtt::kSequenceProperty == name) seqProperty = value;
        std::free(name);
        std::free(value);
    }
    const auto key = cvnclient::mqtt::ParseMessage(
        topic, seqProperty ? std::optional<std::string_view>(*seqProperty) : std::nullopt);
    if (!key) {
        problem = "not cvn/<terminal>/<type> with a \"seq\" property nor cvn/<terminal>/<type>/<seq>";
        if (seqProperty) problem += " (seq property \"" + *seqProperty + "\")";
        return std::nullopt;
    }
    if (key->seq > static_cast<uint64_t>(INT64_MAX)) {
        problem = "sequence " + std::to_string(key->seq) + " is past the database's integers";
        return std::nullopt;
    }
    return MessageKey{key->terminal, key->type, static_cast<int64_t>(key->seq)};
}

}  // namespace cvnreceive
