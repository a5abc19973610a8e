/*
 * Counts the message files of the spool under a home's mq/ by listing the directory, and turns two
 * such counts into what a run delivered. ReadSpoolState gives the state before and after the run,
 * DeliveryOfRun compares the two, and WaitForDrain repeats the count until nothing waits. The
 * directory is the only shared state, so files may come and go between two listings.
 */
#include "cvnhost/SpoolDelivery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "common/Files.h"
#include "mqtt/Spool.h"

namespace cvnclient {
namespace {

template <class Visit>
void ForEachName(const std::string& dir, Visit visit) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened counts as an empty one, so a home without a spool has nothing
    // waiting and WaitForDrain returns at once.
    if (d == nullptr) return;
    while (const dirent* entry = readdir(d)) visit(std::string(entry->d_name));
    closedir(d);
}

uint64_t WaitingMessages(const std::string& spool) {
    uint64_t n = 0;
    ForEachName(spool, [&](const std::string& name) {
        uint64_t seq = 0;
        std::string type;
        if (mqtt::ParseSpoolName(name, seq, type)) ++n;
    });
    return n;
}

}  // namespace

SpoolState ReadSpoolState(const std::string& home) {
    SpoolState state;
    const std::string spool = JoinPath(home, "mq");
    state.waiting = WaitingMessages(spool);
    const std::string refused = JoinPath(spool, mqtt::kRefusedFolder);
    ForEachName(refused, [&](const std::string& name) {
        constexpr std::string_view kReason = ".reason";
        // A name that is just ".reason" is skipped as well, since it leaves no message name.
        if (name.size() <= kReason.size() || name.compare(name.size() - kReason.size(), kReason.size(), kReason) != 0)
            return;
        const std::string message = name.substr(0, name.size() - kReason.size());
        struct stat st {};
        // lstat does not follow a symbolic link, so a link is not counted as a refused message.
        if (lstat(JoinPath(refused, message).c_str(), &st) == 0 && S_ISREG(st.st_mode)) state.refused.insert(message);
    });
    return state;
}

int WaitForDrain(const std::string& home, double seconds, const sigset_t& stopSignals) {
    const std::string spool = JoinPath(home, "mq");
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (WaitingMessages(spool) == 0) return 0;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = seconds - (static_cast<double>(now.tv_sec - start.tv_sec) +
                                       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9);
        // Running out of time also returns 0, as a drained spool does; the caller learns which
        // from a later count.
        if (left <= 0) return 0;
        // A look at the spool every 50 ms: the forwarder removes a file once the broker has it.
        const double step = left < 0.05 ? left : 0.05;
        const timespec wait{0, static_cast<long>(step * 1e9)};
        // The signals must be blocked by the caller. A timeout gives -1, and the loop counts
        // again.
        const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal > 0) return signal;
    }
}

Delivery DeliveryOfRun(const std::string& broker, const SpoolState& before, const SpoolState& after,
                       uint64_t storedInRun) {
    Delivery delivery;
    delivery.broker = broker;
    for (const std::string& name : after.refused) delivery.refused += before.refused.count(name) == 0 ? 1 : 0;
    delivery.waiting = after.waiting;
    // With 2 waiting before, 5 stored, 1 waiting after and 1 newly refused, had is 7, gone is 2
    // and taken is 5.
    const uint64_t had = before.waiting + storedInRun;
    const uint64_t gone = after.waiting + delivery.refused;
    // The subtraction is unsigned, so the comparison keeps it from wrapping round.
    delivery.taken = had > gone ? had - gone : 0;
    return delivery;
}

}  // namespace cvnclient
