// The collector's records: sizes as the collector library delivers them, and the
// bounded text helpers every reader and writer of a fixed-width field goes through.
#include "contract/CollectorRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct RecordSize {
    const char* name;
    std::size_t actual;
    std::size_t expected;
};

TEST(CollectorRecordsTest, RecordSizesMatchTheCollector) {
    const RecordSize sizes[] = {
        {"_ArpInfo", sizeof(_ArpInfo), 96},
        {"_NetshareInfo", sizeof(_NetshareInfo), 544},
        {"_UsbInfo", sizeof(_UsbInfo), 676},
        {"_ServiceInfo", sizeof(_ServiceInfo), 1292},
        {"_HostSoftware", sizeof(_HostSoftware), 3044},
        {"_DeviceInfo", sizeof(_DeviceInfo), 778},
        {"_HostHardware", sizeof(_HostHardware), 4056},
        {"_HostBaseInfo", sizeof(_HostBaseInfo), 1164},
        {"_HostAccountInfo", sizeof(_HostAccountInfo), 1120},
        {"_HostGroupInfo", sizeof(_HostGroupInfo), 1568},
        {"_HostSystemPatch", sizeof(_HostSystemPatch), 3720},
        {"_PatchInstLeak", sizeof(_PatchInstLeak), 3664},
        {"_AutoStartInfo", sizeof(_AutoStartInfo), 1280},
        {"_DriverInfo", sizeof(_DriverInfo), 1280},
        {"_JobInfo", sizeof(_JobInfo), 1280},
        {"_IEPluginInfo", sizeof(_IEPluginInfo), 1024},
        {"SPIInfo", sizeof(SPIInfo), 1024},
        {"_LoginInfo", sizeof(_LoginInfo), 768},
        {"_SysResource", sizeof(_SysResource), 352},
        {"_SafeConfigInfo", sizeof(_SafeConfigInfo), 132},
        {"_SafeStrategyInfo", sizeof(_SafeStrategyInfo), 20},
        {"EventLogRecord", sizeof(EventLogRecord), 1148},
    };
    for (const RecordSize& size : sizes) {
        EXPECT_EQ(size.actual, size.expected) << size.name;
    }
}

// Records are copied as raw bytes out of the collector's buffers: the integers
// must come back from the byte positions the collector writes them to.
TEST(CollectorRecordsTest, IntegersSitAtTheirByteOffsetsLittleEndian) {
    unsigned char bytes[sizeof(_PatchInstLeak)] = {};
    const int64_t size = -2;  // all bytes 0xFE
    const int32_t level = 0x01020304;
    std::memcpy(bytes + 3624, &size, sizeof size);
    std::memcpy(bytes + 292, &level, sizeof level);
    _PatchInstLeak leak;
    std::memcpy(&leak, bytes, sizeof leak);
    EXPECT_EQ(leak.Size, -2);
    EXPECT_EQ(leak.Level, 0x01020304);
    EXPECT_EQ(bytes[292], 0x04);  // little-endian: low byte first
}

TEST(CollectorRecordsTest, FieldTextStopsAtTheFirstNul) {
    char field[8] = {'a', 'b', '\0', 'x', 'y', '\0', '\0', '\0'};
    EXPECT_EQ(hostres::FieldText(field), "ab");
}

TEST(CollectorRecordsTest, FieldTextWithoutTerminatorStaysInsideTheField) {
    // The field sits between two others; the text must not run into the next one.
    _ArpInfo arp;
    std::memset(&arp, 'Z', sizeof arp);
    std::memset(arp.MAC, 'm', sizeof arp.MAC);
    EXPECT_EQ(hostres::FieldText(arp.MAC), std::string(32, 'm'));
}

TEST(CollectorRecordsTest, FieldTextOfAnEmptyField) {
    char field[4] = {};
    EXPECT_TRUE(hostres::FieldText(field).empty());
}

struct SetCase {
    const char* text;
    const char* stored;  // what FieldText reads back from a 6-byte field
};

TEST(CollectorRecordsTest, SetFieldTextCutsTerminatesAndZeroFills) {
    const SetCase cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcde", "abcde"},   // exactly N-1 bytes
        {"abcdef", "abcde"},  // N bytes: cut, still terminated
        {"abcdefghij", "abcde"},
    };
    for (const SetCase& c : cases) {
        char field[6];
        std::memset(field, 'Q', sizeof field);
        hostres::SetFieldText(field, c.text);
        EXPECT_EQ(hostres::FieldText(field), c.stored) << c.text;
        const std::size_t used = std::strlen(c.stored);
        for (std::size_t i = used; i < sizeof field; ++i) {
            EXPECT_EQ(field[i], '\0') << c.text << " byte " << i;
        }
    }
}

TEST(CollectorRecordsTest, SetFieldTextLeavesNeighbouringFieldsAlone) {
    _ArpInfo arp;
    std::memset(&arp, 'Z', sizeof arp);
    hostres::SetFieldText(arp.MAC, std::string(100, 'm'));
    EXPECT_EQ(hostres::FieldText(arp.MAC), std::string(31, 'm'));
    EXPECT_EQ(arp.IP[31], 'Z');
    EXPECT_EQ(arp.State[0], 'Z');
}

TEST(CollectorRecordsTest, SetFieldTextAcceptsItsOwnContents) {
    char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator
    hostres::SetFieldText(field, hostres::FieldText(field));
    EXPECT_EQ(hostres::FieldText(field), "abcdefg");
    hostres::SetFieldText(field, hostres::FieldText(field).substr(2));
    EXPECT_EQ(hostres::FieldText(field), "cdefg");
}

TEST(CollectorRecordsTest, SetFieldTextWithANullView) {
    char field[4] = {'x', 'y', 'z', 'w'};
    hostres::SetFieldText(field, std::string_view());
    EXPECT_TRUE(hostres::FieldText(field).empty());
    EXPECT_EQ(field[3], '\0');
}

}  // namespace
