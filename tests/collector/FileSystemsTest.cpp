// The mounted file systems: mountinfo texts of a host and of this container,
// sizes from a table standing for statvfs, then this machine against findmnt.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collector/Collector.h"
#include "collector/machine/FileSystems.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/SystemTool.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

std::vector<std::string> Describe(const std::vector<mounts::Mount>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.target + " " + m.type + " " + m.source + (m.readOnly ? " ro" : ""));
    return out;
}

// Sizes by mount point; a point not listed has no blocks (proc, sysfs ...).
mounts::UsageOf Sizes(std::map<std::string, mounts::Usage> sizes) {
    return [sizes](const std::string& target) -> std::optional<mounts::Usage> {
        const auto found = sizes.find(target);
        if (found == sizes.end()) return mounts::Usage{0, 0};
        return found->second;
    };
}

TEST(FileSystems, MountInfoOfAHost) {
    EXPECT_EQ(
        Describe(mounts::ParseMountInfo(Fixture("mounts/host"))),
        (std::vector<std::string>{
            "/sys sysfs sysfs", "/proc proc proc", "/dev devtmpfs udev", "/dev/pts devpts devpts", "/run tmpfs tmpfs",
            "/ ext4 /dev/nvme0n1p2", "/sys/fs/cgroup cgroup2 cgroup2", "/boot/efi vfat /dev/nvme0n1p1",
            // The blank of the path is written \040; a read-only mount says so in either option list.
            "/media/usb disk ext4 /dev/sdb1 ro",
            // A part of a file system mounted elsewhere names the part, as findmnt does.
            "/mnt/data ext4 /dev/nvme0n1p2[/srv/data]", "/mnt/iso iso9660 /dev/sr0 ro", "/run/user/1000 tmpfs tmpfs",
            "/run/user/1000 tmpfs tmpfs"}));
}

TEST(FileSystems, OnlyFileSystemsWithBlocksOnceByMountPoint) {
    ConfigTree tree;
    tree.WriteFixture("/proc/self/mountinfo", "mounts/host");
    std::vector<_FileSystemInfo> list;
    ASSERT_TRUE(mounts::CollectFileSystemsFrom(tree.fs(),
                                               Sizes({{"/", {500'000'000'000, 120'000'000'000}},
                                                      {"/dev", {8'000'000'000, 8'000'000'000}},
                                                      {"/run", {1'650'000'000, 1'640'000'000}},
                                                      {"/boot/efi", {536'000'000, 530'000'000}},
                                                      {"/media/usb disk", {32'000'000'000, 0}},
                                                      {"/mnt/data", {500'000'000'000, 120'000'000'000}},
                                                      {"/run/user/1000", {4'194'304, 4'194'304}}}),
                                               list));
    std::vector<std::string> got;
    for (const auto& r : list)
        got.push_back(std::string(r.MountPoint) + " " + r.Device + " " + r.Type + " " + std::to_string(r.TotalSize) +
                      " " + std::to_string(r.FreeSize) + " " + std::to_string(r.ReadOnly));
    // /mnt/iso shows no blocks here (no medium): it is left out like the pseudo file systems.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/dev udev devtmpfs 8000000000 8000000000 0",
                       "/run tmpfs tmpfs 1650000000 1640000000 0",
                       "/ /dev/nvme0n1p2 ext4 500000000000 120000000000 0",
                       "/boot/efi /dev/nvme0n1p1 vfat 536000000 530000000 0",
                       "/media/usb disk /dev/sdb1 ext4 32000000000 0 1",
                       "/mnt/data /dev/nvme0n1p2[/srv/data] ext4 500000000000 120000000000 0",
                       // Mounted twice: the later (visible) one, at the place of the first.
                       "/run/user/1000 tmpfs tmpfs 4194304 4194304 0",
                   }));
}

TEST(FileSystems, TheContainersOwnTable) {
    ConfigTree tree;
    tree.WriteFixture("/proc/self/mountinfo", "mounts/container");
    std::vector<_FileSystemInfo> list;
    ASSERT_TRUE(mounts::CollectFileSystemsFrom(
        tree.fs(), Sizes({{"/", {270'553'174'016, 61'561'225'216}}, {"/dev/shm", {25'270'341'632, 25'270'341'632}}}),
        list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].MountPoint, "/dev/shm");
    EXPECT_STREQ(list[1].MountPoint, "/");
    EXPECT_STREQ(list[1].Device, "/dev/vda");
}

TEST(FileSystems, NoMountTableFails) {
    ConfigTree empty;
    std::vector<_FileSystemInfo> list;
    EXPECT_FALSE(mounts::CollectFileSystemsFrom(empty.fs(), Sizes({}), list));
    EXPECT_TRUE(mounts::ParseMountInfo("1 2 3\n\n").empty());
}

// This machine: the same file systems as `findmnt --df` (one per mount point,
// the visible one), the same devices, types and sizes, free space within 1%.
TEST(FileSystemsLive, AgreesWithFindmnt) {
    SKIP_WITHOUT_TOOL("findmnt");
    const auto json = systemtool::Json("findmnt -J -D -b -o TARGET,SOURCE,FSTYPE,SIZE,AVAIL,OPTIONS");
    ASSERT_TRUE(json) << "findmnt gave no JSON";
    std::map<std::string, nlohmann::json> expected;
    for (const auto& fs : json->at("filesystems")) expected[fs.value("target", "")] = fs;
    std::vector<_FileSystemInfo> list;
    ASSERT_TRUE(CollectList(list));
    ASSERT_EQ(list.size(), expected.size());
    for (const auto& r : list) {
        SCOPED_TRACE(r.MountPoint);
        ASSERT_EQ(expected.count(r.MountPoint), 1u);
        const nlohmann::json& fs = expected[r.MountPoint];
        EXPECT_EQ(r.Device, fs.value("source", ""));
        EXPECT_EQ(r.Type, fs.value("fstype", ""));
        const auto number = [&](const char* key) {
            return fs[key].is_number() ? fs[key].get<int64_t>() : std::stoll(fs[key].get<std::string>());
        };
        EXPECT_EQ(r.TotalSize, number("size"));
        EXPECT_LE(std::llabs(r.FreeSize - number("avail")), r.TotalSize / 100);
        const std::string options = "," + fs.value("options", "") + ",";
        EXPECT_EQ(r.ReadOnly == 1, options.find(",ro,") != std::string::npos);
    }
}

}  // namespace
