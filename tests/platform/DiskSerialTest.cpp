// The serial of the system disk as the kernel and udev keep it, read from a
// fixture tree laid out like /sys and /run/udev: virtio, NVMe, a SCSI disk
// known only to udev, and a volume over partitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/LinuxEnv.h"
#include "tests/fakes/TempDir.h"

namespace {

namespace fs = std::filesystem;

class DiskSerialTree : public ::testing::Test {
protected:
    void SetUp() override {
        // virtio: the serial beside the disk; the root file system on vda1.
        const std::string vda = "sys/devices/pci0000:00/0000:00:04.0/virtio2/block/vda";
        Write(vda + "/serial", "vd-0001\n");
        Write(vda + "/dev", "253:0\n");
        Write(vda + "/vda1/partition", "1\n");
        Write(vda + "/vda2/partition", "2\n");
        Link("sys/dev/block/253:1", "../../devices/pci0000:00/0000:00:04.0/virtio2/block/vda/vda1");
        Link("sys/class/block/vda2", "../../devices/pci0000:00/0000:00:04.0/virtio2/block/vda/vda2");
        // LVM over vda2.
        Write("sys/devices/virtual/block/dm-0/dev", "254:0\n");
        fs::create_directories(Path("sys/devices/virtual/block/dm-0/slaves/vda2"));
        Link("sys/dev/block/254:0", "../../devices/virtual/block/dm-0");
        // A volume over two disks has no one disk.
        Write("sys/devices/virtual/block/dm-1/dev", "254:1\n");
        fs::create_directories(Path("sys/devices/virtual/block/dm-1/slaves/vda2"));
        fs::create_directories(Path("sys/devices/virtual/block/dm-1/slaves/sda1"));
        Link("sys/dev/block/254:1", "../../devices/virtual/block/dm-1");

        // NVMe: the serial on the controller, the namespace's device.
        const std::string nvme = "sys/devices/pci0000:00/0000:00:05.0/nvme/nvme0";
        Write(nvme + "/serial", "  S5GXNX0T123456Z     \n");
        Write(nvme + "/nvme0n1/dev", "259:0\n");
        Link(nvme + "/nvme0n1/device", "..");
        Write(nvme + "/nvme0n1/nvme0n1p2/partition", "2\n");
        Link("sys/dev/block/259:2", "../../devices/pci0000:00/0000:00:05.0/nvme/nvme0/nvme0n1/nvme0n1p2");

        // SCSI: a blank sysfs serial, so udev's record tells.
        const std::string sda = "sys/devices/pci0000:00/0000:00:06.0/host0/target0:0:0/0:0:0:0/block/sda";
        Write(sda + "/dev", "8:0\n");
        Write(sda + "/serial", "   \n");
        Write(sda + "/sda1/partition", "1\n");
        Link("sys/dev/block/8:1", "../../devices/pci0000:00/0000:00:06.0/host0/target0:0:0/0:0:0:0/block/sda/sda1");
        Write("run/udev/data/b8:0",
              "S:disk/by-id/scsi-0QEMU\nE:ID_SERIAL=QEMU_HARDDISK_ZA1B2C3D\n"
              "E:ID_SERIAL_SHORT=  ZA1B2C3D \nG:systemd\n");

        // A disk that nothing names.
        Write("sys/devices/virtual/block/loop0/dev", "7:0\n");
        Link("sys/dev/block/7:0", "../../devices/virtual/block/loop0");
    }

    std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        std::ofstream(Path(relative)) << text;
    }
    void Link(const std::string& relative, const std::string& target) {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        fs::create_directory_symlink(target, Path(relative));
    }

    fakes::TempDir dir_;
};

TEST_F(DiskSerialTree, FromSysfsThenUdevForTheDiskUnderTheRootDevice) {
    struct Case {
        unsigned major, minor;
        std::optional<std::string> serial;
    };
    const Case cases[] = {
        {253, 1, "vd-0001"},          // a partition of a virtio disk
        {254, 0, "vd-0001"},          // LVM over one of its partitions
        {259, 2, "S5GXNX0T123456Z"},  // NVMe, trimmed
        {8, 1, "ZA1B2C3D"},           // udev's ID_SERIAL_SHORT, trimmed
        {254, 1, std::nullopt},       // over two disks
        {7, 0, std::nullopt},         // no serial anywhere
        {9, 9, std::nullopt},         // no such device
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostres::ReadDiskSerial(dir_.path(), c.major, c.minor), c.serial) << c.major << ":" << c.minor;
}

}  // namespace
