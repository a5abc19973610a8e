// One ARP scan over n records against a stored snapshot of the same n: all
// unchanged, or 1% with a new IP address (written as updates). The time of a
// scan should grow linearly with n.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "monitors/CHostARPTable.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

constexpr int kArpPeriod = 12;

std::vector<_ArpInfo> MakeRecords(int count, int changedPercent, int round) {
    std::vector<_ArpInfo> records(count);
    const int changed = count * changedPercent / 100;
    for (int i = 0; i < count; ++i) {
        _ArpInfo& r = records[i];
        const int generation = i < changed ? round : 0;
        hostres::SetFieldText(r.IP, "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                        std::to_string(i % 256) + "/" + std::to_string(generation));
        hostres::SetFieldText(r.MAC, "02:00:" + std::to_string(i));
        hostres::SetFieldText(r.State, "dynamic");
    }
    return records;
}

void BM_ArpScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int changedPercent = static_cast<int>(state.range(1));
    fakes::ResetAll();
    fakes::TempDir dir;
    fakes::TestEnv testEnv;
    const std::string db = dir.File("HostResource.db");
    CHostARPTable arp(db.c_str(), testEnv.env);
    arp.InitHostResDBTable();
    fakes::collector::SetRecords(fakes::collector::Getter::Arp, MakeRecords(count, 0, 0));
    for (int i = 0; i < kArpPeriod; ++i) arp.CheckHostResChanged();  // stores the snapshot

    int round = 1;
    for (auto _ : state) {
        state.PauseTiming();
        fakes::collector::SetRecords(fakes::collector::Getter::Arp, MakeRecords(count, changedPercent, round++));
        state.ResumeTiming();
        for (int i = 0; i < kArpPeriod; ++i) arp.CheckHostResChanged();  // one scan, eleven skipped calls
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_ArpScan)
    ->ArgNames({"records", "changedPercent"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
