/*
 * Checks how CPU, memory, network and mount figures are parsed from proc text and written into a
 * _SysResource record. The parsers get plain text first, then BuildSysResourceRecord gets known
 * facts, and CollectSysResourceFrom finally runs the whole path over a fake tree.
 */
#include "collector/machine/SysResource.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(ProcStat, BusyShareBetweenTwoSamples) {
    const auto t = ParseProcStat(Fixture("proc-stat"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->busy, 1500u);
    EXPECT_EQ(t->total, 10000u);
    // An all-zero earlier sample gives the share since the counters began: 1500 of 10000 is 15.0.
    EXPECT_EQ(CpuUsageText(CpuTimes{}, *t), "15.0");
    // Two equal samples have no elapsed total to divide by, so the text is "0.0".
    EXPECT_EQ(CpuUsageText(*t, *t), "0.0");
    EXPECT_EQ(CpuUsageText(CpuTimes{2000, 20000}, *t), "0.0");  // counters went back (a new boot)
    // Only the differences count: busy grew by 1000 and so did total, hence 100.0.
    EXPECT_EQ(CpuUsageText(CpuTimes{1500, 10000}, CpuTimes{2500, 11000}), "100.0");
    EXPECT_EQ(ParseProcStat("cpu0 1 2 3 4\n"), std::nullopt);
    EXPECT_EQ(ParseProcStat("cpu 1 2 x 4\n"), std::nullopt);
}

TEST(Meminfo, AvailableOrWhatOldKernelsGive) {
    const auto m = ParseMeminfo(Fixture("meminfo"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->totalKiB, 16303340u);
    EXPECT_EQ(m->availableKiB, 12000000u);
    const auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n");
    ASSERT_TRUE(old);
    // Without a MemAvailable line the value is the sum of free, buffers and cached: 100 + 20 + 30.
    EXPECT_EQ(old->availableKiB, 150u);
    EXPECT_EQ(ParseMeminfo("MemFree: 1 kB\n"), std::nullopt);
}

TEST(NetDev, BytesOfOneInterface) {
    EXPECT_EQ(ParseInterfaceBytes(Fixture("net-dev"), "eth0"), 8000000u);
    EXPECT_EQ(ParseInterfaceBytes(Fixture("net-dev"), "wlan0"), std::nullopt);
    // A row with too few counters gives nullopt, not a figure made from the columns it has.
    EXPECT_EQ(ParseInterfaceBytes("eth0: 1 2 3\n", "eth0"), std::nullopt);
}

TEST(Mounts, LocalDisksOnceEach) {
    const std::vector<DiskMount> disks = ParseDiskMounts(Fixture("mounts"));
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].source, "/dev/nvme0n1p2");
    EXPECT_EQ(disks[0].mountPoint, "/");
    EXPECT_EQ(disks[1].mountPoint, "/boot/efi");
    EXPECT_EQ(disks[2].mountPoint, "/media/My Disk");  // "\040" is a blank
}

TEST(SysResourceRecord, SizesInMegabytes) {
    SysResourceFacts f;
    f.cpuUsage = "12.5";
    f.memory = MemoryFacts{16303340, 12000000};
    f.diskTotalBytes = 512ull << 30;
    f.diskFreeBytes = 100ull << 30;
    f.sysDiskTotalBytes = 256ull << 30;
    f.sysDiskFreeBytes = 50ull << 30;
    f.diskCount = 2;
    f.networkUsage = "1.5KB/s";
    f.bandwidth = "1000 Mb/s";
    _SysResource r;
    BuildSysResourceRecord(f, r);
    EXPECT_EQ(Text(r.cpuUsage), "12.5");
    // Sizes are cut down to whole megabytes, not rounded: 16303340 / 1024 is 15921.2, and the free
    // 12000000 / 1024 is 11718.75 but prints 11718.
    EXPECT_EQ(Text(r.memTotal), "15921MB");
    EXPECT_EQ(Text(r.memFree), "11718MB");
    EXPECT_EQ(Text(r.diskTotal), "524288MB");
    EXPECT_EQ(Text(r.diskFree), "102400MB");
    EXPECT_EQ(Text(r.sysDiskTotal), "262144MB");
    EXPECT_EQ(Text(r.sysDiskFree), "51200MB");
    EXPECT_EQ(Text(r.networkUsage), "1.5KB/s");
    EXPECT_EQ(Text(r.bandwidth), "1000 Mb/s");
    EXPECT_EQ(Text(r.logicdisknum), "2");
    EXPECT_EQ(Text(r.logicDiskTotal), "524288MB");
}

TEST(SysResourceTree, NeedsProcStat) {
    inventory_test::Tree tree;
    _SysResource r;
    EXPECT_FALSE(CollectSysResourceFrom(tree.fs(), r));
    tree.Write("/proc/stat", Fixture("proc-stat"));
    tree.Write("/proc/meminfo", Fixture("meminfo"));
    ASSERT_TRUE(CollectSysResourceFrom(tree.fs(), r));
    EXPECT_EQ(Text(r.memTotal), "15921MB");
    // A missing mounts file does not fail the collection; it counts as no disks.
    EXPECT_EQ(Text(r.logicdisknum), "0");
    EXPECT_NE(Text(r.sysDiskTotal), "");  // statvfs of the tree's root
}

}  // namespace
