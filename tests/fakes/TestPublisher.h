// A plain MQTT 5 publisher speaking the protocol of mqtt/Protocol.h, for
// the receiver's tests and benchmark: publishes at QoS 1 and waits for the broker's
// acknowledgements in the calling thread only (no library thread).
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace mqtttest {

// The message type of the ARP report, as the topic's type level carries it.
inline constexpr const char* kArpType = "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP";

// A report as the plug-in writes it, in UTF-16LE, with `body` inside its type element.
inline std::string ReportPayload(const std::string& terminal, const std::string& body,
                                 const std::string& action = "Add") {
    const std::string text = "<CorvaneTelkin><AssetsReport><ArpType action=\"" + action + "\"><Reporter>" + terminal +
                             "</Reporter>" + body + "</ArpType></AssetsReport></CorvaneTelkin>";
    std::string out;
    for (char c : text) {  // the tests' texts are ASCII
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class TestPublisher {
public:
    explicit TestPublisher(int port, const std::string& clientId = "cvn-test-publisher") {
        mosquitto_lib_init();
        client_ = mosquitto_new(clientId.c_str(), true, this);
        if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_publish_v5_callback_set(client_, [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
            ++static_cast<TestPublisher*>(obj)->acked_;
        });
        mosquitto_connect_v5_callback_set(client_, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
            static_cast<TestPublisher*>(obj)->connack_ = rc;
        });
        if (mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("publisher cannot connect");
        }
        if (!Pump([&] { return connack_ >= 0; }, 10) || connack_ != 0) throw std::runtime_error("no CONNACK");
    }
    ~TestPublisher() {
        mosquitto_disconnect(client_);
        Pump([] { return false; }, 0.05);
        mosquitto_destroy(client_);
    }
    TestPublisher(const TestPublisher&) = delete;
    TestPublisher& operator=(const TestPublisher&) = delete;

    // `seq` and `instance` go in the "seq" and "instance" user properties when given (the
    // topic carries them otherwise, or not at all).
    void Publish(const std::string& topic, const std::string& payload, std::optional<std::string> seq,
                 std::optional<std::string> instance = std::nullopt) {
        mosquitto_property* props = nullptr;
        if (seq) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", seq->c_str());
        if (instance)
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "instance", instance->c_str());
        const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
        ++sent_;
        Pump([] { return false; }, 0);
    }
    // An ARP report of `terminal`, from a spool of `instance` ("": of before the instance).
    void PublishReport(const std::string& terminal, uint64_t seq, const std::string& body,
                       const std::string& instance = {}) {
        Publish("cvn/" + terminal + "/" + kArpType, ReportPayload(terminal, body), std::to_string(seq),
                instance.empty() ? std::nullopt : std::optional<std::string>(instance));
    }
    // True once the broker acknowledged everything published.
    bool WaitAcked(double seconds = 20) {
        return Pump([&] { return acked_ >= sent_; }, seconds);
    }

private:
    template <class Done>
    bool Pump(Done done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            if (done()) return true;
            mosquitto_loop(client_, 5, 1);
        } while (std::chrono::steady_clock::now() < deadline);
        return done();
    }

    mosquitto* client_ = nullptr;
    int connack_ = -1;
    long sent_ = 0;
    long acked_ = 0;
};

}  // namespace mqtttest
