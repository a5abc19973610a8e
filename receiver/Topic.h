// The message's key (terminal, instance, type, sequence) as mqtt/Protocol.h
// defines it, read from what libmosquitto hands over: the topic and the "seq" and
// "instance" user properties.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cvnreceive {

// Every form of the protocol's topics: cvn/<terminal>/<type>, cvn/<terminal>/<type>/<seq>
// and cvn/<terminal>/<type>/<seq>/<instance>.
inline constexpr const char* kSubscription = "cvn/#";

struct MessageKey {
    std::string terminal;
    std::string instance;  // "" from a spool of before the instance
    std::string messageType;
    int64_t sequence = 0;  // the database's integer: 1 .. 2^63-1
};

// nullopt with `problem` set when the message is not one of the protocol's.
std::optional<MessageKey> ParseMessageKey(const std::string& topic, const mosquitto_property* props,
                                          std::string& problem);

}  // namespace cvnreceive
