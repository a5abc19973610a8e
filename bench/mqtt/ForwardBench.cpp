// The broker hop end to end on loopback: reports pushed through the real queue
// library (libCvnMQApi, its spool and forwarder) to a real mosquitto, stored by the
// receiver (receiver/) in its SQLite file. Each report carries the wall-clock
// time of its push; the receiver's commit callback takes the time again, so the
// latencies are push -> committed at the receiver.
//
//   build/bench/mqtt_forward_bench                        # all
//   build/bench/mqtt_forward_bench --benchmark_filter=Rate
//
// ForwardSpool: 10,000 reports of 4 KB already in the spool when the forwarder
// starts; the rate is reports committed per second from its start to the last
// commit. PushBackToBack: 5,000 pushed as fast as the spool takes them while they
// are forwarded. PushToReceipt: 2,000, one every millisecond (latency at a load the
// hop keeps up with). ReceiveBacklog: the receiver alone, 20,000 reports of 4 KB
// waiting at the broker.
// The receiver's transaction size is the argument: 1 (a commit per message) or
// 1,000 (everything read at once).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/HostControl.h"
#include "common/Text.h"
#include "contract/abi.h"
#include "mqtt/BrokerConfig.h"
#include "receiver/Receiver.h"
#include "receiver/ReportStore.h"
#include "tests/fakes/MosquittoBroker.h"
#include "tests/fakes/TestPublisher.h"

namespace {

long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A 4 KB report (UTF-16) stamped with its push time.
std::u16string Report(long index) {
    // The reporter is the terminal identifier of the machine-id below: the receiver refuses another.
    std::string text =
        "<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>"
        "0123456789abcdef0123456789abcdef</Reporter><Item n=\"" +
        std::to_string(index) + "\" pushed=\"" + std::to_string(NowMicros()) + "\"/>";
    const std::string closing = "</ArpType></AssetsReport></CorvaneTelkin>";
    text += "<Pad>" + std::string(2048 - text.size() - closing.size() - 11, 'x') + "</Pad>" + closing;
    return cvnclient::Utf8ToUtf16(text);
}

struct Run {
    long stored = 0;
    double seconds = 0;      // first push to last commit
    double pushSeconds = 0;  // first push to the return of the last
    std::vector<double> latenciesMs;
};

// `prefill`: the reports are pushed before the forwarder starts (a spool filled
// while the broker was away); the time then runs from the forwarder's start.
Run Forward(long count, std::chrono::microseconds interval, int maxBatch, bool prefill = false) {
    mqtttest::MosquittoBroker broker;
    if (const std::string error = broker.Start(); !error.empty()) throw std::runtime_error(error);
    const std::string home = broker.Dir() + "/home";
    std::filesystem::create_directories(home);
    {
        std::FILE* f = std::fopen((home + "/machine-id").c_str(), "w");
        std::fputs("0123456789abcdef0123456789abcdef\n", f);
        std::fclose(f);
    }
    setenv("CVN_HOST_HOME", home.c_str(), 1);
    setenv("CVN_MACHINE_ID_FILES", (home + "/machine-id").c_str(), 1);

    std::string error;
    auto store = cvnreceive::ReportStore::Open(broker.Dir() + "/received.db", error);
    if (!store) throw std::runtime_error(error);
    cvnreceive::ReceiverOptions options;
    if (std::string e = cvnclient::mqtt::ParseBrokerUrl(broker.Url(), options.broker); !e.empty()) {
        throw std::runtime_error(e);
    }
    options.maxBatch = maxBatch;
    cvnreceive::Receiver receiver(*store, options);
    Run run;
    std::mutex mutex;
    std::atomic<bool> receiving{false};
    std::atomic<long> stored{0};
    long long lastCommit = 0;
    receiver.onLog = [&](const std::string& line) {
        if (line.find("receiving") == 0) receiving = true;
    };
    receiver.onStored = [&](const cvnreceive::StoredReport& r) {
        const long long now = NowMicros();
        const size_t at = r.text.find("pushed=\"");
        std::lock_guard<std::mutex> lock(mutex);
        if (at != std::string::npos) run.latenciesMs.push_back((now - std::atoll(r.text.c_str() + at + 8)) / 1000.0);
        lastCommit = now;
        ++stored;
    };
    std::thread thread([&] { receiver.Run(); });
    while (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    cvnclient::mqtt::BrokerSettings settings;
    cvnclient::mqtt::ParseBrokerUrl(broker.Url(), settings);
    const auto startForwarding = [&] {
        cvnclient::SetBrokerSettings(settings);
        if (Init() != 0) throw std::runtime_error("Init failed");
    };
    if (!prefill) startForwarding();
    const std::u16string type = u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP";
    long long start = NowMicros();
    auto next = std::chrono::steady_clock::now();
    for (long i = 1; i <= count; ++i) {
        const std::u16string text = Report(i);
        if (MQPushMessage(type.c_str(), text.c_str(), static_cast<uint32_t>(text.size() * 2)) != 0) {
            throw std::runtime_error("push refused");
        }
        if (interval.count() > 0) std::this_thread::sleep_until(next += interval);
    }
    run.pushSeconds = (NowMicros() - start) / 1e6;
    if (prefill) {
        start = NowMicros();
        startForwarding();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (stored < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    receiver.Stop();
    thread.join();
    UnInit();
    run.stored = stored;
    run.seconds = (lastCommit - start) / 1e6;
    return run;
}

void SetCounters(benchmark::State& state, const Run& run, long count) {
    std::vector<double> l = run.latenciesMs;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(q * l.size()))]; };
    state.counters["reports_per_s"] = run.seconds > 0 ? run.stored / run.seconds : 0;
    state.counters["MB_per_s"] = run.seconds > 0 ? run.stored * 4096.0 / run.seconds / 1e6 : 0;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = l.empty() ? 0.0 : l.back();
    state.counters["pushes_per_s"] = run.pushSeconds > 0 ? static_cast<double>(count) / run.pushSeconds : 0;
    state.counters["lost"] = static_cast<double>(count - run.stored);
}

// One forwarding run of `count` reports, `interval` apart (0: back to back), the
// spool filled beforehand when `prefill`; the argument is the receiver's batch.
void BM_Mqtt(benchmark::State& state, long count, std::chrono::microseconds interval, bool prefill) {
    for (auto _ : state) {
        const Run run = Forward(count, interval, static_cast<int>(state.range(0)), prefill);
        state.SetIterationTime(run.seconds);
        SetCounters(state, run, count);
    }
}
// The spool's backlog drained: forwarder, broker and receiver at full speed.
BENCHMARK_CAPTURE(BM_Mqtt, ForwardSpool, 10000, std::chrono::microseconds(0), true)
    ->ArgName("batch")
    ->Arg(1000)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Pushes back to back while forwarding: the spool's data sync per push sets the pace.
BENCHMARK_CAPTURE(BM_Mqtt, PushBackToBack, 5000, std::chrono::microseconds(0), false)
    ->ArgName("batch")
    ->Arg(1000)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// One push a millisecond: the time from push to receipt at a steady load.
BENCHMARK_CAPTURE(BM_Mqtt, PushToReceipt, 2000, std::chrono::microseconds(1000), false)
    ->ArgName("batch")
    ->Arg(1000)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The receiver alone: 20,000 reports of 4 KB waiting in its session at the broker
// (published while it was away), taken and committed.
void BM_ReceiveBacklog(benchmark::State& state) {
    const long count = 20000;
    for (auto _ : state) {
        mqtttest::MosquittoBroker broker;
        if (const std::string error = broker.Start(); !error.empty()) throw std::runtime_error(error);
        std::string error;
        auto store = cvnreceive::ReportStore::Open(broker.Dir() + "/received.db", error);
        if (!store) throw std::runtime_error(error);
        cvnreceive::ReceiverOptions options;
        cvnclient::mqtt::ParseBrokerUrl(broker.Url(), options.broker);
        options.maxBatch = static_cast<int>(state.range(0));
        {
            options.forSeconds = 0.2;  // makes the session and its subscription
            cvnreceive::Receiver first(*store, options);
            first.Run();
        }
        {
            mqtttest::TestPublisher publisher(broker.Port());
            const std::string pad(1900, 'x');
            for (long i = 1; i <= count; ++i) publisher.PublishReport("bench", static_cast<uint64_t>(i), pad);
            if (!publisher.WaitAcked(120)) throw std::runtime_error("not acknowledged");
        }
        options.forSeconds = 120;
        options.count = count;
        cvnreceive::Receiver receiver(*store, options);
        const auto start = std::chrono::steady_clock::now();
        receiver.Run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["reports_per_s"] = static_cast<double>(receiver.stats().stored) / seconds;
        state.counters["commits"] = static_cast<double>(receiver.stats().commits);
        state.counters["lost"] = static_cast<double>(count - receiver.stats().stored);
    }
}
BENCHMARK(BM_ReceiveBacklog)
    ->ArgName("batch")
    ->Arg(1000)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
