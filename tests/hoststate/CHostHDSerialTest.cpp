// The host probes and the history step: the identify-block serial cleaning on
// fixture blocks, the OS texts, and the history report they make.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hoststate/CHostHDSerial.h"
#include "hoststate/ReportHostHistory.h"
#include "report/CHostResReport.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TestEnv.h"

namespace {

// A 512-byte IDENTIFY block as a drive sends it: `serial` (20 characters) in
// words 10-19 and a model in words 27-46, each word's first character in its
// high byte; a shorter serial is padded with zero bytes.
std::array<uint8_t, 512> IdentifyBlock(std::string serial) {
    std::array<uint8_t, 512> block{};
    auto put = [&](size_t firstWord, std::string text, size_t chars) {
        text.resize(chars, '\0');
        for (size_t i = 0; i < chars; i += 2) {
            block[(firstWord + i / 2) * 2 + 1] = static_cast<uint8_t>(text[i]);
            block[(firstWord + i / 2) * 2] = static_cast<uint8_t>(text[i + 1]);
        }
    };
    put(10, serial, 20);
    put(27, "WDC WD10EZEX-08WN4A0                    ", 40);
    block[0] = 0x40;
    return block;
}

// Local time in a zone eight hours east of UTC for the time texts.
class ZoneEastEight : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        zone_.emplace("CST-8");
    }
    void TearDown() override { zone_.reset(); }

    fakes::TestEnv testEnv;
    hostres::CHostHDSerial probe{testEnv.probe};

private:
    std::optional<fakes::ScopedTimeZone> zone_;
};

TEST(IdentifySerial, IsCleanedLikeTheDrivePadsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"  S3Z9NB0K          ", "S3Z9NB0K"},              // leading blanks go with all up to the last blank
        {"WD WCC4E1234567     ", "WCC4E1234567"},          // an inner blank keeps only what follows it
        {"                    ", ""},                      // the first blank survives the trim, then nothing follows it
        {"S1234567890123456789", "S1234567890123456789"},  // all 20 characters
        {"      Z1X2C3V4B5N6M7", "Z1X2C3V4B5N6M7"},
        {"A                   ", "A"},
        {"ABC123", "ABC123"},  // padded with zero bytes
        {"", ""},
    };
    for (const auto& [serial, expected] : cases)
        EXPECT_EQ(hostres::CleanIdentifySerial(IdentifyBlock(serial)), expected) << serial;
}

TEST_F(ZoneEastEight, DiskSerialIsCutToTheBufferAndFailsWithoutAnAnswer) {
    char out[50];
    testEnv.probe.SetIdentify(IdentifyBlock("  S3Z9NB0K          "));
    EXPECT_EQ(probe.GetDiskSerialNumber(out, sizeof out), 1);
    EXPECT_STREQ(out, "S3Z9NB0K");
    char small[5];
    EXPECT_EQ(probe.GetDiskSerialNumber(small, sizeof small), 1);
    EXPECT_STREQ(small, "S3Z9");

    testEnv.probe.SetIdentify(std::nullopt);  // no ATA IDENTIFY: containers, virtual disks
    EXPECT_EQ(probe.GetDiskSerialNumber(out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST_F(ZoneEastEight, DiskSerialFallsBackToWhatTheKernelKeepsOnlyWithoutAnIdentifyAnswer) {
    struct Case {
        std::optional<std::array<uint8_t, 512>> identify;
        std::optional<std::string> kept;
        int result;
        std::string serial;
    };
    const Case cases[] = {
        {std::nullopt, "vd-0001", 1, "vd-0001"},  // virtio: /sys/block/vda/serial
        {std::nullopt, "S5GXNX0T123456Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 1,
         "S5GXNX0T123456Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"},              // cut to the buffer
        {IdentifyBlock("  S3Z9NB0K          "), "vd-0001", 1, "S3Z9NB0K"},  // an answer wins
        {IdentifyBlock(""), "vd-0001", 1, ""},                              // even an empty one
        {std::nullopt, std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        testEnv.probe.SetIdentify(c.identify);
        testEnv.probe.SetKeptDiskSerial(c.kept);
        char out[50];
        EXPECT_EQ(probe.GetDiskSerialNumber(out, sizeof out), c.result) << c.serial;
        EXPECT_EQ(std::string(out), c.serial);
    }
}

TEST_F(ZoneEastEight, ProductNameWithTheKernelReleaseInThePlaceOfTheServicePack) {
    struct Case {
        std::optional<std::u16string> name;
        std::u16string servicePack;
        int result;
        std::u16string text;
    };
    const Case cases[] = {
        {u"Ubuntu 22.04.4 LTS", u"6.8.0-45-generic", 1, u"Ubuntu 22.04.4 LTS 6.8.0-45-generic"},
        {u"Debian GNU/Linux 12 (bookworm)", u"", 0, u"Debian GNU/Linux 12 (bookworm)"},
        {u"Red Hat Enterprise Linux 9.4 (Plow) for Power, little endian", u"5.14.0", 1,
         u"Red Hat Enterprise Linux 9.4 (Plow) for Power, li"},  // 49 units and the terminator
        {std::nullopt, u"", 0, u"untouched"},
    };
    for (const Case& c : cases) {
        testEnv.probe.SetOsProduct(c.name, c.servicePack);
        char16_t out[50] = u"untouched";
        EXPECT_EQ(probe.GetOSProductName(out, sizeof out), c.result);
        EXPECT_EQ(std::u16string(out), c.text);
    }
}

TEST_F(ZoneEastEight, InstallTimeInLocalTime) {
    char16_t out[50] = u"untouched";
    testEnv.probe.SetInstallTime(std::nullopt);
    EXPECT_EQ(probe.GetOSInstallTime(out, sizeof out), 0);
    EXPECT_EQ(std::u16string(out), u"untouched");

    testEnv.probe.SetInstallTime(0);
    EXPECT_EQ(probe.GetOSInstallTime(out, sizeof out), 1);
    EXPECT_EQ(std::u16string(out), u"1970-01-01 08:00:00");
    testEnv.probe.SetInstallTime(1700000000);
    EXPECT_EQ(probe.GetOSInstallTime(out, sizeof out), 1);
    EXPECT_EQ(std::u16string(out), u"2023-11-15 06:13:20");
}

TEST_F(ZoneEastEight, HistoryReportCarriesTheThreeFacts) {
    struct Case {
        std::optional<std::array<uint8_t, 512>> identify;
        std::optional<std::u16string> product;
        std::optional<int64_t> installTime;
        std::u16string text;
        std::optional<std::string> kept = std::nullopt;
    };
    const Case cases[] = {
        {IdentifyBlock("  S3Z9NB0K          "), u"Debian GNU/Linux 12 (bookworm)", 0,
         u"<CorvaneTelkin><AssetsReport><HistoryInfoType action=\"Add\"><Reporter>fake-terminal-id</Reporter>"
         u"<HistoryInfo><UserName>李四</UserName><OSInstallTime>1970-01-01 08:00:00</OSInstallTime>"
         u"<OSVersion>Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64</OSVersion><HDSerial>S3Z9NB0K</HDSerial>"
         u"</HistoryInfo></HistoryInfoType></AssetsReport></CorvaneTelkin>"},
        // Nothing readable: "未知" for the serial, the OS texts empty.
        {std::nullopt, std::nullopt, std::nullopt,
         u"<CorvaneTelkin><AssetsReport><HistoryInfoType action=\"Add\"><Reporter>fake-terminal-id</Reporter>"
         u"<HistoryInfo><UserName>李四</UserName><OSInstallTime></OSInstallTime><OSVersion></OSVersion>"
         u"<HDSerial>未知</HDSerial></HistoryInfo></HistoryInfoType></AssetsReport></CorvaneTelkin>"},
        // A virtio disk: no IDENTIFY, the serial the kernel keeps.
        {std::nullopt, std::nullopt, std::nullopt,
         u"<CorvaneTelkin><AssetsReport><HistoryInfoType action=\"Add\"><Reporter>fake-terminal-id</Reporter>"
         u"<HistoryInfo><UserName>李四</UserName><OSInstallTime></OSInstallTime><OSVersion></OSVersion>"
         u"<HDSerial>vd&lt;1&gt;</HDSerial></HistoryInfo></HistoryInfoType></AssetsReport></CorvaneTelkin>",
         "vd<1>"},
    };
    for (const Case& c : cases) {
        fakes::ResetAll();
        fakes::host::SetAppInfo(u"Machine/Owner", u"李四");
        testEnv.probe.SetIdentify(c.identify);
        testEnv.probe.SetKeptDiskSerial(c.kept);
        testEnv.probe.SetOsProduct(c.product, u"6.1.0-18-amd64");
        testEnv.probe.SetInstallTime(c.installTime);
        CHostResReport report(testEnv.env);
        hostres::ReportHostHistory(testEnv.env, report);
        const auto messages = fakes::mq::Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-HARDWARE");
        EXPECT_EQ(messages[0].text, c.text);
    }
}

}  // namespace
