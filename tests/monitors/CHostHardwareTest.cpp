// The hardware monitors: devices by name with the network-card exception, and
// the one summary record compared over all of its bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitors/CHostHardDevice.h"
#include "monitors/CHostHardware.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

// Value initialisation zeroes the record first, so two records built from the same arguments are
// equal in every byte. The type defaults to "Net", which is why tests that name only a device and
// a state expect "Net" in the stored row.
_DeviceInfo Device(const char* name, const char* state, const char* type = "Net") {
    _DeviceInfo r{};
    r.reserved0[0] = 0x5A;  // bytes the system does not read
    SetFieldText(r.HardwareName, name);
    SetFieldText(r.HardwareType, type);
    SetFieldText(r.HardwareState, state);
    return r;
}

// Fills exactly the nine fields that have a column in tlkHDInfo and leaves the rest zero. That
// zero remainder matters: the record is compared whole, so a single stray byte in an unfilled
// field would count as a change.
_HostHardware Summary(const char* cpu = "Xeon") {
    _HostHardware r{};
    SetFieldText(r.CPU, cpu);
    SetFieldText(r.Mem, "16 GB");
    SetFieldText(r.MainBord, "Board");
    SetFieldText(r.HDSN, "WD-123");
    SetFieldText(r.DisplayCard, "GPU");
    SetFieldText(r.Display, "Panel");
    SetFieldText(r.Bios, "1.2");
    SetFieldText(r.NetCard, "Eth");
    SetFieldText(r.Computer, "Model");
    return r;
}

using DeviceRecorder = fakes::RecordingListener<IHostHardwareChangedNotify>;
using SummaryRecorder = fakes::RecordingListener<IHostHDInfoChangedNotify>;

// Reads the third text of each audit record, in recording order. The at() call throws for a record
// with fewer than three texts, so a change in the audit layout fails the test instead of reading
// out of bounds.
std::vector<std::u16string> AuditMessages() {
    std::vector<std::u16string> messages;
    for (const auto& r : fakes::audit::Records()) messages.push_back(r.texts.at(2));
    return messages;
}

class HardwareTest : public fakes::MonitorFixture<> {
protected:
    template <class Monitor>
    static void NextScan(Monitor& monitor) {
        for (int i = 0; i < 3; ++i) monitor.CheckHostResChanged();
    }
    std::vector<std::string> Devices() const {
        return fakes::Rows(Db(),
                           "SELECT DeviceID, HardwareName, HardwareType, HardwareState FROM tlkTerminalDevice "
                           "ORDER BY ID");
    }
};

TEST_F(HardwareTest, EmptyTableAddsEveryDeviceAndAuditsIt) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Disk", "OK", "Storage"), Device("Pad", "Off")});
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(listener.calls[0].records.size(), 2u);
    EXPECT_EQ(Devices(), (std::vector<std::string>{"NULL|Disk|Storage|OK", "NULL|Pad|Net|Off"}));
    EXPECT_EQ(AuditMessages(),
              (std::vector<std::u16string>{u"添加硬件：Disk。当前状态：OK", u"添加硬件：Pad。当前状态：Off"}));
}

TEST_F(HardwareTest, NetworkCardStateIsNotComparedInAnyCase) {
    // The configured name differs from the collected "Intel(R) Ethernet" only in letter case, so
    // the exception takes effect only if the match ignores case.
    fakes::host::SetAppInfo(u"Machine/NetCardName", u"intel(r) ETHERNET");
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Intel(R) Ethernet", "Up"), Device("Disk", "OK")});
    monitor->CheckHostResChanged();

    listener.calls.clear();
    // Both states change here, so the missing report for the card can only come from the exception
    // and not from an idle scan.
    fakes::collector::SetRecords(Getter::Device,
                                 std::vector{Device("Intel(R) Ethernet", "Down"), Device("Disk", "Error")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_STREQ(listener.calls[0].records[0].HardwareName, "Disk");
    // The card's row still says Up although the scan delivered Down: the ignored state is not
    // written either.
    EXPECT_EQ(Devices(), (std::vector<std::string>{"NULL|Intel(R) Ethernet|Net|Up", "NULL|Disk|Net|Error"}));
    EXPECT_EQ(AuditMessages().back(), u"硬件状态改变：Disk。当前状态：Error");

    // It still disappears like any device, with its last known state.
    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Disk", "Error")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{1});
    EXPECT_STREQ(listener.calls[0].records[0].HardwareName, "Intel(R) Ethernet");
    // The audit text shows Up, not the Down of the previous scan, because the ignored state never
    // replaced the cached one.
    EXPECT_EQ(AuditMessages().back(), u"删除硬件：Intel(R) Ethernet。当前状态：Up");
    EXPECT_EQ(Devices(), std::vector<std::string>{"NULL|Disk|Net|Error"});
    // Everything the fake host allocated during the test, such as the card name, must have been
    // given back by now.
    EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
}

TEST_F(HardwareTest, UnreadableNetworkCardNameComparesEveryDevice) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    // No card name is configured here. The device with the empty name checks that a missing card
    // name is not taken as equal to an empty device name, which would wrongly exempt that device.
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("", "Up"), Device("Eth", "Up")});
    monitor->CheckHostResChanged();
    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("", "Down"), Device("Eth", "Down")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(listener.calls[0].records.size(), 2u);
}

TEST_F(HardwareTest, TwoDevicesOfOneNameGiveAnUpdateAtEveryScan) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    // Devices are matched by name alone, and the one entry a lookup finds cannot have both state A
    // and state B. At least one of the two therefore differs at each scan.
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Port", "A"), Device("Port", "B")});
    monitor->CheckHostResChanged();
    // Even the first scan yields both an addition and an update, since the second Port finds its
    // name already taken by the first.
    EXPECT_EQ(listener.Actions(), (std::vector<uint32_t>{0, 2}));
    // Two rounds with unchanged input show that the repeated update does not settle after a while.
    for (int scan = 0; scan < 2; ++scan) {
        listener.calls.clear();
        NextScan(*monitor);
        EXPECT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    }
}

TEST_F(HardwareTest, RestartRestoresStoredDevicesCutToTheirWidth) {
    DeviceRecorder listener;
    StartMonitor<CHostHardware>(listener);
    fakes::Exec(Db(),
                "INSERT INTO tlkTerminalDevice (HardwareName, HardwareType, HardwareState) "
                "VALUES ('Cam', 'Video', '0123456789AB');");
    auto monitor = StartMonitor<CHostHardware>(listener);
    ASSERT_EQ(monitor->Cache().size(), 1u);
    EXPECT_EQ(FieldText(monitor->Cache()[0].HardwareState), "012345678");
    // A state filling all ten bytes is compared and stored as its first nine.
    _DeviceInfo full = Device("Cam", "");
    std::memcpy(full.HardwareState, "0123456789", 10);
    fakes::collector::SetRecords(Getter::Device, std::vector{full});
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(FieldText(monitor->Cache()[0].HardwareState), "012345678");
    EXPECT_EQ(Devices(), std::vector<std::string>{"NULL|Cam|Video|0123456789"});
}

TEST_F(HardwareTest, CollectFailureIsLoggedAndChangesNothing) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetFailure(Getter::Device, 3);
    monitor->CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    // The whole log is compared, so a second message for the same failure would also break the
    // test.
    EXPECT_EQ(testEnv.debug.Lines(),
              std::vector<std::string>{"CVN_HostHardware_CHostHardware::CheckHostResChanged failed"});
}

TEST_F(HardwareTest, FailedListWriteLeavesNoneOfIt) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::Exec(Db(),
                "CREATE TRIGGER NoPad BEFORE INSERT ON tlkTerminalDevice WHEN NEW.HardwareName = 'Pad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Disk", "OK"), Device("Pad", "Off")});
    monitor->CheckHostResChanged();
    EXPECT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_TRUE(Devices().empty());
    EXPECT_EQ(testEnv.debug.Count("CVN_HostHardware_CHostHardware::ADDHardwaresInfoToDB failed:"), 1u);
    // The audit records commit with the rows: none for a list that was not stored.
    EXPECT_TRUE(AuditMessages().empty());

    // The cache ran ahead of the table; it is loaded again, so the next scan
    // finds both devices again and stores and audits them.
    fakes::Exec(Db(), "DROP TRIGGER NoPad;");
    listener.calls.clear();
    NextScan(*monitor);
    EXPECT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(Devices().size(), 2u);
    EXPECT_EQ(AuditMessages().size(), 2u);
}

// ---- devices with details --------------------------------------------------

_DeviceInfoFull Detailed(const char* name, const char* state, const char* slot, const char* driver,
                         const char* vendor = "Red Hat, Inc.") {
    _DeviceInfoFull r{};
    r.Record = Device(name, state);
    SetFieldText(r.DeviceID, slot);
    SetFieldText(r.VendorProductID, "1af4:1000");
    SetFieldText(r.Vendor, vendor);
    SetFieldText(r.Driver, driver);
    return r;
}

// The report sink takes both kinds of record; the monitor hands it the detailed ones.
struct DetailedRecorder : DeviceRecorder, fakes::RecordingListener<IHostHardwareFullChangedNotify> {
    using Fixed = DeviceRecorder;
    using Full = fakes::RecordingListener<IHostHardwareFullChangedNotify>;
    // "action:name/slot/vendor/driver,..." per detailed call.
    std::vector<std::string> FullCalls() const {
        std::vector<std::string> out;
        for (const auto& call : Full::calls) {
            std::string text = std::to_string(call.action) + ":";
            for (const _DeviceInfoFull& r : call.records)
                text += std::string(FieldText(r.Record.HardwareName)) + "/" + std::string(FieldText(r.DeviceID)) + "/" +
                        std::string(FieldText(r.Vendor)) + "/" + std::string(FieldText(r.Driver)) + ",";
            out.push_back(text);
        }
        return out;
    }
    void Clear() {
        Fixed::calls.clear();
        Full::calls.clear();
    }
};

class DetailedHardwareTest : public HardwareTest {
protected:
    void SetUp() override {
        HardwareTest::SetUp();
        CHostHardware::SetDetailedListForTest(&fakes::collector::DeviceInfoFull);
    }
    void TearDown() override {
        CHostHardware::SetDetailedListForTest(nullptr);
        HardwareTest::TearDown();
    }
    std::vector<std::string> DetailedRows() const {
        return fakes::Rows(Db(),
                           "SELECT HardwareName, HardwareState, DeviceID, VendorProductID, Vendor, Driver "
                           "FROM tlkTerminalDevice ORDER BY ID");
    }
};

TEST_F(HardwareTest, WithoutDetailsTheTableKeepsItsFirstLayout) {
    DeviceRecorder listener;
    StartMonitor<CHostHardware>(listener);
    EXPECT_EQ(CHostHardware::DetailedList(), nullptr);  // the fakes offer no CvnGetHostDeviceInfoFull
    EXPECT_EQ(fakes::Rows(Db(), "SELECT group_concat(name, ',') FROM pragma_table_info('tlkTerminalDevice')"),
              std::vector<std::string>{"ID,DeviceID,HardwareName,HardwareType,HardwareState"});
}

TEST_F(DetailedHardwareTest, DetailsAreStoredReportedAndAChangeOfThemIsAnUpdate) {
    fakes::host::SetAppInfo(u"Machine/NetCardName", u"Eth");
    DetailedRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetRecords(Getter::DeviceFull, std::vector{Detailed("Eth", "Up", "0000:00:03.0", "virtio-pci"),
                                                                 Detailed("Disk", "OK", "0000:00:04.0", "virtio-pci")});
    monitor->CheckHostResChanged();
    EXPECT_TRUE(listener.Fixed::calls.empty());
    EXPECT_EQ(listener.FullCalls(), std::vector<std::string>{"0:Eth/0000:00:03.0/Red Hat, Inc./virtio-pci,"
                                                             "Disk/0000:00:04.0/Red Hat, Inc./virtio-pci,"});
    EXPECT_EQ(DetailedRows(), (std::vector<std::string>{"Eth|Up|0000:00:03.0|1af4:1000|Red Hat, Inc.|virtio-pci",
                                                        "Disk|OK|0000:00:04.0|1af4:1000|Red Hat, Inc.|virtio-pci"}));
    EXPECT_EQ(AuditMessages(),
              (std::vector<std::u16string>{u"添加硬件：Eth。当前状态：Up", u"添加硬件：Disk。当前状态：OK"}));
    EXPECT_EQ(fakes::collector::Calls(Getter::Device), 0);  // the fixed records come with the details

    struct Step {
        const char* what;
        std::vector<_DeviceInfoFull> devices;
        std::vector<std::string> calls;
    };
    const Step steps[] = {
        {"unchanged",
         {Detailed("Eth", "Up", "0000:00:03.0", "virtio-pci"), Detailed("Disk", "OK", "0000:00:04.0", "virtio-pci")},
         {}},
        {"the network card's state alone is still not compared",
         {Detailed("Eth", "Down", "0000:00:03.0", "virtio-pci"), Detailed("Disk", "OK", "0000:00:04.0", "virtio-pci")},
         {}},
        {"its driver is",
         {Detailed("Eth", "Down", "0000:00:03.0", "e1000"), Detailed("Disk", "OK", "0000:00:04.0", "virtio-pci")},
         {"2:Eth/0000:00:03.0/Red Hat, Inc./e1000,"}},
        {"another slot and another vendor",
         {Detailed("Eth", "Down", "0000:00:03.0", "e1000"),
          Detailed("Disk", "OK", "0000:00:05.0", "virtio-pci", "QEMU")},
         {"2:Disk/0000:00:05.0/QEMU/virtio-pci,"}},
        {"a device gone keeps its last details",
         {Detailed("Eth", "Down", "0000:00:03.0", "e1000")},
         {"1:Disk/0000:00:05.0/QEMU/virtio-pci,"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        listener.Clear();
        fakes::collector::SetRecords(Getter::DeviceFull, step.devices);
        NextScan(*monitor);
        EXPECT_EQ(listener.FullCalls(), step.calls);
        EXPECT_TRUE(listener.Fixed::calls.empty());
    }
    EXPECT_EQ(DetailedRows(), std::vector<std::string>{"Eth|Down|0000:00:03.0|1af4:1000|Red Hat, Inc.|e1000"});

    // A restart finds the stored details: nothing to report.
    listener.Clear();
    StartMonitor<CHostHardware>(listener)->CheckHostResChanged();
    EXPECT_TRUE(listener.FullCalls().empty());
}

TEST_F(DetailedHardwareTest, TableOfTheFirstLayoutGainsTheColumnsAndItsDevicesTheirDetailsOnce) {
    fakes::Exec(
        Db(),
        "CREATE TABLE tlkTerminalDevice (ID INTEGER PRIMARY KEY, DeviceID NUMERIC, HardwareName TEXT, "
        "HardwareType TEXT, HardwareState TEXT);"
        "INSERT INTO tlkTerminalDevice (HardwareName, HardwareType, HardwareState) VALUES ('Disk', 'Net', 'OK');");
    DetailedRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    EXPECT_EQ(DetailedRows(), std::vector<std::string>{"Disk|OK|NULL|NULL|NULL|NULL"});
    fakes::collector::SetRecords(Getter::DeviceFull, std::vector{Detailed("Disk", "OK", "0000:00:04.0", "virtio-pci")});
    monitor->CheckHostResChanged();
    EXPECT_EQ(listener.FullCalls(), std::vector<std::string>{"2:Disk/0000:00:04.0/Red Hat, Inc./virtio-pci,"});
    EXPECT_EQ(DetailedRows(), std::vector<std::string>{"Disk|OK|0000:00:04.0|1af4:1000|Red Hat, Inc.|virtio-pci"});
    listener.Clear();
    NextScan(*monitor);
    EXPECT_TRUE(listener.FullCalls().empty());
    // A second start leaves the columns as they are.
    EXPECT_EQ(StartMonitor<CHostHardware>(listener)->Cache().size(), 1u);
}

TEST_F(DetailedHardwareTest, PlainListenerGetsTheFixedRecordsAndAFailedDetailedListFallsBack) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetRecords(Getter::DeviceFull, std::vector{Detailed("Disk", "OK", "0000:00:04.0", "ahci")});
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(listener.calls[0].records[0].reserved0[0], 0x5A);  // the fixed record byte for byte
    EXPECT_EQ(DetailedRows(), std::vector<std::string>{"Disk|OK|0000:00:04.0|1af4:1000|Red Hat, Inc.|ahci"});

    // Without details the fixed list serves and the stored details stay.
    listener.calls.clear();
    fakes::collector::SetFailure(Getter::DeviceFull, 1);
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Disk", "Error"), Device("Pad", "Off")});
    NextScan(*monitor);
    EXPECT_EQ(listener.Actions(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(DetailedRows(), (std::vector<std::string>{"Disk|Error|0000:00:04.0|1af4:1000|Red Hat, Inc.|ahci",
                                                        "Pad|Off|NULL|NULL|NULL|NULL"}));
}

// ---- the summary record ---------------------------------------------------

std::vector<std::string> SummaryRows(const std::string& db) {
    return fakes::Rows(db,
                       "SELECT CPU, HDSN, NetCard, MainBord, Mem, DisplayCard, Display, Bios, Computer "
                       "FROM tlkHDInfo ORDER BY ID");
}

TEST_F(HardwareTest, SummaryAddedOnceThenUpdatedOnAnyByte) {
    SummaryRecorder listener;
    auto monitor = StartMonitor<CHostHardDevice>(listener);
    fakes::collector::SetSingleRecord(Getter::Hardware, Summary());
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(SummaryRows(Db()), std::vector<std::string>{"Xeon|WD-123|Eth|Board|16 GB|GPU|Panel|1.2|Model"});

    // Unchanged: nothing. A byte outside the nine fields: an update rewriting the same nine columns.
    listener.calls.clear();
    NextScan(*monitor);
    EXPECT_TRUE(listener.calls.empty());
    _HostHardware changed = Summary();
    // This number has no column in the table. At 2 to the power of 34 it also exceeds 32 bits, so
    // the check on the reported record would notice a truncated value.
    changed.MemNumber = 17179869184;
    fakes::collector::SetSingleRecord(Getter::Hardware, changed);
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(listener.calls[0].records[0].MemNumber, 17179869184);
    EXPECT_EQ(SummaryRows(Db()), std::vector<std::string>{"Xeon|WD-123|Eth|Board|16 GB|GPU|Panel|1.2|Model"});
    // Unlike the device list, neither the addition nor the update of the summary leaves an audit
    // record.
    EXPECT_TRUE(fakes::audit::Records().empty());
}

TEST_F(HardwareTest, SummaryReportedAgainAfterRestartWhenUnstoredBytesAreSet) {
    struct Case {
        const char* what;
        _HostHardware record;
        bool reported;
    };
    // After a restart the cached record is rebuilt from the nine columns only, so CPUText comes
    // back empty and the collected record differs from it.
    _HostHardware withText = Summary();
    SetFieldText(withText.CPUText, "2.4 GHz");
    _HostHardware longDisplay = Summary();
    std::memset(longDisplay.Display, 'D', sizeof longDisplay.Display);  // no terminator inside its 32 bytes
    const std::vector<Case> cases = {
        {"only the nine fields", Summary(), false},
        {"a text outside them", withText, true},
        {"a field longer than its stored width", longDisplay, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Dropping the table gives each case an empty start; the next StartMonitor creates it
        // again.
        fakes::Exec(Db(), "DROP TABLE IF EXISTS tlkHDInfo;");
        SummaryRecorder listener;
        fakes::collector::SetSingleRecord(Getter::Hardware, c.record);
        StartMonitor<CHostHardDevice>(listener)->CheckHostResChanged();
        listener.calls.clear();
        // A second monitor stands for the restart. It loads the row written by the first and
        // compares it with the same collected record in its first call, so any report comes from
        // what the row could not hold.
        StartMonitor<CHostHardDevice>(listener)->CheckHostResChanged();
        EXPECT_EQ(listener.Actions(), c.reported ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
        // The update rewrites the existing row, so the count stays at 1 in the reported cases too.
        EXPECT_EQ(fakes::Rows(Db(), "SELECT COUNT(*) FROM tlkHDInfo"), std::vector<std::string>{"1"});
    }
}

TEST_F(HardwareTest, SummaryCollectFailureChangesNothing) {
    SummaryRecorder listener;
    auto monitor = StartMonitor<CHostHardDevice>(listener);
    fakes::collector::SetFailure(Getter::Hardware, 1);
    monitor->CheckHostResChanged();
    fakes::collector::SetSingle(Getter::Hardware, 0, std::nullopt);  // success without a record
    NextScan(*monitor);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(SummaryRows(Db()).empty());
    // One collect in the first call and one within NextScan: both kinds of failure were really
    // reached, and the empty results do not come from idle calls.
    EXPECT_EQ(fakes::collector::Calls(Getter::Hardware), 2);
}

}  // namespace
