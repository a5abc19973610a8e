// A process that pushes messages through the real queue library with a broker
// configured, for the forwarder tests that kill or restart it.
//   mqtt_spool_pusher HOME URL COUNT [--pace-us N] [--size BYTES] [--protocol 3.1.1]
//                     [--exit-when-sent SECONDS]
// Prints "pushed" when the COUNT pushes are done. Without --exit-when-sent it then
// waits to be killed; with it, it waits until the spool holds no message (or the time
// is up), calls UnInit and exits 0 (4 when messages are left).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/HostControl.h"
#include "contract/abi.h"
#include "mqtt/BrokerConfig.h"

namespace {

bool SpoolHasMessages(const std::string& dir) {
    bool found = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') found = true;
        }
        closedir(d);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOME URL COUNT [options]\n", argv[0]);
        return 2;
    }
    const std::string home = argv[1];
    const int count = std::atoi(argv[3]);
    long paceUs = 0;
    size_t size = 64;
    double exitAfter = -1;
    cvnclient::mqtt::BrokerSettings settings;
    if (const std::string error = cvnclient::mqtt::ParseBrokerUrl(argv[2], settings); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--pace-us") paceUs = std::atol(argv[i + 1]);
        if (option == "--size") size = static_cast<size_t>(std::atol(argv[i + 1]));
        if (option == "--protocol" && std::strcmp(argv[i + 1], "3.1.1") == 0)
            settings.protocol = cvnclient::mqtt::ProtocolChoice::kV311;
        if (option == "--exit-when-sent") exitAfter = std::atof(argv[i + 1]);
    }
    settings.retryInitial = std::chrono::milliseconds(50);
    settings.retryMax = std::chrono::milliseconds(400);
    setenv("CVN_HOST_HOME", home.c_str(), 1);
    cvnclient::SetBrokerSettings(settings);
    if (Init() != 0) return 3;
    for (int i = 0; i < count; ++i) {
        std::u16string text = u"<Report n=\"";
        for (char c : std::to_string(i)) text.push_back(static_cast<char16_t>(c));
        text += u"\">";
        while (text.size() * 2 < size) text.push_back(u'x');
        text += u"</Report>";
        const char16_t* type = i % 2 == 0 ? u"T-A" : u"T-B";
        if (MQPushMessage(type, text.c_str(), static_cast<uint32_t>(text.size() * 2)) != 0) {
            std::fprintf(stderr, "push %d refused\n", i);
            return 3;
        }
        if (paceUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(paceUs));
    }
    std::printf("pushed\n");
    std::fflush(stdout);
    if (exitAfter < 0) {
        for (;;) pause();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(exitAfter);
    while (SpoolHasMessages(home + "/mq") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool empty = !SpoolHasMessages(home + "/mq");
    UnInit();
    return empty ? 0 : 4;
}
