// The first inventory of the package sources on a machine of n installed
// packages: the software list (status file and every file list) and the owner
// index that the start-up items ask next (every file list again), in a process
// that has nothing in memory yet. The cost per package should stay flat as n
// grows: each list is read once and found again by the second pass.
//
// The generated dpkg tree (status + info/*.list) lives in a temporary
// directory. By default n is 1k and 10k; COLLECTOR_BENCH_LARGE=1 adds 100k
// and 1M (minutes and a million small files).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/cache/Memo.h"
#include "collector/packages/InstalledSoftware.h"
#include "collector/packages/PackageOwners.h"

namespace {

namespace fs = std::filesystem;
using namespace cvncollector;

// A dpkg database of `count` packages, each with a file list of a few lines
// under /usr and one configuration file.
class DpkgTree {
public:
    explicit DpkgTree(int count) {
        char pattern[] = "/tmp/collector-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        const fs::path info = fs::path(root_) / "var/lib/dpkg/info";
        fs::create_directories(info);
        std::ofstream status(fs::path(root_) / "var/lib/dpkg/status", std::ios::binary);
        for (int i = 0; i < count; ++i) {
            const std::string name = "p" + std::to_string(i);
            // Short stanzas: a million of them stay below the status file's read limit.
            status << "Package: " << name << "\nStatus: install ok installed\nVersion: 1." << i % 97 << "\n\n";
            std::ofstream list(info / (name + ".list"), std::ios::binary);
            list << "/.\n/usr\n/usr/share\n/usr/share/doc\n/usr/share/doc/" << name << "\n/usr/share/doc/" << name
                 << "/copyright\n/etc\n/etc/" << name << ".conf\n";
        }
    }
    ~DpkgTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    DpkgTree(const DpkgTree&) = delete;
    DpkgTree& operator=(const DpkgTree&) = delete;
    cfgio::Fs Root() const { return cfgio::Fs{root_}; }

private:
    std::string root_;
};

// Made once per size for all repetitions.
DpkgTree& TreeOf(int count) {
    static std::map<int, std::unique_ptr<DpkgTree>> trees;
    auto& tree = trees[count];
    if (!tree) tree = std::make_unique<DpkgTree>(count);
    return *tree;
}

// Long after the tree was written: no input is too recent to be kept.
struct timespec Later() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 3600;
    return now;
}

void BM_FirstPackageInventory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    unsetenv("CVN_HOST_HOME");  // nothing kept in files: every run reads
    cache::ScopedClock clock(&Later);
    const cfgio::Fs root = TreeOf(count).Root();
    for (auto _ : state) {
        cache::ForgetInMemory();  // as a new process
        std::vector<_HostSoftware> software;
        if (!inventory::CollectSoftwareFrom(root, software) || software.size() != static_cast<size_t>(count)) {
            state.SkipWithError("the software list is not complete");
            break;
        }
        const auto owner = packages::OwnerOf(root, "/etc/p" + std::to_string(count / 2) + ".conf");
        if (!owner) {
            state.SkipWithError("the owner index is not complete");
            break;
        }
        benchmark::DoNotOptimize(software.data());
    }
    state.counters["per_package"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000);
    const char* large = std::getenv("COLLECTOR_BENCH_LARGE");
    if (large != nullptr && *large == '1') b->Arg(100000)->Arg(1000000);
    b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

BENCHMARK(BM_FirstPackageInventory)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
