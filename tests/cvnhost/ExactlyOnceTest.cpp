// Exactly once from the snapshot to the receiver's database: a real cvnhost,
// forwarding to a real mosquitto, is killed with SIGKILL at random moments of a
// first inventory and of a pass with changes, and started again; the real
// cvnhost-receive stores what arrives in SQLite. Over the trials every report
// record of a clean run is stored once: none missing, none twice (the relay
// pushes again after a kill, under the same keys, and the queue takes each once).
// What each start of the plug-in reports afresh is held only to "not missing".
// CVN_EXACTLY_ONCE_KILLS sets the number of kills (default 10: half in each kind
// of pass); CVN_EXACTLY_ONCE_SEED the random moments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "tests/cvnhost/FaultSupport.h"
#include "tests/fakes/MosquittoBroker.h"
#include "tests/fakes/SqliteRows.h"

namespace clienttest::fault {
namespace {

using Counts = std::map<Tuple, int>;
using mqtttest::MosquittoBroker;

std::string Utf16Le(const std::string& utf8) {
    std::string out;
    const auto put = [&](unsigned unit) {
        out.push_back(static_cast<char>(unit & 0xff));
        out.push_back(static_cast<char>(unit >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        unsigned code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
        i += static_cast<size_t>(extra) + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 | (code >> 10));
            put(0xDC00 | (code & 0x3FF));
        } else {
            put(code);
        }
    }
    return out;
}

void Count(Counts& counts, const Report& report) {
    for (const Tuple& t : report.tuples) ++counts[t];
}

// What a clean run left in its spool (no broker), counted.
Counts SpoolCounts(const std::string& home) {
    Counts counts;
    for (const Report& r : Observe(home).reports) Count(counts, r);
    return counts;
}

// What the receiver stored, counted; by column name, whatever other columns it has.
Counts ReceivedCounts(const std::string& db, std::vector<std::string>& unreadable) {
    Counts counts;
    for (const std::string& text : fakes::Rows(db, "SELECT text FROM reports")) {
        if (auto report = ParseReport("received", Utf16Le(text))) {
            Count(counts, *report);
        } else {
            unreadable.push_back(text.substr(0, 80));
        }
    }
    return counts;
}

// Kinds that every start of the plug-in reports afresh (the login history, the
// hardware summary): a restart adds its own, so these are only held to "not missing".
bool ReportedAtEachStart(const Tuple& t) { return t.label == "history" || t.label == "hardware summary"; }

std::string Differences(const Counts& expected, const Counts& got) {
    std::string text;
    int shown = 0;
    const auto show = [&](const Tuple& t, int want, int have) {
        if (++shown <= 12)
            text += "\n    " + t.Text() + ": expected " + std::to_string(want) + ", stored " + std::to_string(have);
    };
    for (const auto& [t, n] : expected) {
        const auto found = got.find(t);
        const int have = found == got.end() ? 0 : found->second;
        if (have != n && !(ReportedAtEachStart(t) && have >= n)) show(t, n, have);
    }
    for (const auto& [t, n] : got)
        if (!expected.count(t) && !ReportedAtEachStart(t)) show(t, 0, n);
    if (shown > 12) text += "\n    ... " + std::to_string(shown - 12) + " more";
    return text;
}

int KillsWanted() {
    const char* text = std::getenv("CVN_EXACTLY_ONCE_KILLS");
    const int n = text != nullptr ? std::atoi(text) : 10;
    return n > 0 ? n : 10;
}

// cvnhost with the test collector, forwarding to `url`.
std::unique_ptr<Process> StartHost(const std::string& home, const std::string& collector, const std::string& url) {
    return std::make_unique<Process>(
        std::vector<std::string>{CVNHOST_PATH, "--home", home, "--plugin", PLUGIN_PATH, "--set",
                                 "Runtime/HostResInventoryNow=1", "--broker", url},
        std::map<std::string, std::string>{{"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
                                           {"CVN_TEST_COLLECTOR_DIR", collector},
                                           {"CVN_DEBUG_OUTPUT", home + ".debug.txt"}});
}

bool InventoryEnded(const Process& p) { return p.Err().find("cvnhost: scan state 2 ") != std::string::npos; }

class ExactlyOnce : public ::testing::Test {
protected:
    TempDir tmp;
    const Inventory first = FirstInventory();
    Changes changes;
    const Inventory second = ChangedInventory(first, changes);
    const std::string firstCollector = tmp / "collector-first";
    const std::string secondCollector = tmp / "collector-changed";
    std::mt19937 random{static_cast<unsigned>(std::getenv("CVN_EXACTLY_ONCE_SEED")
                                                  ? std::atoi(std::getenv("CVN_EXACTLY_ONCE_SEED"))
                                                  : std::random_device{}())};

    void SetUp() override {
        WriteCollector(firstCollector, first);
        WriteCollector(secondCollector, second);
    }

    // A run without a broker to the end of its first pass; how long that took.
    double CleanRun(const std::string& home, const std::string& collector) {
        fs::create_directories(home);
        HostRun run(home, collector, home + ".debug.txt");
        EXPECT_TRUE(run.WaitForInventory()) << Tail(run.process().Err());
        const double seconds = run.process().Seconds();
        EXPECT_EQ(run.Stop().exitCode, 0);
        return seconds;
    }

    // One trial on `home` (as the clean run's home was before it): killed after
    // `killAfter` seconds, started again until its pass ended and its spool is
    // sent. Every report record of `expected` must be stored exactly once.
    void Trial(const std::string& home, const std::string& collector, double killAfter, const Counts& expected,
               const std::string& what) {
        MosquittoBroker broker;
        ASSERT_EQ(broker.Start(), "");
        const std::string db = home + ".received.db";
        Process receiver(std::vector<std::string>{CVNHOST_RECEIVE_PATH, "--broker", broker.Url(), "--db", db});
        ASSERT_TRUE(receiver.PollUntil([&] { return receiver.Err().find("receiving cvn/#") != std::string::npos; }, 20))
            << receiver.Err();
        {
            auto killed = StartHost(home, collector, broker.Url());
            killed->PollUntil([&] { return InventoryEnded(*killed) || killed->OutputClosed(); }, killAfter, 5);
            killed->Signal(SIGKILL);
            killed->Wait(kStopSeconds);
        }
        const int64_t leftByKill = CountSpoolFiles(home + "/mq");
        auto restart = StartHost(home, collector, broker.Url());
        const bool ended = restart->PollUntil(
            [&] { return (InventoryEnded(*restart) && CountSpoolFiles(home + "/mq") == 0) || restart->OutputClosed(); },
            kInventorySeconds, 20);
        restart->Signal(SIGTERM);
        const ProcessResult r = restart->Wait(kStopSeconds);
        ASSERT_TRUE(ended) << what << ": the restart did not end its pass and send its spool\n" << Tail(r.err);
        EXPECT_EQ(r.exitCode, 0) << Tail(r.err);

        size_t want = 0;
        for (const auto& [t, n] : expected) want += static_cast<size_t>(n);
        std::vector<std::string> unreadable;
        Counts got;
        // The receiver stores what the broker has; wait until the counts stop short of nothing.
        for (int i = 0; i < 200; ++i) {
            unreadable.clear();
            got = ReceivedCounts(db, unreadable);
            size_t have = 0;
            for (const auto& [t, n] : got) have += static_cast<size_t>(n);
            if (have >= want) break;
            usleep(50000);
        }
        usleep(300000);  // anything more (a duplicate) would have come by now
        unreadable.clear();
        got = ReceivedCounts(db, unreadable);
        receiver.Signal(SIGTERM);
        receiver.Wait(kStopSeconds);
        const std::string context = what + ", killed after " + std::to_string(killAfter) + " s (" +
                                    std::to_string(leftByKill) + " messages left in the spool)";
        EXPECT_TRUE(unreadable.empty()) << context << ": unreadable reports stored";
        const std::string differences = Differences(expected, got);
        EXPECT_TRUE(differences.empty()) << context << ": report records not stored exactly once:" << differences;
        std::cout << "[ exactly once ] " << context << (differences.empty() ? ": each record once" : ": DIFFERENT")
                  << "\n";
    }
};

TEST_F(ExactlyOnce, KillsDuringAFirstInventoryAndAPassWithChangesStoreEachReportOnce) {
    const int kills = KillsWanted();
    const std::string inventoried = tmp / "inventoried";
    const double firstSeconds = CleanRun(inventoried, firstCollector);
    const Counts firstExpected = SpoolCounts(inventoried);
    ASSERT_FALSE(firstExpected.empty());
    const std::string cleanChanges = tmp / "clean-changes";
    CopyHomeState(inventoried, cleanChanges);
    const double changesSeconds = CleanRun(cleanChanges, secondCollector);
    const Counts changesExpected = SpoolCounts(cleanChanges);
    ASSERT_FALSE(changesExpected.empty());

    for (int k = 0; k < kills && !HasFatalFailure(); ++k) {
        const bool firstPass = k % 2 == 0;
        const double span = firstPass ? firstSeconds : changesSeconds;
        const double killAfter = std::uniform_real_distribution<double>(0.05, std::max(0.1, span))(random);
        const std::string home = tmp / ("trial-" + std::to_string(k));
        fs::create_directories(home);
        if (firstPass) {
            Trial(home, firstCollector, killAfter, firstExpected, "first inventory");
        } else {
            CopyHomeState(inventoried, home);
            Trial(home, secondCollector, killAfter, changesExpected, "pass with changes");
        }
    }
}

}  // namespace
}  // namespace clienttest::fault
