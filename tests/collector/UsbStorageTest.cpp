// USB media: mass-storage devices from sysfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "collector/machine/UsbStorage.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;

// Local time is UTC while a test runs, so that times read back as written.
class UtcClock {
public:
    UtcClock() {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) saved_ = tz, had_ = true;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcClock() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(UsbStorage, InterfaceClassAndTimes) {
    // sysfs ends its attributes with a newline, so that form has to pass; "8x" shows that a
    // leading 8 is not enough.
    EXPECT_TRUE(usb::IsMassStorageClass("08\n"));
    EXPECT_FALSE(usb::IsMassStorageClass("03"));
    EXPECT_FALSE(usb::IsMassStorageClass("8x"));
    EXPECT_FALSE(usb::IsMassStorageClass(""));
    UtcClock utc;
    // 1714521600 is midnight UTC of 2024-05-01; the other 30600 seconds are 8 h 30 min.
    EXPECT_EQ(usb::FormatLocalTime(1714552200), "2024-05-01 08:30:00");
}

class UsbMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // Three of the five devices have an interface of class 08: 1-1 with texts, serial, disk
        // and device node; 2-1 with a read-only disk, no serial and a second interface of class
        // ff; 3-1 with its ids alone. The hub usb1 (09) and 1-2 (03) must be left out.
        const std::string devices = "/sys/bus/usb/devices/";
        // The disk hangs below the interface directory, as in real sysfs, not beside the device's
        // own attributes.
        const std::string stick = devices + "1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/";
        const std::string disk = devices + "2-1:1.0/host7/target7:0:0/7:0:0:0/block/sdc/";
        tree.Write(devices + "usb1/idVendor", "1d6b\n")
            .Write(devices + "usb1:1.0/bInterfaceClass", "09\n")
            .Write(devices + "1-1/idVendor", "0781\n")
            .Write(devices + "1-1/idProduct", "5567\n")
            .Write(devices + "1-1/serial", "4C530001230101116423\n")
            .Write(devices + "1-1/manufacturer", "SanDisk\n")
            .Write(devices + "1-1/product", "Cruzer Blade\n")
            .Write(devices + "1-1/busnum", "1\n")
            .Write(devices + "1-1/devnum", "5\n")
            .Write(devices + "1-1:1.0/bInterfaceClass", "08\n")
            .Write(stick + "removable", "1\n")
            .Write(stick + "ro", "0\n")
            .Write(devices + "1-2/idVendor", "046d\n")
            .Write(devices + "1-2/idProduct", "c31c\n")
            .Write(devices + "1-2:1.0/bInterfaceClass", "03\n")
            .Write(devices + "2-1/idVendor", "1058\n")
            .Write(devices + "2-1/idProduct", "25a2\n")
            .Write(devices + "2-1/busnum", "2\n")
            .Write(devices + "2-1/devnum", "3\n")
            .Write(devices + "2-1:1.1/bInterfaceClass", "ff\n")
            .Write(devices + "2-1:1.0/bInterfaceClass", "08\n")
            .Write(disk + "removable", "0\n")
            .Write(disk + "ro", "1\n")
            .Write(disk + "device/vendor", "WD      \n")
            .Write(disk + "device/model", "Elements 25A2    \n")
            .Write(devices + "3-1/idVendor", "abcd\n")
            .Write(devices + "3-1/idProduct", "1234\n")
            .Write(devices + "3-1:1.0/bInterfaceClass", "08\n")
            .Write("/dev/bus/usb/001/005", "");
        // Access and modification time get the same value, so the first and last use expected of
        // the stick are one text.
        const struct timespec times[2] = {{1714552200, 0}, {1714552200, 0}};
        utimensat(AT_FDCWD, tree.Real("/dev/bus/usb/001/005").c_str(), times, 0);
    }
    ConfigTree tree;
};

TEST_F(UsbMachine, AttachedStorageDevicesOnly) {
    // Must live while the collector runs, since that is when the node's time becomes text.
    UtcClock utc;
    std::vector<_UsbInfo> list;
    ASSERT_TRUE(usb::CollectUsbMediaFrom(tree.fs(), list));
    ASSERT_EQ(list.size(), 3u);
    // By serial number: the two without one are known by their port.
    EXPECT_EQ(hostres::FieldText(list[0].SN), "2-1");
    // 2-1 has no manufacturer or product, so the name comes from the disk's vendor and model with
    // their padding cut off.
    EXPECT_EQ(hostres::FieldText(list[0].Name), "WD Elements 25A2");
    EXPECT_EQ(hostres::FieldText(list[0].Type), "移动硬盘");
    // From the disk's ro of 1; the type above goes with its removable of 0.
    EXPECT_EQ(hostres::FieldText(list[0].UsedMode), "只读");
    EXPECT_EQ(hostres::FieldText(list[0].PID_VID), "1058:25a2");
    EXPECT_EQ(hostres::FieldText(list[0].FirstUsedTime), "");  // no device node to date it

    EXPECT_EQ(hostres::FieldText(list[1].SN), "3-1");
    // With neither texts nor a disk, the ids are all that is left for a name, and the mode stays
    // empty.
    EXPECT_EQ(hostres::FieldText(list[1].Name), "USB abcd:1234");
    EXPECT_EQ(hostres::FieldText(list[1].Type), "USB存储设备");
    EXPECT_EQ(hostres::FieldText(list[1].UsedMode), "");

    const _UsbInfo& stick = list[2];
    EXPECT_EQ(hostres::FieldText(stick.SN), "4C530001230101116423");
    EXPECT_EQ(hostres::FieldText(stick.Name), "SanDisk Cruzer Blade");
    EXPECT_EQ(hostres::FieldText(stick.Type), "U盘");
    EXPECT_EQ(stick.UsedTimes, 1);
    EXPECT_EQ(hostres::FieldText(stick.FirstUsedTime), "2024-05-01 08:30:00");
    EXPECT_EQ(hostres::FieldText(stick.LastUsedTime), "2024-05-01 08:30:00");
    EXPECT_EQ(hostres::FieldText(stick.UsedMode), "读写");
    EXPECT_EQ(hostres::FieldText(stick.PID_VID), "0781:5567");
}

TEST_F(UsbMachine, TwoDevicesWithOneSerialAndOneModelStayApart) {
    const std::string devices = "/sys/bus/usb/devices/";
    // 3-1 gains a serial and 3-2 repeats it with the same ids. Sorted, they follow "2-1" and the
    // stick's "4C53...", hence indexes 2 and 3.
    tree.Write(devices + "3-1/serial", "SAME\n")
        .Write(devices + "3-2/idVendor", "abcd\n")
        .Write(devices + "3-2/idProduct", "1234\n")
        .Write(devices + "3-2/serial", "SAME\n")
        .Write(devices + "3-2/product", "Twin\n")
        .Write(devices + "3-2:1.0/bInterfaceClass", "08\n");
    std::vector<_UsbInfo> list;
    ASSERT_TRUE(usb::CollectUsbMediaFrom(tree.fs(), list));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(hostres::FieldText(list[2].SN), "SAME");
    EXPECT_EQ(hostres::FieldText(list[3].SN), "SAME (2)");
}

TEST(UsbAbsent, NoSysfsFailsAndNoUsbBusIsEmpty) {
    ConfigTree tree;
    std::vector<_UsbInfo> list;
    // Without /sys nothing can be said about USB, which is a failure; a /sys/bus that lacks usb is
    // a valid answer of no devices.
    EXPECT_FALSE(usb::CollectUsbMediaFrom(tree.fs(), list));
    tree.Mkdir("/sys/bus/pci");
    EXPECT_TRUE(usb::CollectUsbMediaFrom(tree.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
