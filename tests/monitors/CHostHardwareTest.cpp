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

_DeviceInfo Device(const char* name, const char* state, const char* type = "Net") {
    _DeviceInfo r{};
    r.reserved0[0] = 0x5A;  // bytes the system does not read
    SetFieldText(r.HardwareName, name);
    SetFieldText(r.HardwareType, type);
    SetFieldText(r.HardwareState, state);
    return r;
}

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
    fakes::host::SetAppInfo(u"Machine/NetCardName", u"intel(r) ETHERNET");
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Intel(R) Ethernet", "Up"), Device("Disk", "OK")});
    monitor->CheckHostResChanged();

    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Device,
                                 std::vector{Device("Intel(R) Ethernet", "Down"), Device("Disk", "Error")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_STREQ(listener.calls[0].records[0].HardwareName, "Disk");
    EXPECT_EQ(Devices(), (std::vector<std::string>{"NULL|Intel(R) Ethernet|Net|Up", "NULL|Disk|Net|Error"}));
    EXPECT_EQ(AuditMessages().back(), u"硬件状态改变：Disk。当前状态：Error");

    // It still disappears like any device, with its last known state.
    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Disk", "Error")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{1});
    EXPECT_STREQ(listener.calls[0].records[0].HardwareName, "Intel(R) Ethernet");
    EXPECT_EQ(AuditMessages().back(), u"删除硬件：Intel(R) Ethernet。当前状态：Up");
    EXPECT_EQ(Devices(), std::vector<std::string>{"NULL|Disk|Net|Error"});
    EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
}

TEST_F(HardwareTest, UnreadableNetworkCardNameComparesEveryDevice) {
    DeviceRecorder listener;
    auto monitor = StartMonitor<CHostHardware>(listener);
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
    fakes::collector::SetRecords(Getter::Device, std::vector{Device("Port", "A"), Device("Port", "B")});
    monitor->CheckHostResChanged();
    EXPECT_EQ(listener.Actions(), (std::vector<uint32_t>{0, 2}));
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
    changed.MemNumber = 17179869184;
    fakes::collector::SetSingleRecord(Getter::Hardware, changed);
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(listener.calls[0].records[0].MemNumber, 17179869184);
    EXPECT_EQ(SummaryRows(Db()), std::vector<std::string>{"Xeon|WD-123|Eth|Board|16 GB|GPU|Panel|1.2|Model"});
    EXPECT_TRUE(fakes::audit::Records().empty());
}

TEST_F(HardwareTest, SummaryReportedAgainAfterRestartWhenUnstoredBytesAreSet) {
    struct Case {
        const char* what;
        _HostHardware record;
        bool reported;
    };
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
        fakes::Exec(Db(), "DROP TABLE IF EXISTS tlkHDInfo;");
        SummaryRecorder listener;
        fakes::collector::SetSingleRecord(Getter::Hardware, c.record);
        StartMonitor<CHostHardDevice>(listener)->CheckHostResChanged();
        listener.calls.clear();
        StartMonitor<CHostHardDevice>(listener)->CheckHostResChanged();
        EXPECT_EQ(listener.Actions(), c.reported ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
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
    EXPECT_EQ(fakes::collector::Calls(Getter::Hardware), 2);
}

}  // namespace
