// One simulated machine of the fleet tests: the real stand-in queue library
// (libCvnMQApi) with its forwarder, as cvnhost runs it, without a plug-in. The home
// and the terminal identifier come from the environment ($CVN_HOST_HOME,
// $CVN_MACHINE_ID_FILES); the program pushes reports, then waits until the
// forwarder has emptied the spool.
//
//   fleet-machine --broker URL [--count N] [--size BYTES] [--first I] [--wait SECONDS]
//                 [--user NAME --password-file FILE]
//
// Report i (from --first, default 1) carries <Item n="i" pushed="MICROSECONDS"/>:
// its index and the wall-clock time of its push (microseconds since the epoch),
// padded to about BYTES bytes of UTF-16. Prints "pushed i" after each push returned
// and "spool empty" at the end. Exit 0: every message left the spool; 1: a push
// was refused; 2: bad arguments; 3: the spool was not empty after --wait seconds.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/Text.h"
#include "contract/abi.h"
#include "mqtt/BrokerConfig.h"

namespace {

size_t SpoolMessages(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const size_t len = std::strlen(e->d_name);
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && len > 4 &&
                std::strcmp(e->d_name + len - 4, ".xml") == 0) {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
}

long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, user, passwordFile;
    long count = 0, first = 1, size = 0;
    double wait = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--broker") {
            url = value;
        } else if (name == "--count") {
            count = std::atol(value);
        } else if (name == "--first") {
            first = std::atol(value);
        } else if (name == "--size") {
            size = std::atol(value);
        } else if (name == "--wait") {
            wait = std::atof(value);
        } else if (name == "--user") {
            user = value;
        } else if (name == "--password-file") {
            passwordFile = value;
        } else {
            std::fprintf(stderr, "fleet-machine: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    cvnclient::mqtt::BrokerSettings settings;
    if (const std::string error = cvnclient::mqtt::ParseBrokerUrl(url, settings); !error.empty()) {
        std::fprintf(stderr, "fleet-machine: %s\n", error.c_str());
        return 2;
    }
    settings.user = user;
    settings.passwordFile = passwordFile;
    // A restarted broker is found again quickly.
    settings.retryInitial = std::chrono::milliseconds(50);
    settings.retryMax = std::chrono::milliseconds(500);
    cvnclient::SetBrokerSettings(settings);
    if (Init() != 0) {
        std::fprintf(stderr, "fleet-machine: Init failed\n");
        return 1;
    }
    const std::string terminal = cvnclient::Utf16ToUtf8(cvnclient::U16View(KM3316_GetTerminalId()));
    const std::u16string type = u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP";
    for (long i = first; i < first + count; ++i) {
        std::string text = "<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>" + terminal +
                           "</Reporter><Item n=\"" + std::to_string(i) + "\" pushed=\"" + std::to_string(NowMicros()) +
                           "\"/>";
        const std::string closing = "</ArpType></AssetsReport></CorvaneTelkin>";
        const long padding = size / 2 - static_cast<long>(text.size() + closing.size()) - 11;
        if (padding > 0) text += "<Pad>" + std::string(static_cast<size_t>(padding), 'x') + "</Pad>";
        text += closing;
        const std::u16string wide = cvnclient::Utf8ToUtf16(text);
        if (MQPushMessage(type.c_str(), wide.c_str(), static_cast<uint32_t>(wide.size() * 2)) != 0) {
            std::fprintf(stderr, "fleet-machine: push %ld refused\n", i);
            return 1;
        }
        std::printf("pushed %ld\n", i);
        std::fflush(stdout);
    }
    const std::string spool = cvnclient::JoinPath(cvnclient::HostHome(), "mq");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    while (SpoolMessages(spool) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool empty = SpoolMessages(spool) == 0;
    UnInit();
    if (!empty) {
        std::fprintf(stderr, "fleet-machine: %zu messages still in the spool\n", SpoolMessages(spool));
        return 3;
    }
    std::printf("spool empty\n");
    return 0;
}
