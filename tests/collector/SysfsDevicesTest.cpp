/*
 * Checks the way from PCI and USB ids to named device records. IdsNames is told which ids are
 * wanted, then parses an ids file and answers from what it kept; the naming functions fall back to
 * device strings, built-in tables or hex ids. BuildDeviceRecords sorts the results by name and
 * makes equal names distinct. The SysfsTree tests run the same path over a fake sysfs, through
 * both the short and the full collector.
 */
#include "collector/machine/SysfsDevices.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(IdsNames, FindsOnlyWhatWasAskedFor) {
    IdsNames names;
    // Asking for a device asks for its vendor as well, so Vendor(0x8086) below answers without a
    // WantVendor call. WantClass does the same for the base class of a subclass. Requests have to
    // come before Parse, which keeps nothing else.
    names.WantDevice(0x8086, 0x15d7);
    names.WantDevice(0x10de, 0x1b80);
    names.WantVendor(0x1234);
    names.WantClass(0x02, 0x00);
    names.WantClass(0x06, 0x04);
    names.Parse(Fixture("pci.ids"));
    EXPECT_EQ(names.Vendor(0x8086), "Intel Corporation");
    EXPECT_EQ(names.Device(0x8086, 0x15d7), "Ethernet Connection (4) I219-LM");
    EXPECT_EQ(names.Device(0x10de, 0x1b80), "GP104 [GeForce GTX 1080]");
    EXPECT_EQ(names.Vendor(0x1234), std::nullopt);
    EXPECT_EQ(names.Device(0x8086, 0x1237), std::nullopt);  // in the file, not asked for
    EXPECT_EQ(names.Class(0x02), "Network controller");
    EXPECT_EQ(names.Subclass(0x02, 0x00), "Ethernet controller");
    // The base class keeps its name even though the wanted subclass 04 has no line under it.
    EXPECT_EQ(names.Class(0x06), "Bridge");
    EXPECT_EQ(names.Subclass(0x06, 0x04), std::nullopt);  // no such line
    EXPECT_EQ(names.Class(0x03), std::nullopt);
}

TEST(IdsNames, OtherTablesOfUsbIdsAreNotDevices) {
    IdsNames names;
    names.WantDevice(0x1d6b, 0x0002);
    names.WantDevice(0x1d6b, 0x0001);
    names.Parse(Fixture("usb.ids"));
    EXPECT_EQ(names.Device(0x1d6b, 0x0002), "2.0 root hub");
    EXPECT_EQ(names.Device(0x1d6b, 0x0001), std::nullopt);  // "HID 01 ... \t01" is another table
}

TEST(IdsNames, MalformedAndTruncatedFilesGiveWhatIsReadable) {
    IdsNames names;
    names.WantDevice(0xabcd, 0x0001);
    names.WantDevice(0xabcd, 0x0002);
    names.WantDevice(0xabcd, 0x0003);
    // Each line tests one defect. The device under the unreadable vendor "zzzz" must not end up
    // under another vendor, an id without a name is dropped, the bad id "qqqq" does not end the
    // vendor's block, the carriage return after "Two" is stripped, and "Thr" counts although the
    // text stops without a newline.
    names.Parse(
        "zzzz  Bad vendor\n\t0001  under a bad vendor\nabcd  Good\n\t0001\n\tqqqq  bad id\n\t0002  Two\r\n\t0003  Thr");
    EXPECT_EQ(names.Vendor(0xabcd), "Good");
    EXPECT_EQ(names.Device(0xabcd, 0x0001), std::nullopt);  // no name
    EXPECT_EQ(names.Device(0xabcd, 0x0002), "Two");
    EXPECT_EQ(names.Device(0xabcd, 0x0003), "Thr");
    IdsNames empty;
    empty.Parse("");
    EXPECT_EQ(empty.Vendor(0x8086), std::nullopt);
}

TEST(DeviceNames, FallBackWithoutIdsFiles) {
    // Nothing was wanted or parsed here, so the names below come from the built-in tables or from
    // the ids themselves.
    const IdsNames none;
    EXPECT_EQ(PciDeviceName(none, 0x1af4, 0x1041), "Red Hat, Inc. Virtio network device");
    EXPECT_EQ(PciDeviceName(none, 0x8086, 0x0d57), "Intel Corporation Device 0d57");
    EXPECT_EQ(PciDeviceName(none, 0xabcd, 0x0001), "Vendor abcd Device 0001");
    EXPECT_EQ(PciClassName(none, 0x060000), "Host bridge");
    EXPECT_EQ(PciClassName(none, 0x020000), "Ethernet controller");
    // The class code is read as base, subclass and interface bytes. Subclass 88 of base 02 is
    // unknown, so the name of the base class is used.
    EXPECT_EQ(PciClassName(none, 0x028800), "Network controller");
    EXPECT_EQ(PciClassName(none, 0xff0000), "Unassigned class");
    // With an unknown base class the first two bytes are printed in hex, so 0x990000 becomes 9900.
    EXPECT_EQ(PciClassName(none, 0x990000), "Class 9900");
}

TEST(DeviceNames, UsbNamesPreferTheDeviceStrings) {
    IdsNames names;
    names.WantDevice(0x0781, 0x5567);
    names.Parse(Fixture("usb.ids"));
    struct Case {
        UsbDevice device;
        const char* name;
    };
    // The cases go down the order of preference: the device's own strings, then the ids file, then
    // the bare hex ids. "Logitech USB Receiver" already begins with its maker, so the maker is not
    // put in front a second time.
    const Case cases[] = {
        // Root hubs name the kernel release as their maker: left out.
        {{"usb1", 0x1d6b, 0x0002, "Linux 6.1.0-13-amd64 xhci-hcd", "xHCI Host Controller", 9, {9}, true},
         "xHCI Host Controller"},
        {{"1-1", 0x0781, 0x5567, "SanDisk", "Cruzer Blade", 0, {8}, true}, "SanDisk Cruzer Blade"},
        {{"1-2", 0x046d, 0xc52b, "Logitech", "Logitech USB Receiver", 0, {3}, true}, "Logitech USB Receiver"},
        {{"1-3", 0x0781, 0x5567, "", "", 0, {}, false}, "SanDisk Corp. Cruzer Blade"},
        {{"1-4", 0x1234, 0x5678, "", "", 0, {}, false}, "USB device 1234:5678"},
    };
    for (const Case& c : cases) EXPECT_EQ(UsbDeviceName(names, c.device), c.name);
}

TEST(DeviceNames, UsbClassComesFromTheInterfacesWhenTheDeviceHasNone) {
    // Device class 0 leaves the choice to the interfaces. Interface class 0 says nothing either
    // and is passed over, so 8 decides.
    EXPECT_EQ(UsbClassName(UsbDevice{"1-1", 1, 1, "", "", 0, {0, 8}, true}), "USB Mass Storage");
    EXPECT_EQ(UsbClassName(UsbDevice{"usb1", 1, 1, "", "", 9, {9}, true}), "USB Hub");
    // A class that is not in the table gets the general name, just like a device without any
    // class.
    EXPECT_EQ(UsbClassName(UsbDevice{"1-2", 1, 1, "", "", 0x42, {}, false}), "USB device");
    EXPECT_EQ(UsbClassName(UsbDevice{"1-3", 1, 1, "", "", 0, {}, false}), "USB device");
}

TEST(DeviceRecords, EveryNameIsAKeyOfOneDevice) {
    // The input is deliberately out of order, and two entries differ in address and driver alone.
    // That shows the sort by name and the handling of duplicates at once.
    const std::vector<PciDevice> pci = {
        {"0000:03:00.0", 0x8086, 0x15d7, 0x020000, "e1000e"},
        {"0000:04:00.0", 0x8086, 0x15d7, 0x020000, ""},
        {"0000:00:00.0", 0x8086, 0x0d57, 0x060000, ""},
    };
    const std::vector<UsbDevice> usb = {{"1-1", 0x0781, 0x5567, "SanDisk", "Cruzer Blade", 0, {8}, true}};
    IdsNames pciNames;
    // Has to run before Parse, because names that were not asked for are not kept.
    WantPciNames(pciNames, pci);
    pciNames.Parse(Fixture("pci.ids"));
    const std::vector<_DeviceInfo> records = BuildDeviceRecords(pci, pciNames, usb, IdsNames{});
    ASSERT_EQ(records.size(), 4u);
    // Device 0d57 is not named by the ids file, so its hex id stands in. "Device" sorts before
    // "Ethernet", which puts this record first.
    EXPECT_EQ(Text(records[0].HardwareName), "Intel Corporation Device 0d57");
    EXPECT_EQ(Text(records[0].HardwareType), "Host bridge");
    EXPECT_EQ(Text(records[0].HardwareState), "无驱动");
    // Both devices of the same name get their address appended, not just the second one, so
    // neither name depends on which device was read first.
    EXPECT_EQ(Text(records[1].HardwareName), "Intel Corporation Ethernet Connection (4) I219-LM (0000:03:00.0)");
    EXPECT_EQ(Text(records[1].HardwareType), "Ethernet controller");
    EXPECT_EQ(Text(records[1].HardwareState), "正常");
    EXPECT_EQ(Text(records[2].HardwareName), "Intel Corporation Ethernet Connection (4) I219-LM (0000:04:00.0)");
    EXPECT_EQ(Text(records[2].HardwareState), "无驱动");
    EXPECT_EQ(Text(records[3].HardwareName), "SanDisk Cruzer Blade");
    EXPECT_EQ(Text(records[3].HardwareType), "USB Mass Storage");
    for (const _DeviceInfo& r : records) {
        // Reserved bytes have to be zero, or records of the same device could differ in bytes that
        // carry no data.
        for (uint8_t b : r.reserved0) EXPECT_EQ(b, 0);
    }
}

TEST(DeviceRecords, ALongDuplicateNameKeepsItsAddress) {
    const std::string longName(300, 'x');
    const std::vector<UsbDevice> usb = {{"1-1", 1, 1, "", longName, 0, {}, false},
                                        {"1-2", 1, 1, "", longName, 0, {}, false}};
    const auto records = BuildDeviceRecords({}, IdsNames{}, usb, IdsNames{});
    ASSERT_EQ(records.size(), 2u);
    // The name is shortened before the address goes on: 249 characters plus the 6 of " (1-1)" make
    // 255. Cutting the finished text instead would lose the address and leave two equal names.
    EXPECT_EQ(Text(records[0].HardwareName), std::string(249, 'x') + " (1-1)");
    EXPECT_EQ(Text(records[1].HardwareName), std::string(249, 'x') + " (1-2)");
}

// Fake sysfs with the kernel's layout: device directories under /sys/devices, and links to them in
// the bus directory that the collector lists.
class SysfsTree : public ::testing::Test {
protected:
    // Inside the tests of this fixture the name PciDevice means this helper and hides the record
    // type used in the tests above. An empty driver writes no driver link, which is how sysfs
    // shows an unbound device.
    void PciDevice(const std::string& address, const std::string& vendor, const std::string& device,
                   const std::string& cls, const std::string& driver) {
        const std::string real = "/sys/devices/pci0000:00/" + address;
        tree_.Write(real + "/vendor", vendor + "\n");
        tree_.Write(real + "/device", device + "\n");
        tree_.Write(real + "/class", cls + "\n");
        // Three steps up from the device directory lead to /sys. The driver's name is the last
        // part of the link target; no driver directory is written here.
        if (!driver.empty()) tree_.Link(real + "/driver", "../../../bus/pci/drivers/" + driver);
        tree_.Link("/sys/bus/pci/devices/" + address, "../../../devices/pci0000:00/" + address);
    }
    inventory_test::Tree tree_;
};

TEST_F(SysfsTree, ReadsPciAndUsbDevices) {
    PciDevice("0000:00:02.0", "0x8086", "0x5917", "0x030000", "i915");
    PciDevice("0000:00:1f.6", "0x8086", "0x15d7", "0x020000", "");
    PciDevice("0000:00:1f.7", "garbage", "0x15d7", "0x020000", "");  // unreadable ids: left out
    tree_.Write("/usr/share/misc/pci.ids", Fixture("pci.ids"));
    const std::string usb = "/sys/bus/usb/devices/";
    tree_.Write(usb + "1-1/idVendor", "0781\n");
    tree_.Write(usb + "1-1/idProduct", "5567\n");
    // Blanks around a string are trimmed and runs of blanks inside it shrink to one, so the
    // strings join to "SanDisk Cruzer Blade". No usb.ids is written because the strings are
    // enough.
    tree_.Write(usb + "1-1/manufacturer", " SanDisk \n");
    tree_.Write(usb + "1-1/product", "Cruzer   Blade\n");
    tree_.Write(usb + "1-1/bDeviceClass", "00\n");
    tree_.Write(usb + "1-1:1.0/bInterfaceClass", "08\n");
    // USB drivers bind to interfaces, not to the device. This link under 1-1:1.0 is what gives
    // device 1-1 the state of a driven device.
    tree_.Link(usb + "1-1:1.0/driver", "../../../../bus/usb/drivers/usb-storage");

    std::vector<_DeviceInfo> out;
    ASSERT_TRUE(CollectDevicesFrom(tree_.fs(), out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(Text(out[0].HardwareName), "Intel Corporation Ethernet Connection (4) I219-LM");
    EXPECT_EQ(Text(out[0].HardwareState), "无驱动");
    EXPECT_EQ(Text(out[1].HardwareName), "Intel Corporation UHD Graphics 620");
    EXPECT_EQ(Text(out[1].HardwareType), "VGA compatible controller");
    EXPECT_EQ(Text(out[1].HardwareState), "正常");
    EXPECT_EQ(Text(out[2].HardwareName), "SanDisk Cruzer Blade");
    EXPECT_EQ(Text(out[2].HardwareState), "正常");
}

TEST_F(SysfsTree, DetailsCarryTheSlotIdsVendorAndDriverOfTheSameRecords) {
    PciDevice("0000:00:02.0", "0x8086", "0x5917", "0x030000", "i915");
    PciDevice("0000:00:05.0", "0xabcd", "0x0001", "0x020000", "");            // a vendor no table knows
    PciDevice("0000:00:06.0", "0x1af4", "0x1041", "0x020000", "virtio-pci");  // named by the built-in table
    tree_.Write("/usr/share/misc/pci.ids", Fixture("pci.ids"));
    tree_.Write("/usr/share/misc/usb.ids", Fixture("usb.ids"));
    const std::string usb = "/sys/bus/usb/devices/";
    tree_.Write(usb + "1-1/idVendor", "0781\n");
    tree_.Write(usb + "1-1/idProduct", "5567\n");
    tree_.Write(usb + "1-1/product", "Cruzer Blade\n");
    // Three interfaces with two different drivers: usb-storage is bound twice but has to appear
    // once in the driver list.
    for (const char* i : {"1-1:1.0", "1-1:1.1", "1-1:1.2"}) tree_.Write(usb + i + "/bInterfaceClass", "08\n");
    tree_.Link(usb + "1-1:1.0/driver", "../../../../bus/usb/drivers/usb-storage");
    tree_.Link(usb + "1-1:1.1/driver", "../../../../bus/usb/drivers/usbhid");
    tree_.Link(usb + "1-1:1.2/driver", "../../../../bus/usb/drivers/usb-storage");
    tree_.Write(usb + "2-1/idVendor", "1234\n");
    tree_.Write(usb + "2-1/idProduct", "5678\n");

    std::vector<_DeviceInfoFull> full;
    ASSERT_TRUE(CollectFullDevicesFrom(tree_.fs(), full));
    std::vector<std::string> details;
    for (const _DeviceInfoFull& r : full)
        details.push_back(Text(r.Record.HardwareName) + "|" + Text(r.DeviceID) + "|" + Text(r.VendorProductID) + "|" +
                          Text(r.Vendor) + "|" + Text(r.Driver));
    // Rows are sorted by name. The stick has no manufacturer string, so its name stays "Cruzer
    // Blade" while the vendor column is filled from usb.ids. An unknown vendor is shown in the
    // form of its sysfs file, "1234" for USB and "0xabcd" for PCI.
    EXPECT_EQ(details, (std::vector<std::string>{
                           "Cruzer Blade|1-1|0781:5567|SanDisk Corp.|usb-storage,usbhid",
                           "Intel Corporation UHD Graphics 620|0000:00:02.0|8086:5917|Intel Corporation|i915",
                           "Red Hat, Inc. Virtio network device|0000:00:06.0|1af4:1041|Red Hat, Inc.|virtio-pci",
                           "USB device 1234:5678|2-1|1234:5678|1234|",
                           "Vendor abcd Device 0001|0000:00:05.0|abcd:0001|0xabcd|",
                       }));

    std::vector<_DeviceInfo> fixed;
    ASSERT_TRUE(CollectDevicesFrom(tree_.fs(), fixed));
    ASSERT_EQ(fixed.size(), full.size());
    // The comparison covers whole records, including the bytes behind each text, so both
    // collectors must fill unused space alike and return the same order.
    for (size_t i = 0; i < fixed.size(); ++i)
        EXPECT_EQ(std::memcmp(&fixed[i], &full[i].Record, sizeof fixed[i]), 0) << Text(fixed[i].HardwareName);
}

TEST_F(SysfsTree, NoBusesFailTheGetterAnEmptyBusDoesNot) {
    std::vector<_DeviceInfo> out;
    EXPECT_FALSE(CollectDevicesFrom(tree_.fs(), out));
    // One bus directory is enough for success, even an empty one. An empty list then means no
    // devices, while false means there was no source to read.
    tree_.Dir("/sys/bus/pci/devices");
    EXPECT_TRUE(CollectDevicesFrom(tree_.fs(), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
