// The processes that can hold files: /proc's ids without the kernel's threads,
// which are known only where process 2 carries the kernel's thread mark.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collector/machine/ListenPorts.h"
#include "collector/machine/Processes.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;

// kthreadd's flags carry PF_KTHREAD (0x00200000); an ordinary process's do not.
constexpr const char* kKthreaddStat = "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 15\n";
constexpr const char* kShellStat = "2 (a (b) c) S 1 2 2 0 -1 4194560 0 0 0 0 0 3 0 0 20 0 1 0 15\n";

void LayOut(ConfigTree& tree, const char* pid2Stat) {
    for (const char* pid : {"1", "2", "3", "10", "25", "100", "9"})
        tree.Write(std::string("/proc/") + pid + "/comm", "x\n");
    tree.Mkdir("/proc/self").Mkdir("/proc/net");
    if (pid2Stat != nullptr) tree.Write("/proc/2/stat", pid2Stat);
    tree.Write("/proc/2/task/2/children", "3 9 25 ");
}

TEST(Processes, KernelThreadsArePassedOverOnlyWhenProcessTwoIsTheKernelsThreadDaemon) {
    const struct {
        const char* pid2Stat;
        std::vector<int32_t> expected;
    } cases[] = {
        {kKthreaddStat, {1, 10, 100}},
        {kShellStat, {1, 2, 3, 9, 10, 25, 100}},  // a container's process 2 and its children
        {nullptr, {1, 2, 3, 9, 10, 25, 100}},
        {"2 (kthreadd S 0 0 0 0 -1 2129984\n", {1, 2, 3, 9, 10, 25, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid2Stat ? c.pid2Stat : "no stat");
        ConfigTree tree;
        LayOut(tree, c.pid2Stat);
        EXPECT_EQ(procs::UserProcessIds(tree.fs()), c.expected);
    }
}

TEST(Processes, ThisMachineKeepsItselfAndNoKernelThread) {
    const auto pids = procs::UserProcessIds(cfgio::ThisMachine());
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int32_t>(getpid())), pids.end());
    for (const int32_t pid : pids) {
        // A kernel thread runs no program and has an empty command line; a process may lose both only when it ends.
        const auto stat = cfgio::ReadFile(cfgio::ThisMachine(), "/proc/" + std::to_string(pid) + "/stat", 4096);
        if (!stat) continue;
        const auto w = cfgio::Words(std::string_view(*stat).substr(stat->rfind(')') + 1));
        ASSERT_GE(w.size(), 7u);
        EXPECT_EQ(std::stoull(std::string(w[6])) & 0x00200000u, 0u) << pid << " is a kernel thread";
    }
}

TEST(Processes, ASocketOfAKernelThreadsIdIsNotLookedFor) {
    // A listed kernel thread is not read: the socket is the lower user process's.
    ConfigTree tree;
    LayOut(tree, kKthreaddStat);
    tree.Write("/proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 900 1\n");
    tree.Write("/proc/9/comm", "kworker\n").Link("/proc/9/fd/3", "socket:[900]");
    tree.Write("/proc/10/comm", "nginx\n")
        .Link("/proc/10/exe", "/usr/sbin/nginx")
        .Link("/proc/10/fd/6", "socket:[900]");
    tree.Write("/proc/100/comm", "late\n").Link("/proc/100/fd/7", "socket:[900]");
    std::vector<_ListenPortInfo> list;
    ASSERT_TRUE(ports::CollectListenPortsFrom(tree.fs(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Pid, 10);
    EXPECT_STREQ(list[0].ProcessName, "nginx");
    EXPECT_STREQ(list[0].ExePath, "/usr/sbin/nginx");
}

}  // namespace
