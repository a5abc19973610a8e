// cvnhost: loads the host-resource plug-in on a plain Linux machine, with the
// stand-in libraries as its host, and runs it until a signal or --for ends it,
// or (--once) until its first complete inventory; "cvnhost show" prints what the
// home's snapshot database holds.
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/AppInfoFile.h"
#include "common/HostControl.h"
#include "cvnhost/BrokerOptions.h"
#include "cvnhost/CommandLine.h"
#include "cvnhost/Home.h"
#include "cvnhost/HostShow.h"
#include "cvnhost/InstallLayout.h"
#include "cvnhost/MessageFormat.h"
#include "cvnhost/PluginModule.h"
#include "cvnhost/PolicyDelivery.h"
#include "cvnhost/RunLog.h"
#include "cvnhost/SpoolDelivery.h"
#include "mqtt/BrokerConfig.h"
#include "platform/ThreadNames.h"

namespace {

using namespace cvnclient;

#ifndef CVNHOST_VERSION
#define CVNHOST_VERSION "unknown"
#endif

// --once gives up after this many state-3 reports in a row: the plug-in tries
// the tables again once a pass (10 s), so the second failing try ends it.
constexpr uint32_t kOnceFailingTries = 2;

constexpr const char* kInventoryNowKey = "Runtime/HostResInventoryNow";

// The plug-in's threads only: a runtime's own threads, such as a sanitizer's, are not taken for them.
int ThreadCount() { return static_cast<int>(hostres::CountNamedThreads()); }

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double SecondsSince(const timespec& start) {
    const timespec now = Now();
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), or until `seconds` have passed.
void WaitForStop(const sigset_t& signals, std::optional<double> seconds) {
    if (!seconds) {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        return;
    }
    timespec deadline = Now();
    const double whole = std::floor(*seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((*seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        const timespec now = Now();
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return;
        if (sigtimedwait(&signals, nullptr, &left) >= 0) return;
        if (errno != EINTR) return;  // EAGAIN: the time is up
    }
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

// `text` as one word for a shell (in single quotes when it needs them).
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+' || c == ':' || c == ',' || c == '@';
    });
    if (plain) return text;
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// --once starts the first pass at once and makes it complete; the key is read
// at Load only, so what the home held is put back right after it.
class InventoryNow {
public:
    explicit InventoryNow(bool wanted) : seeded_(wanted) {
        if (!wanted) return;
        // An absent key reads as empty: it cannot be removed from the store, and empty reads as "not now".
        before_ = ReadAppInfo(kInventoryNowKey).value_or("");
        const std::string error = SeedAppInfo(kInventoryNowKey, "1");
        if (!error.empty()) Fail(kExitRuntime, std::string("--once: ") + kInventoryNowKey + ": " + error);
    }
    void PutBack() const {
        if (!seeded_ || before_ == "1") return;
        const std::string error = SeedAppInfo(kInventoryNowKey, before_);
        if (!error.empty()) std::fprintf(stderr, "cvnhost: %s not put back: %s\n", kInventoryNowKey, error.c_str());
    }

private:
    bool seeded_ = false;  // this run set the key, and puts back what the home held
    std::string before_;
};

// What ended a run other than as asked: the exit status and why ("" when it ended as asked).
struct Outcome {
    int exitCode = 0;
    std::string text;
};

// --once: the first complete inventory, the tables failing, the bound or a signal.
Outcome WaitForOnce(const Options& options, int stopSignal, const sigset_t& stopSignals, const RunReport& report,
                    bool& inventoried) {
    const double bound = options.forSeconds.value_or(kOnceSeconds);
    InventoryWait wait;
    if (stopSignal != 0) {
        wait.end = InventoryWait::kSignalled;
        wait.signal = stopSignal;
    } else {
        wait = WaitForInventory(bound, kOnceFailingTries, stopSignals);
    }
    inventoried = wait.end == InventoryWait::kInventoryComplete;
    Outcome outcome;
    char text[160];
    switch (wait.end) {
        case InventoryWait::kInventoryComplete:
            return outcome;
        case InventoryWait::kTablesFailing:
            outcome.exitCode = kExitScanStopped;
            std::snprintf(text, sizeof text,
                          "scanning stopped: the tables of HostResource.db cannot be initialised "
                          "(scan state 3 at %u tries in a row)",
                          wait.progress.failingInARow);
            outcome.text = text;
            break;
        case InventoryWait::kTimedOut:
            outcome.exitCode = kExitNoInventory;
            std::snprintf(text, sizeof text, "no complete inventory within %g s (last scan state %d pass %d)", bound,
                          static_cast<int>(wait.progress.lastState), static_cast<int>(wait.progress.lastPass));
            outcome.text = text;
            break;
        case InventoryWait::kSignalled:
            outcome.exitCode = kExitSignalBase + wait.signal;
            outcome.text = std::string("stopped by ") + SignalName(wait.signal) + " before the inventory was complete";
            break;
    }
    const auto counts = report.Snapshot();
    std::string reason;
    if (outcome.exitCode == kExitScanStopped && !counts.lastPluginError.empty())
        reason = "; the plug-in says: " + counts.lastPluginError;
    std::fprintf(stderr, "cvnhost: --once: %s%s\n", outcome.text.c_str(), reason.c_str());
    return outcome;
}

// --once with a broker, after the inventory: the broker takes what the spool
// holds, within the bound; a stop signal ends the wait (and the run, with its code).
Outcome WaitForBroker(const std::string& home, double seconds, const sigset_t& stopSignals) {
    Outcome outcome;
    const int signal = WaitForDrain(home, seconds, stopSignals);
    if (signal == 0) return outcome;
    outcome.exitCode = kExitSignalBase + signal;
    outcome.text = std::string("stopped by ") + SignalName(signal) + " while the spool was forwarded";
    std::fprintf(stderr, "cvnhost: --once: %s\n", outcome.text.c_str());
    return outcome;
}

// A run that does not stop at its inventory: until a stop signal or --for, with
// one line when the first complete inventory is done (the scan states say the
// rest only when they change).
void RunUntilStopped(const std::optional<double>& forSeconds, const sigset_t& stopSignals, const RunReport& report) {
    const timespec start = Now();
    // Without --for, the wait for the inventory is bounded only by a signal.
    const InventoryWait wait = WaitForInventory(forSeconds.value_or(1e9), 0, stopSignals);
    if (wait.end != InventoryWait::kInventoryComplete) return;  // a signal (taken) or the time is up
    const unsigned long long stored = report.Snapshot().storedTotal;
    if (forSeconds) {
        const double left = std::max(0.0, *forSeconds - SecondsSince(start));
        Status("First inventory complete: %llu messages stored; running for %.0f s more, or until SIGINT or SIGTERM\n",
               stored, left);
        WaitForStop(stopSignals, left);
    } else {
        Status("First inventory complete: %llu messages stored; running until SIGINT (Ctrl-C) or SIGTERM\n", stored);
        WaitForStop(stopSignals, std::nullopt);
    }
}

// Delivers --policy after Load; a stop signal that came during the delivery, else 0.
int DeliverPolicy(std::optional<std::u16string>& policy, const sigset_t& stopSignals,
                  std::unique_ptr<PolicyDelivery>& delivery) {
    if (!policy) return 0;
    const auto subscriber = PolicySubscriber(kHostResourcePolicyPath);
    if (!subscriber) {
        std::fprintf(stderr, "cvnhost: no callback subscribed to %s; policy not delivered\n", kHostResourcePolicyPath);
        return 0;
    }
    delivery = std::make_unique<PolicyDelivery>(*subscriber, std::move(*policy));
    const int stopSignal = delivery->WaitForEndOrSignal(stopSignals);
    if (stopSignal == 0) {
        delivery->Finish(0);
        delivery.reset();
    }
    return stopSignal;
}

// After Unload: the exit status, from what ended the run and what the report
// counted; the summary (with, for a --once --print that printed `changesOnly`,
// where the rest is) on standard error. Threads of the plug-in left running end
// the process here.
// With a broker, `broker` names it and `spoolBefore` is the spool as Load found
// it; `drainSeconds` the wait of a --once for the spool to drain (else nullopt).
struct BrokerRun {
    std::string broker;
    SpoolState spoolBefore;
    std::optional<double> drainSeconds;
};

int EndOfRun(const std::string& home, const RunReport& report, const std::vector<std::string>& damagedBefore,
             int threadsBefore, double seconds, Outcome outcome, bool changesOnly,
             const std::optional<BrokerRun>& broker) {
    const int threadsAfter = ThreadCount();
    RunReport::Counts counts = report.Snapshot();
    for (const std::string& name : DamagedDatabases(home)) {
        if (!std::binary_search(damagedBefore.begin(), damagedBefore.end(), name)) counts.movedAside.push_back(name);
    }
    if (broker)
        counts.delivery = DeliveryOfRun(broker->broker, broker->spoolBefore, ReadSpoolState(home), counts.storedTotal);
    const ScanProgress scan = CurrentScanProgress();
    const std::string failures = RunReport::Failures(counts, scan);
    int exitCode = outcome.exitCode;
    if (threadsAfter > threadsBefore) {
        exitCode = kExitThreads;
        outcome.text =
            std::to_string(threadsAfter - threadsBefore) + " thread(s) of the plug-in still running after Unload";
    } else if (exitCode == 0 && !failures.empty()) {
        exitCode = kExitFailures;
    } else if (exitCode == 0 && broker && broker->drainSeconds && counts.delivery->waiting > 0) {
        exitCode = kExitUndelivered;
        char text[160];
        std::snprintf(text, sizeof text, "%s still wait%s in mq/ for the broker after %g s",
                      Messages(counts.delivery->waiting).c_str(), counts.delivery->waiting == 1 ? "s" : "",
                      *broker->drainSeconds);
        outcome.text = text;
    }
    std::string result = exitCode == 0 ? std::string("ok") : outcome.text.empty() ? failures : outcome.text;
    if (exitCode == 0 && counts.pluginErrors > 0)
        result += ", with " + std::to_string(counts.pluginErrors) + " plug-in error log line" +
                  (counts.pluginErrors == 1 ? "" : "s");
    if (exitCode != 0) result += " (exit " + std::to_string(exitCode) + ")";
    const std::string summary = RunReport::Summary(counts, scan, seconds, result);
    std::fflush(stdout);
    if (changesOnly) {
        const std::string where = "the stored inventory: cvnhost show --home " + ShellWord(home);
        if (counts.storedTotal == 0) {
            std::fprintf(stderr, "cvnhost: no change since the last inventory; %s\n", where.c_str());
        } else {
            std::fprintf(stderr, "cvnhost: printed only the changes since the last inventory; %s\n", where.c_str());
        }
    }
    std::fputs(summary.c_str(), stderr);
    if (exitCode == kExitThreads) {
        // Unloading the code of running threads would crash them: leave at once.
        std::fprintf(stderr, "cvnhost: %d thread(s) of the plug-in still running after Unload\n",
                     threadsAfter - threadsBefore);
        std::fflush(stdout);
        _exit(kExitThreads);
    }
    return exitCode;
}

int RunPlugin(const Options& options) {
    const std::string pluginPath = options.plugin.empty() ? DefaultPluginPath(ExecutableDirectory()) : options.plugin;
    if (options.version) return PrintVersion(CVNHOST_VERSION, pluginPath);

    // Blocked before any other thread exists, so every thread inherits the mask
    // and the signals wait for WaitForStop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // What cannot run fails before the home is made or touched.
    std::string pluginError;
    const std::optional<Plugin> plugin = OpenPlugin(pluginPath, pluginError);
    if (!plugin) Fail(kExitRuntime, pluginError);
    std::optional<std::u16string> policy;
    if (options.policy) policy = ReadPolicy(*options.policy);

    const std::string home = PrepareHome(HomeOrDefault(options.home));
    SetHostHome(home);
    // A store that is not one ends the run before anything reads or seeds it.
    if (const std::string error = CheckAppInfoStore(); !error.empty()) Fail(kExitUsage, error);
    SendStatusToStandardError(options.print);
    static RunReport report(options.print);  // the plug-in's threads may still log at exit
    report.Observe();
    const std::string systemConfig = SystemConfigDirectory(ExecutableDirectory());
    ConfigureLogging(home, systemConfig, report);
    // Before Load, whose Init starts the forwarder: the options over the home's broker.conf over the system's.
    mqtt::BrokerSettings brokerSettings;
    if (const std::string error = ApplyBrokerSettings(home, systemConfig, brokerSettings); !error.empty())
        Fail(kExitUsage, error);
    std::optional<BrokerRun> broker;
    if (brokerSettings.Configured()) {
        broker = BrokerRun{brokerSettings.url, ReadSpoolState(home), std::nullopt};
        if (options.once) broker->drainSeconds = options.drainSeconds.value_or(kDrainSeconds);
    }

    for (const auto& [key, value] : options.sets) {
        const std::string error = SeedAppInfo(key, value);
        if (!error.empty()) Fail(kExitRuntime, "--set " + key + ": " + error);
    }
    const InventoryNow inventoryNow(options.once);
    // A second --once --print prints only what changed since the stored inventory.
    const bool changesOnly = options.once && options.print && HoldsInventory(home);

    const std::vector<std::string> damagedBefore = DamagedDatabases(home);
    const timespec start = Now();
    const int threadsBefore = ThreadCount();
    const int32_t loaded = plugin->load(0);
    Status("Loaded %s version 0x%08X\n", plugin->name.c_str(), static_cast<unsigned>(plugin->record->version));
    if (loaded != 0) std::fprintf(stderr, "cvnhost: Load returned %d\n", static_cast<int>(loaded));
    inventoryNow.PutBack();

    std::unique_ptr<PolicyDelivery> delivery;
    const int stopSignal = DeliverPolicy(policy, stopSignals, delivery);

    Outcome outcome;
    bool inventoried = false;
    if (options.once) {
        outcome = WaitForOnce(options, stopSignal, stopSignals, report, inventoried);
        if (inventoried && broker) outcome = WaitForBroker(home, *broker->drainSeconds, stopSignals);
    } else if (stopSignal == 0) {
        RunUntilStopped(options.forSeconds, stopSignals, report);
    }

    const int32_t unloaded = plugin->unload();
    if (delivery) delivery->Finish(stopSignal);  // Unload made the callback return and waited for it
    Status("Unloaded\n");
    if (unloaded != 0) std::fprintf(stderr, "cvnhost: Unload returned %d\n", static_cast<int>(unloaded));
    const int exitCode = EndOfRun(home, report, damagedBefore, threadsBefore, SecondsSince(start), outcome,
                                  changesOnly && inventoried, broker);
    report.StopObserving();
    ClosePlugin(*plugin);
    ShutDownLogging();
    return exitCode;
}

}  // namespace

// A large block (a status file read whole, a report) is mapped on its own and
// unmapped when freed. By default malloc raises that bound to the largest
// block freed so far, up to 32 MB, and then serves such blocks from its heap,
// where what they leave stays with the process: on a machine of 20,000
// packages that is a fifth of its memory. The free top of the heap is kept up
// to 64 MB, so that a list handed out part after part reuses the same pages
// (the collector gives back what a reading call freed itself).
void KeepLargeBlocksOutOfTheHeap() {
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int main(int argc, char** argv) {
    KeepLargeBlocksOutOfTheHeap();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const Options options = ParseOptions(argc, argv);
    if (options.help) {
        PrintUsage();
        return 0;
    }
    if (options.show) {
        ShowOptions show = options.showOptions;
        show.home = HomeOrDefault(show.home);
        return RunShow(show);
    }
    return RunPlugin(options);
}
