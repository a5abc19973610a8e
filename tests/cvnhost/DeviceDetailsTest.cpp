// The devices with their details through a whole cvnhost --once over the test
// collector: the hardware report carries the slot and vendor (the golden text of
// tests/report/GoldenReports.h), and `show hardware` their columns.
#include "platform/CodePage.h"
#include "tests/cvnhost/RunSupport.h"
#include "tests/report/GoldenReports.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

// Goes into the run through a file and into the expected text through golden::Fill, so the report
// can be compared byte for byte on whatever machine runs the test.
constexpr char kMachineId[] = "5f0c2d9e8a7b41c3b6e4d2a1f0e9c8b7";

TEST(DeviceDetails, ReportAndShowCarryTheSlotVendorAndDriver) {
    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    fault::WriteCollector(collector, fault::FirstInventory());
    const golden::ListCase<_DeviceInfoFull> devices = golden::HardwareDevicesFull();
    std::string fixed, full;
    // Each full record embeds its plain record, so both files describe the same devices in the
    // same order. The raw struct bytes are the file format.
    for (const _DeviceInfoFull& r : devices.records) {
        fixed.append(reinterpret_cast<const char*>(&r.Record), sizeof r.Record);
        full.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    // Written after WriteCollector, so that these records are the ones that stay.
    WriteFile(collector + "/CvnGetHostDeviceInfo.bin", fixed);
    WriteFile(collector + "/CvnGetHostDeviceInfoFull.bin", full);
    WriteFile(tmp / "machine-id", std::string(kMachineId) + "\n");

    const ProcessResult r =
        RunProcess(Cvnhost(home, {"--once"}),
                   CollectorEnvironment(collector, tmp / "debug.txt",
                                        {{"CVN_ANSI_CODEPAGE", "GBK"}, {"CVN_MACHINE_ID_FILES", tmp / "machine-id"}}),
                   {}, kRunSeconds);
    ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 30);

    const std::u16string expected =
        golden::Fill(devices.expected, hostres::Utf8ToUtf16(kMachineId), golden::ActionWord(0)).front();
    // Counts exact UTF-16LE matches: a single differing byte gives 0 and a repeated report 2, and
    // both fail.
    size_t found = 0;
    for (const std::string& name : ListDirectory(home + "/mq"))
        if (fault::IsSpoolName(name) && ReadFile(home + "/mq/" + name) == golden::Utf16LeBytes(expected)) ++found;
    EXPECT_EQ(found, 1u) << Tail(r.err, 30);

    // Uses the code page of the run that filled the home.
    const ProcessResult show = ShowProcess({"hardware", "--home", home}, {{"CVN_ANSI_CODEPAGE", "GBK"}});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    EXPECT_TRUE(show.out.starts_with("Device ")) << show.out;
    // Labels first, then values of the golden device. The Chinese text matches only if show prints
    // UTF-8.
    for (const char* shown : {"Device ID", "Vendor/product ID", "Vendor", "Driver", "0000:00:03.0", "1af4:1001",
                              "Red Hat & \"Co\" 公司", "virtio-pci"})
        EXPECT_NE(show.out.find(shown), std::string::npos) << shown << "\n" << show.out;
}

}  // namespace
}  // namespace clienttest::tool
