#include "collector/machine/HardwareSummary.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(CpuInfo, ModelVendorAndCount) {
    const CpuFacts x86 = ParseCpuInfo(Fixture("cpuinfo-x86"));
    EXPECT_EQ(x86.model, "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz");
    EXPECT_EQ(x86.vendor, "Intel");
    EXPECT_EQ(x86.logicalCount, 2);
    const CpuFacts arm = ParseCpuInfo(Fixture("cpuinfo-arm"));
    EXPECT_EQ(arm.model, "BCM2835");
    EXPECT_EQ(arm.vendor, "ARM");
    EXPECT_EQ(arm.logicalCount, 2);
    // One line has no colon and the other has an empty key; neither may be counted as a processor.
    const CpuFacts none = ParseCpuInfo("no colon here\n:\n");
    EXPECT_EQ(none.model, "");
    EXPECT_EQ(none.logicalCount, 0);
}

TEST(Memory, TotalIsRoundedToTheInstalledSize) {
    EXPECT_EQ(ParseMemTotalKiB(Fixture("meminfo")), 16303340u);
    // A missing or non-numeric total is reported as no value, which keeps it apart from a real
    // number such as zero.
    EXPECT_EQ(ParseMemTotalKiB("MemFree: 1 kB\n"), std::nullopt);
    EXPECT_EQ(ParseMemTotalKiB("MemTotal: abc kB\n"), std::nullopt);
    struct Case {
        uint64_t kib, mib;
        const char* text;
    };
    // The kernel reports less than the installed memory, so sizes are rounded up in steps that
    // grow with the size. 3900000 KiB is about 3808.6 MiB and goes up to 15 * 256 = 3840, while
    // 16303340 KiB is about 15921.2 MiB and goes to 16384, not to 63 * 256 = 16128. An exact size
    // such as 8388608 KiB stays at 8192.
    const Case cases[] = {
        {16303340, 16384, "16 GB"}, {24680648, 24576, "24 GB"}, {3900000, 3840, "3.75 GB"},
        {8388608, 8192, "8 GB"},    {1000, 256, "256 MB"},      {8000000, 7936, "7.75 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstalledMemoryMiB(c.kib), c.mib) << c.kib;
        // Takes the expected size from the table, so a rounding error does not also fail the text
        // check. 3840 / 1024 gives the 3.75 GB.
        EXPECT_EQ(MemoryText(c.mib), c.text) << c.mib;
    }
}

// Units are powers of 1000, as on disk labels. Two trillion bytes become "2 TB", but 1.5 TB stays
// in the smaller unit as "1500 GB", and a small disk keeps one decimal, as in "8.0 GB".
TEST(Disk, SizesInDecimalUnits) {
    EXPECT_EQ(DiskSizeText(256060514304ull), "256 GB");
    EXPECT_EQ(DiskSizeText(2000398934016ull), "2 TB");
    EXPECT_EQ(DiskSizeText(1500301910016ull), "1500 GB");
    EXPECT_EQ(DiskSizeText(8000000000ull), "8.0 GB");
    EXPECT_EQ(DiskSizeText(500000000ull), "500 MB");
}

// Builds one 128-byte EDID base block. It starts out all zero, so whatever is not set here reads
// as absent.
std::string Edid(bool withName) {
    std::string e(128, '\0');
    // EDID blocks start with this fixed pattern; the badHeader case below changes one byte of it
    // to have the block refused.
    const unsigned char header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    for (int i = 0; i < 8; ++i) e[i] = static_cast<char>(header[i]);
    e[8] = 0x10;  // "DEL": D=4 E=5 L=12 in three 5-bit letters
    e[9] = static_cast<char>(0xac);
    // The product code is stored low byte first, so c1 a0 reads as 0xa0c1.
    e[10] = static_cast<char>(0xc1);
    e[11] = static_cast<char>(0xa0);
    if (withName) {
        // Offset 72 starts one of the block's 18-byte descriptors. Tag 0xfc in its byte 3 marks a
        // monitor name, and the text fills the 13 bytes from byte 5.
        e[72 + 3] = static_cast<char>(0xfc);
        // Ten characters, a newline that ends the name and two spaces of padding make exactly 13
        // bytes, so replace overwrites the field without changing the block's length.
        const std::string name = "DELL U2415\n  ";
        e.replace(72 + 5, name.size(), name);
    }
    return e;
}

TEST(Edid, MakerNameAndProductCode) {
    const auto monitor = ParseEdid(Edid(true));
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->maker, "DEL");
    EXPECT_EQ(monitor->name, "DELL U2415");
    EXPECT_EQ(monitor->productCode, 0xa0c1);
    // A monitor without a name is still a valid result; only a damaged or short block gives none.
    const auto nameless = ParseEdid(Edid(false));
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->name, "");
    // 127 bytes is one short of a full block, the closest length that must be refused.
    EXPECT_EQ(ParseEdid(Edid(true).substr(0, 127)), std::nullopt);
    std::string badHeader = Edid(true);
    badHeader[0] = 1;
    EXPECT_EQ(ParseEdid(badHeader), std::nullopt);
    EXPECT_EQ(ParseEdid(""), std::nullopt);
}

TEST(Disk, SerialFromTheUnitSerialNumberPage) {
    EXPECT_EQ(ParseVpdSerial(std::string("\x00\x80\x00\x0d  S21NNXAG123", 17)), "S21NNXAG123");
    EXPECT_EQ(ParseVpdSerial(std::string("\x00\x83\x00\x04"
                                         "ABCD",
                                         8)),
              "");
    EXPECT_EQ(ParseVpdSerial(std::string("\x00\x80\x01\x00"
                                         "SHORT",
                                         9)),
              "SHORT");  // length beyond the data
    EXPECT_EQ(ParseVpdSerial(std::string("\x00\x80", 2)), "");
}

TEST(Disk, RootMountFromMountinfo) {
    const auto root = ParseRootMount(Fixture("mountinfo"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->majorMinor, "259:2");
    EXPECT_EQ(root->source, "/dev/nvme0n1p2");
    const auto btrfs = ParseRootMount(Fixture("mountinfo-btrfs"));
    ASSERT_TRUE(btrfs);
    // Btrfs mounts carry an anonymous device number, which has no entry under /sys/dev/block, so
    // the source is the usable way to the disk.
    EXPECT_EQ(btrfs->majorMinor, "0:31");
    EXPECT_EQ(btrfs->source, "/dev/sda2");
    // The fourth field is "/" here as well, but the mount point is the fifth, /proc. Matching the
    // wrong field would take this line for the root mount.
    EXPECT_EQ(ParseRootMount("22 28 0:21 / /proc rw - proc proc rw\nshort line\n"), std::nullopt);
}

TEST(Names, ChassisAndShortVendors) {
    EXPECT_EQ(ChassisTypeName("3"), "Desktop");
    EXPECT_EQ(ChassisTypeName("10"), "Notebook");
    // Unknown, out-of-range and non-numeric codes give an empty text, so no made-up type reaches
    // the report.
    EXPECT_EQ(ChassisTypeName("0"), "");
    EXPECT_EQ(ChassisTypeName("99"), "");
    EXPECT_EQ(ChassisTypeName("x"), "");
    // A short form in brackets wins over the full name; without brackets the name stays as it is.
    EXPECT_EQ(ShortVendor("Advanced Micro Devices, Inc. [AMD/ATI]"), "AMD/ATI");
    EXPECT_EQ(ShortVendor("NVIDIA Corporation"), "NVIDIA Corporation");
}

TEST(HardwareRecord, GroupsReadWellInTheReport) {
    HardwareFacts f;
    f.cpu = {"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", "Intel", 8};
    f.memTotalKiB = 16303340;
    f.boardVendor = "LENOVO";
    f.boardName = "20L5CTO1WW";
    f.biosVendor = "LENOVO";
    f.biosVersion = "N24ET75W (1.50 )";
    f.biosDate = "04/27/2023";
    f.systemVendor = "LENOVO";
    f.productName = "20L5CTO1WW";
    f.chassis = "Notebook";
    f.diskModel = "Samsung SSD 970 EVO Plus 1TB";
    f.diskBytes = 1000204886016ull;
    f.diskSerial = "S4EWNX0N123456";
    f.displayAdapters = {{"Intel Corporation", "UHD Graphics 620"},
                         {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"}};
    f.monitors = {Monitor{"DEL", "DELL U2415", 0xa0c1}, Monitor{"AUO", "", 0x303d}};
    f.networkAdapters = {"Intel Corporation Ethernet Connection (4) I219-LM", "Intel Corporation Wireless 8265 / 8275"};
    // Declared without an initializer, so the zero checks on the reserved bytes at the end depend
    // on BuildHardwareRecord writing them.
    _HostHardware r;
    BuildHardwareRecord(f, r);
    EXPECT_EQ(Text(r.CPU), "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz");
    EXPECT_EQ(Text(r.CPUText), "Intel");
    EXPECT_EQ(Text(r.Mem), "16 GB");
    EXPECT_EQ(Text(r.MemText), " 容量(MB)：");
    // The label in MemText ends with a colon, and the number that belongs after it is kept here in
    // MiB.
    EXPECT_EQ(r.MemNumber, 16384);
    EXPECT_EQ(Text(r.MainBord), "20L5CTO1WW");
    EXPECT_EQ(Text(r.MainBordText), " 厂商：LENOVO");
    EXPECT_EQ(Text(r.HardDiskText1), "Samsung SSD 970 EVO Plus 1TB");
    EXPECT_EQ(Text(r.HardDiskText2), " 1 TB");
    EXPECT_EQ(Text(r.HDSN), "S4EWNX0N123456");
    // Only the first adapter is split, with the vendor here and the device at the start of
    // DisplayCardText; later adapters follow there in full after a semicolon.
    EXPECT_EQ(Text(r.DisplayCard), "Intel Corporation");
    EXPECT_EQ(Text(r.DisplayCardText),
              " UHD Graphics 620; Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(Text(r.Display), "DELL U2415");
    // The second monitor has no name, so its maker and hexadecimal product code form one: AUO and
    // 0x303d give "AUO303D".
    EXPECT_EQ(Text(r.DisplayText), " 厂商：DEL; AUO303D (AUO)");
    EXPECT_EQ(Text(r.Bios), "N24ET75W (1.50 )");
    EXPECT_EQ(Text(r.BiosText), " (LENOVO, 04/27/2023)");
    EXPECT_EQ(Text(r.NetCard),
              "Intel Corporation Ethernet Connection (4) I219-LM; Intel Corporation Wireless 8265 / 8275");
    EXPECT_EQ(Text(r.NetCardText), "");
    // Read one after the other, these three fields give "LENOVO Notebook 20L5CTO1WW", which is why
    // the first two end in a space.
    EXPECT_EQ(Text(r.ComputerText1), "LENOVO ");
    EXPECT_EQ(Text(r.ComputerText2), "Notebook ");
    EXPECT_EQ(Text(r.Computer), "20L5CTO1WW");
    for (uint8_t b : r.reserved256) EXPECT_EQ(b, 0);
    for (uint8_t b : r.reserved2320) EXPECT_EQ(b, 0);
    for (uint8_t b : r.reserved4050) EXPECT_EQ(b, 0);
}

TEST(HardwareRecord, NothingKnownGivesAnEmptyRecord) {
    _HostHardware r;
    // The 0x55 fill makes each byte that is not overwritten visible. The comparison with a zero
    // record also shows that labels such as the one for memory are left out when there is no
    // value.
    std::memset(&r, 0x55, sizeof r);
    BuildHardwareRecord(HardwareFacts{}, r);
    const _HostHardware zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
}

class HardwareTree : public ::testing::Test {
protected:
    // Creates a PCI device directory with its three identification files, each ending in a newline
    // as sysfs writes them. The links to the device are left to the tests.
    void Pci(const std::string& address, const char* vendor, const char* device, const char* cls) {
        const std::string dir = "/sys/devices/pci0000:00/" + address;
        tree_.Write(dir + "/vendor", std::string(vendor) + "\n");
        tree_.Write(dir + "/device", std::string(device) + "\n");
        tree_.Write(dir + "/class", std::string(cls) + "\n");
    }
    inventory_test::Tree tree_;
};

TEST_F(HardwareTree, FollowsSysfsFromTheRootFileSystemToItsDisk) {
    tree_.Write("/proc/cpuinfo", Fixture("cpuinfo-x86"));
    tree_.Write("/proc/meminfo", Fixture("meminfo"));
    tree_.Write("/proc/self/mountinfo", Fixture("mountinfo"));
    tree_.Write("/usr/share/hwdata/pci.ids", Fixture("pci.ids"));
    const std::string dmi = "/sys/class/dmi/id/";
    tree_.Write(dmi + "board_vendor", "LENOVO\n");
    tree_.Write(dmi + "board_name", "20L5CTO1WW\n");
    tree_.Write(dmi + "bios_vendor", "LENOVO\n");
    tree_.Write(dmi + "bios_version", "N24ET75W (1.50 )\n");
    tree_.Write(dmi + "bios_date", "04/27/2023\n");
    tree_.Write(dmi + "sys_vendor", "LENOVO\n");
    tree_.Write(dmi + "product_name", "20L5CTO1WW\n");
    tree_.Write(dmi + "chassis_type", "10\n");

    // The partition of "/" sits below its disk; the disk's device holds model and serial.
    const std::string disk = "/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
    tree_.Write(disk + "/size", "1953525168\n");
    tree_.Write(disk + "/nvme0n1p2/partition", "2\n");
    tree_.Link(disk + "/device", "../../nvme0");
    tree_.Write("/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/model", "Samsung SSD 970 EVO Plus 1TB   \n");
    tree_.Write("/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/serial", "S4EWNX0N123456  \n");
    tree_.Link("/sys/dev/block/259:2", "../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");
    tree_.Link("/sys/class/block/nvme0n1p2", "../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");
    tree_.Link("/sys/class/block/nvme0n1", "../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");
    tree_.Link("/sys/block/nvme0n1", "../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");

    Pci("0000:00:02.0", "0x8086", "0x5917", "0x030000");
    tree_.Link("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/device", "../../../0000:00:02.0");
    tree_.Link("/sys/class/drm/card0", "../../devices/pci0000:00/0000:00:02.0/drm/card0");
    tree_.Write("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/status", "connected\n");
    tree_.Write("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/edid", Edid(true));
    tree_.Link("/sys/class/drm/card0-eDP-1", "../../devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1");
    tree_.Write("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-HDMI-A-1/status", "disconnected\n");
    tree_.Link("/sys/class/drm/card0-HDMI-A-1", "../../devices/pci0000:00/0000:00:02.0/drm/card0/card0-HDMI-A-1");

    Pci("0000:00:1f.6", "0x8086", "0x15d7", "0x020000");
    tree_.Link("/sys/devices/pci0000:00/0000:00:1f.6/net/eth0/device", "../../../0000:00:1f.6");
    tree_.Link("/sys/class/net/eth0", "../../devices/pci0000:00/0000:00:1f.6/net/eth0");
    tree_.Dir("/sys/devices/virtual/net/lo");
    tree_.Link("/sys/class/net/lo", "../../devices/virtual/net/lo");
    // A USB network adapter is an interface of a USB device.
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    tree_.Write(usb + "/idVendor", "0bda\n");
    tree_.Write(usb + "/manufacturer", "Realtek\n");
    tree_.Write(usb + "/product", "USB 10/100/1000 LAN\n");
    tree_.Link(usb + "/1-2:1.0/net/enx1/device", "../../../1-2:1.0");
    tree_.Link("/sys/class/net/enx1", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/net/enx1");

    _HostHardware r;
    ASSERT_TRUE(CollectHardwareFrom(tree_.fs(), r));
    EXPECT_EQ(Text(r.CPU), "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz");
    EXPECT_EQ(r.MemNumber, 16384);
    EXPECT_EQ(Text(r.MainBord), "20L5CTO1WW");
    EXPECT_EQ(Text(r.HardDiskText1), "Samsung SSD 970 EVO Plus 1TB");
    EXPECT_EQ(Text(r.HardDiskText2), " 1 TB");
    EXPECT_EQ(Text(r.HDSN), "S4EWNX0N123456");
    EXPECT_EQ(Text(r.DisplayCard), "Intel Corporation");
    EXPECT_EQ(Text(r.DisplayCardText), " UHD Graphics 620");
    EXPECT_EQ(Text(r.Display), "DELL U2415");
    EXPECT_EQ(Text(r.DisplayText), " 厂商：DEL");
    EXPECT_EQ(Text(r.Bios), "N24ET75W (1.50 )");
    EXPECT_EQ(Text(r.NetCard),
              "Realtek USB 10/100/1000 LAN; Intel Corporation Ethernet Connection (4) I219-LM");  // by interface name
    EXPECT_EQ(Text(r.ComputerText2), "Notebook ");
    EXPECT_EQ(Text(r.Computer), "20L5CTO1WW");

    // Unchanged machine, same record, byte for byte.
    _HostHardware again;
    ASSERT_TRUE(CollectHardwareFrom(tree_.fs(), again));
    EXPECT_EQ(std::memcmp(&r, &again, sizeof r), 0);
}

TEST_F(HardwareTree, AContainerFallsBackToTheFirstPhysicalDisk) {
    tree_.Write("/proc/cpuinfo", Fixture("cpuinfo-arm"));
    // An overlay root names no block device in either its number or its source, so the disk has to
    // be found through /sys/block.
    tree_.Write("/proc/self/mountinfo", "28 1 0:45 / / rw - overlay overlay rw\n");
    // loop0 sorts before vda but is virtual, so simply taking the first entry would pick the wrong
    // disk.
    tree_.Link("/sys/block/loop0", "../devices/virtual/block/loop0");
    tree_.Dir("/sys/devices/virtual/block/loop0");
    const std::string vda = "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
    // 209715200 * 512 = 107374182400 bytes, which is 107 GB in decimal units.
    tree_.Write(vda + "/size", "209715200\n");
    tree_.Write(vda + "/serial", "VIRTSERIAL1\n");
    tree_.Link(vda + "/device", "../../../virtio1");
    // There is no model file, so the disk's expected name is put together from its vendor and
    // kind. This tree holds no pci.ids file that could supply it.
    tree_.Write("/sys/devices/pci0000:00/0000:00:02.0/virtio1/vendor", "0x1af4\n");
    Pci("0000:00:02.0", "0x1af4", "0x1042", "0x018000");
    tree_.Link("/sys/block/vda", "../devices/pci0000:00/0000:00:02.0/virtio1/block/vda");

    _HostHardware r;
    ASSERT_TRUE(CollectHardwareFrom(tree_.fs(), r));
    EXPECT_EQ(Text(r.CPU), "BCM2835");
    // Missing memory information leaves its fields empty while the call still succeeds.
    EXPECT_EQ(Text(r.Mem), "");  // no meminfo
    EXPECT_EQ(r.MemNumber, 0);
    EXPECT_EQ(Text(r.HardDiskText1), "Red Hat, Inc. Virtio block device");
    EXPECT_EQ(Text(r.HardDiskText2), " 107 GB");
    EXPECT_EQ(Text(r.HDSN), "VIRTSERIAL1");
    EXPECT_EQ(Text(r.DisplayCard), "");
}

TEST_F(HardwareTree, NoProcessorInformationFailsTheGetter) {
    _HostHardware r;
    EXPECT_FALSE(CollectHardwareFrom(tree_.fs(), r));
    // An existing but empty file must fail just like a missing one, since it describes no
    // processor.
    tree_.Write("/proc/cpuinfo", "");
    EXPECT_FALSE(CollectHardwareFrom(tree_.fs(), r));
}

}  // namespace
