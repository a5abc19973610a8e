// The processors: a two-socket Intel server and a Raspberry Pi 4 without
// "physical id" or topology, captured as /proc and /sys trees; the cases of
// offline CPUs, clusters that repeat core ids, containers without sysfs; then
// this machine against nproc and lscpu.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "collector/Collector.h"
#include "collector/files/InventoryText.h"
#include "collector/machine/Processors.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/SystemTool.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;

// Runs the processor collector over captured trees and small built ones, and compares a whole
// record as one line of text. Collect() gathers the records and Described() turns them into lines,
// so a wrong count, order or field shows up in a single comparison. The helpers for CPU lists,
// model names and ARM identities are also tested directly. The last test collects from the running
// machine and compares with system tools where they are present.
const std::string kFixtures = std::string(COLLECTOR_FIXTURES) + "/cpu/";

// A failed collection is reported but the records gathered so far are still returned, so the
// comparison in the caller runs as well.
std::vector<_ProcessorInfo> Collect(const cfgio::Fs& fs, std::string_view architecture = "x86_64") {
    std::vector<_ProcessorInfo> out;
    EXPECT_TRUE(cpu::CollectProcessorsFrom(fs, architecture, out));
    return out;
}

// SocketId, Cores, Threads, SpeedMHz, Name, Vendor, Architecture, Family, Model, Stepping, SpeedSource.
std::string Describe(const _ProcessorInfo& r) {
    // An empty field leaves two bars side by side: "aarch64||3" is an ARM record without a family.
    return std::to_string(r.SocketId) + "|" + std::to_string(r.Cores) + "|" + std::to_string(r.Threads) + "|" +
           std::to_string(r.SpeedMHz) + "|" + r.Name + "|" + r.Vendor + "|" + r.Architecture + "|" + r.Family + "|" +
           r.Model + "|" + r.Stepping + "|" + r.SpeedSource;
}

std::vector<std::string> Described(const std::vector<_ProcessorInfo>& records) {
    std::vector<std::string> out;
    for (const _ProcessorInfo& r : records) out.push_back(Describe(r));
    return out;
}

// Threads numbered across the sockets, the siblings after all first threads.
TEST(Processors, TwoSocketServer) {
    // The captured directory serves directly as the root. Each socket has two cores with two
    // threads, and the speed is the 3300 MHz maximum, not the 2.40GHz of the model name.
    const cfgio::Fs server{kFixtures + "x86-two-socket"};
    EXPECT_EQ(Described(Collect(server)),
              (std::vector<std::string>{
                  "0|2|4|3300|Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz|Intel|x86_64|6|79|1|max",
                  "1|2|4|3300|Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz|Intel|x86_64|6|79|1|max",
              }));
}

// A container that hides /sys: packages and cores from /proc/cpuinfo, the
// model name's speed (the current "cpu MHz" differs on every thread).
TEST(Processors, TwoSocketServerWithoutSysfs) {
    ConfigTree tree;
    // Only cpuinfo is laid, so there is no maximum to read and the speed falls back to the name:
    // 2.40GHz gives 2400, marked nominal.
    tree.WriteFixture("/proc/cpuinfo", "cpu/x86-two-socket/proc/cpuinfo");
    EXPECT_EQ(Described(Collect(tree.fs())),
              (std::vector<std::string>{
                  "0|2|4|2400|Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz|Intel|x86_64|6|79|1|nominal",
                  "1|2|4|2400|Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz|Intel|x86_64|6|79|1|nominal",
              }));
}

// No "physical id", no topology: one package, every CPU a core of its own; lscpu's ARM words.
TEST(Processors, ArmWithoutPhysicalId) {
    // The family stays empty, and r0p3 joins variant 0 and revision 3.
    const cfgio::Fs pi{kFixtures + "arm-no-physical-id"};
    EXPECT_EQ(Described(Collect(pi, "aarch64")),
              (std::vector<std::string>{"0|4|4|1800|Cortex-A72|ARM|aarch64||3|r0p3|max"}));
}

TEST(Processors, Topologies) {
    // The empty line at the end closes the entry, so entries can be joined with a plus; text
    // passed as extra must end its own lines. The 2445.406 MHz appear as 2445 in the expected
    // records.
    const auto entry = [](int cpu, const std::string& extra = "") {
        return "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\n" +
               "model name\t: AMD EPYC\nstepping\t: 1\ncpu MHz\t\t: 2445.406\n" + extra + "\n";
    };
    // Empty siblings leave core_cpus_list out altogether, which makes the collector rely on the
    // core ids.
    const auto topology = [](ConfigTree& tree, int cpu, const std::string& package, const std::string& core,
                             const std::string& siblings) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        tree.Write(dir + "physical_package_id", package + "\n");
        tree.Write(dir + "core_id", core + "\n");
        if (!siblings.empty()) tree.Write(dir + "core_cpus_list", siblings + "\n");
    };
    struct Case {
        const char* what;
        std::function<void(ConfigTree&)> lay;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"an offline CPU (no topology, no entry) counts with the first package, its core unknown",
         [&](ConfigTree& t) {
             t.Write("/sys/devices/system/cpu/possible", "0-3\n");
             t.Write("/proc/cpuinfo", entry(0) + entry(1) + entry(2));
             for (int cpu = 0; cpu < 3; ++cpu) topology(t, cpu, "0", std::to_string(cpu), std::to_string(cpu));
             // The directory exists but has no topology, and cpuinfo has no entry for CPU 3. It
             // adds a thread but no core, hence 3 cores and 4 threads.
             t.Mkdir("/sys/devices/system/cpu/cpu3");
         },
         {"0|3|4|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
        {"clusters that repeat core ids: the cores are told apart by their CPUs",
         [&](ConfigTree& t) {
             t.Write("/sys/devices/system/cpu/possible", "0-3\n");
             t.Write("/proc/cpuinfo", entry(0) + entry(1) + entry(2) + entry(3));
             // The core ids run 0, 1, 0, 1 while the sibling lists are 0, 1, 2, 3. Four different
             // lists make four cores.
             for (int cpu = 0; cpu < 4; ++cpu) topology(t, cpu, "0", std::to_string(cpu % 2), std::to_string(cpu));
         },
         {"0|4|4|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
        {"core ids alone (an older kernel): two threads per core",
         [&](ConfigTree& t) {
             t.Write("/sys/devices/system/cpu/possible", "0-3\n");
             t.Write("/proc/cpuinfo", entry(0) + entry(1) + entry(2) + entry(3));
             // The same ids without sibling lists: CPUs 0 and 2 share core 0, CPUs 1 and 3 share
             // core 1, so two cores remain.
             for (int cpu = 0; cpu < 4; ++cpu) topology(t, cpu, "0", std::to_string(cpu % 2), "");
         },
         {"0|2|4|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
        {"no possible list: the cpuN directories, by number (cpu1 and cpu10 offline)",
         [&](ConfigTree& t) {
             t.Write("/proc/cpuinfo", entry(0));
             // cpufreq and cpuidle begin like a CPU but have no number, so only three of the five
             // directories count as threads.
             for (const char* dir : {"cpu0", "cpu1", "cpu10", "cpufreq", "cpuidle"})
                 t.Mkdir(std::string("/sys/devices/system/cpu/") + dir);
         },
         {"0|1|3|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
        {"a package the machine does not number (-1) is socket 0",
         [&](ConfigTree& t) {
             t.Write("/sys/devices/system/cpu/possible", "0\n");
             t.Write("/proc/cpuinfo", entry(0));
             topology(t, 0, "-1", "0", "0");
         },
         {"0|1|1|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
        {"cpuinfo alone, without core ids: its \"cpu cores\"",
         [&](ConfigTree& t) {
             // Neither entry has a core id, so two threads are set against the one core that "cpu
             // cores" states.
             t.Write("/proc/cpuinfo",
                     entry(0, "physical id\t: 0\ncpu cores\t: 1\n") + entry(1, "physical id\t: 0\ncpu cores\t: 1\n"));
         },
         {"0|1|2|2445|AMD EPYC|AMD|x86_64|25|1|1|current"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigTree tree;
        c.lay(tree);
        EXPECT_EQ(Described(Collect(tree.fs())), c.expected);
    }
    // With neither cpuinfo nor sysfs the collector returns false and leaves the list empty.
    ConfigTree nothing;
    std::vector<_ProcessorInfo> none;
    EXPECT_FALSE(cpu::CollectProcessorsFrom(nothing.fs(), "x86_64", none));
    EXPECT_TRUE(none.empty());
}

TEST(Processors, CpuLists) {
    struct Case {
        const char* list;
        std::vector<int> cpus;
    };
    // Results are sorted and free of duplicates: "3,1-2,2" gives 1, 2, 3. One bad part voids the
    // whole list, so "0,,1" does not yield even CPU 0. 4294967296 is 2 to the power of 32 and
    // would become 0 if cut to 32 bits.
    const Case cases[] = {
        {"0-14\n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"0,2-3,8", {0, 2, 3, 8}},
        {"5", {5}},
        {"3,1-2,2", {1, 2, 3}},
        {"", {}},
        {"3-1", {}},
        {"0-x", {}},
        {"0,,1", {}},
        {"0-4294967296", {}},
        {"0-70000", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cpu::ParseCpuList(c.list), c.cpus) << c.list;
}

TEST(Processors, NamesAndSpeeds) {
    // Gigahertz are multiplied by 1000, so 1.80 gives 1800, while megahertz are taken as they are.
    // Zero means that the name states no usable speed.
    EXPECT_EQ(cpu::SpeedInModelName("Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz"), 1800);
    EXPECT_EQ(cpu::SpeedInModelName("Pentium III @ 866MHz"), 866);
    EXPECT_EQ(cpu::SpeedInModelName("AMD EPYC 7B13 64-Core Processor"), 0);
    EXPECT_EQ(cpu::SpeedInModelName("odd @ fast"), 0);
    EXPECT_EQ(cpu::SpeedInModelName("odd @ 3.2 parsecs"), 0);
    EXPECT_EQ(cpu::ArmCoreName("0x41", "0xd0c"), "Neoverse-N1");
    EXPECT_EQ(cpu::ArmCoreName("0x41", "0xfff"), "");
    // A part number means nothing without its implementer, so a known part alone gives no name.
    EXPECT_EQ(cpu::ArmCoreName("", "0xd08"), "");
    // A board whose core is not in the table: the model the hardware summary would give.
    const cpu::CpuInfo info = cpu::ParseCpuInfoEntries(
        "processor\t: 0\nCPU implementer\t: 0x51\nCPU part\t: 0x801\n"
        "CPU variant\t: 0xa\nCPU revision\t: 4\n\nHardware\t: Qualcomm SDM845\n");
    // The Hardware line stands after the empty line that closes the entry. It must not count as a
    // second processor, and reaches IdentityOf() as the machine's text.
    ASSERT_EQ(info.entries.size(), 1u);
    const cpu::Identity id = cpu::IdentityOf(info.entries[0], info.machineText);
    EXPECT_EQ(id.name, "Qualcomm SDM845");
    EXPECT_EQ(id.vendor, "Qualcomm");
    EXPECT_EQ(id.model, "4");
    // The variant is hexadecimal and is written in decimal: 0xa with revision 4 gives r10p4.
    EXPECT_EQ(id.stepping, "r10p4");
}

// This machine: the threads add up to `nproc --all` (the configured CPUs), the
// rest is what lscpu says.
TEST(ProcessorsLive, AgreesWithNprocAndLscpu) {
    std::vector<_ProcessorInfo> list;
    ASSERT_TRUE(CollectList(list));
    ASSERT_FALSE(list.empty());
    int threads = 0, cores = 0;
    for (const _ProcessorInfo& r : list) {
        threads += r.Threads;
        cores += r.Cores;
    }
    // Configured CPUs include those that are offline, so the threads must count them too.
    EXPECT_EQ(threads, sysconf(_SC_NPROCESSORS_CONF));
    if (systemtool::Present("nproc")) {
        const auto nproc = systemtool::Output("nproc --all");
        ASSERT_TRUE(nproc);
        EXPECT_EQ(std::to_string(threads), cfgio::Trim(*nproc));
    }

    // Placed after the thread checks, so these still run on a machine without lscpu.
    SKIP_WITHOUT_TOOL("lscpu");
    // The C locale keeps the labels in English, as they serve as keys below.
    const auto text = systemtool::Output("LC_ALL=C lscpu");
    ASSERT_TRUE(text);
    std::map<std::string, std::string> says;
    for (const auto line : cfgio::Lines(*text)) {
        const size_t colon = line.find(':');
        // emplace() keeps the first value when a label occurs again. The line is split at its
        // first colon, so a value may contain more of them.
        if (colon != std::string_view::npos)
            says.emplace(cfgio::Trim(line.substr(0, colon)), cfgio::Trim(line.substr(colon + 1)));
    }
    const _ProcessorInfo& first = list.front();
    // A label that lscpu does not print reads as an empty text here, so the field of the record
    // must then be empty as well.
    EXPECT_EQ(first.Architecture, says["Architecture"]);
    EXPECT_EQ(first.Family, says["CPU family"]);
    EXPECT_EQ(first.Model, says["Model"]);
    EXPECT_EQ(first.Stepping, says["Stepping"]);
    if (says.count("Model name")) {
        EXPECT_EQ(first.Name, inventory::CollapseBlanks(says["Model name"]));
    }
    if (says.count("CPU max MHz")) {
        EXPECT_STREQ(first.SpeedSource, "max");
        EXPECT_EQ(first.SpeedMHz, std::lround(std::stod(says["CPU max MHz"])));
    }
    if (says["Socket(s)"] != "-" && !says["Socket(s)"].empty()) {
        EXPECT_EQ(std::to_string(list.size()), says["Socket(s)"]);
    }
    // The cores of the online CPUs, when all are online.
    const auto online = systemtool::Output("LC_ALL=C lscpu -p=SOCKET,CORE");
    ASSERT_TRUE(online);
    std::set<std::string> onlineCores;
    int onlineThreads = 0;
    for (const auto line : cfgio::Lines(*online)) {
        if (line.empty() || line[0] == '#') continue;
        // Threads of one core print the same pair, so the set counts cores while the counter
        // counts threads: 0,0 0,1 0,0 0,1 gives two cores and four threads.
        onlineCores.insert(std::string(line));
        ++onlineThreads;
    }
    // With a CPU offline lscpu prints fewer lines than there are configured threads, and the core
    // counts could not be compared.
    if (onlineThreads == threads) {
        EXPECT_EQ(cores, static_cast<int>(onlineCores.size()));
    }
}

}  // namespace
