// The base-information monitor: one row, the host's overrides, the layout
// migration, the change mask and its first report at load time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "monitors/CHostBaseInfo.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

// The monitor reads this at load to decide whether the table needs the migration. Tests set or
// erase it to choose that path.
constexpr char16_t kVersionKey[] = u"Machine/HostBaseInfTableVersion";

// The layout without the four antivirus columns. The host name of its row differs from the one in
// Base(), so a row left over from before the migration would be noticed.
const char* const kOldLayout =
    "CREATE TABLE tlkTerminalBaseInfo (ID INTEGER PRIMARY KEY, HostName TEXT, SystemVersion TEXT, IP TEXT, "
    "MAC TEXT, Username TEXT, Department TEXT, DeviceType TEXT, Netstate TEXT, ClientVer TEXT, SafeLevel TEXT);"
    "INSERT INTO tlkTerminalBaseInfo (HostName) VALUES ('OLD-PC');";
// The fourteen stored columns in table order. OSInstallTime is not among them, so it is lost when
// a monitor loads its row.
const char* const kColumns =
    "SELECT HostName, SystemVersion, IP, MAC, Username, Department, DeviceType, Netstate, ClientVer, SafeLevel, "
    "AntiVirusDisPlayName, AntiVirusCompanyName, AntiVirusVer, AntiVirusDBVer FROM tlkTerminalBaseInfo";

// Nearly every field has a value of its own, so two swapped columns or a field that was not copied
// show up in the row comparison.
_HostBaseInfo Base() {
    _HostBaseInfo r{};
    SetFieldText(r.HostName, "PC-1");
    SetFieldText(r.SystemVersion, "Windows 10");
    SetFieldText(r.OSInstallTime, "2020-01-01");
    SetFieldText(r.IP, "10.0.0.1");
    SetFieldText(r.MAC, "AA-BB");
    SetFieldText(r.Username, "zhang");
    SetFieldText(r.Department, "IT");
    SetFieldText(r.Netstate, "net");
    SetFieldText(r.DeviceType, "desk");
    SetFieldText(r.ClientVer, "5.0");
    SetFieldText(r.SafeLevel, "L1");
    SetFieldText(r.AntiVirusDisPlayName, "AV");
    SetFieldText(r.AntiVirusCompanyName, "AVCo");
    SetFieldText(r.AntiVirusVer, "1");
    SetFieldText(r.AntiVirusDBVer, "2");
    return r;
}
// Base() as read through kColumns. The order is that of the columns, so the device type comes
// before the network state.
const char* const kBaseRow = "PC-1|Windows 10|10.0.0.1|AA-BB|zhang|IT|desk|net|5.0|L1|AV|AVCo|1|2";

struct Recorder : IHostBaseInfoChangedNotify {
    std::vector<std::pair<uint32_t, _HostBaseInfo>> calls;
    // Copies the record at once, because the pointer is only known to be valid during the call.
    void OnHostResChanged(uint32_t mask, const _HostBaseInfo* record) override { calls.push_back({mask, *record}); }
    std::vector<uint32_t> Masks() const {
        std::vector<uint32_t> masks;
        for (const auto& c : calls) masks.push_back(c.first);
        return masks;
    }
};

class CHostBaseInfoTest : public fakes::MonitorFixture<> {
protected:
    // The base class tears down first and the count is taken after that, so every test of this
    // fixture also checks that strings obtained from the host were given back.
    void TearDown() override {
        MonitorFixture::TearDown();
        EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
    }

    // Registers the listener but does not load the table. Loading can already report, so tests
    // prepare the collector and the key first and then call InitHostResDBTable themselves.
    std::unique_ptr<CHostBaseInfo> Make() {
        auto monitor = std::make_unique<CHostBaseInfo>(Db().c_str(), testEnv.env);
        monitor->RegisterNotify(&listener);
        return monitor;
    }
    // A table already holding the baseline row, as after an earlier run.
    std::unique_ptr<CHostBaseInfo> StartWithRow(const _HostBaseInfo& baseline = Base()) {
        // With the key already current, neither of the two starts below attempts a migration.
        fakes::host::SetAppInfo(kVersionKey, u"1");
        fakes::collector::SetSingleRecord(Getter::BaseInfo, baseline);
        // A temporary monitor finds the table empty, stores the baseline and reports it. It is
        // destroyed at the end of the statement, and the report is dropped on the next line.
        Make()->InitHostResDBTable();
        listener.calls.clear();
        // The second monitor loads the stored row and so must stay silent. Its record comes from
        // the table and not from the collector, which is why its OSInstallTime is empty.
        auto monitor = Make();
        EXPECT_EQ(monitor->InitHostResDBTable(), 1);
        EXPECT_TRUE(listener.calls.empty());
        return monitor;
    }

    Recorder listener;
};

TEST_F(CHostBaseInfoTest, EmptyTableIsReportedWithMask127AtLoad) {
    fakes::collector::SetSingleRecord(Getter::BaseInfo, Base());
    auto monitor = Make();
    ASSERT_EQ(monitor->InitHostResDBTable(), 1);
    // 127 is 0x7F, the seven change bits 0x01 to 0x40 together: an empty table counts as a change
    // of everything.
    ASSERT_EQ(listener.Masks(), std::vector<uint32_t>{127});
    // The install time has no column but still reaches the listener, because this report carries
    // the collected record.
    EXPECT_STREQ(listener.calls[0].second.OSInstallTime, "2020-01-01");
    EXPECT_EQ(fakes::Rows(Db(), kColumns), std::vector<std::string>{kBaseRow});
    // Compares the full list of writes, so the version must be stored exactly once and no other
    // key touched.
    EXPECT_EQ(fakes::host::AppInfoWrites(),
              (std::vector<std::pair<std::u16string, std::u16string>>{{kVersionKey, u"1"}}));

    // The first scan finds it unchanged.
    monitor->CheckHostResChanged();
    EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(CHostBaseInfoTest, MigratesTheOldLayoutOnceAndReportsInFull) {
    fakes::Exec(Db(), kOldLayout);
    fakes::collector::SetSingleRecord(Getter::BaseInfo, Base());
    ASSERT_EQ(Make()->InitHostResDBTable(), 1);
    EXPECT_EQ(listener.Masks(), std::vector<uint32_t>{127});
    // One row with the collected values: the old row has not survived beside the new one.
    EXPECT_EQ(fakes::Rows(Db(), kColumns), std::vector<std::string>{kBaseRow});
    EXPECT_EQ(fakes::host::AppInfo(kVersionKey), u"1");
    EXPECT_TRUE(testEnv.debug.Lines().empty());
}

TEST_F(CHostBaseInfoTest, MigrationOfTheCurrentLayoutFailsAndIsRolledBackAtEveryStart) {
    StartWithRow();
    // Without the key the monitor takes the table for an old one and tries to add columns that are
    // already there.
    fakes::host::EraseAppInfo(kVersionKey);
    for (int start = 1; start <= 2; ++start) {
        auto monitor = Make();
        // A failed migration does not stop the start. The rollback leaves the table usable, so the
        // row is still loaded and the call returns 1.
        ASSERT_EQ(monitor->InitHostResDBTable(), 1);
        EXPECT_STREQ(monitor->Stored().HostName, "PC-1");
        // The debug output is not cleared between the rounds, so the count equals the number of
        // starts. The missing key makes each start try again.
        EXPECT_EQ(testEnv.debug.Count("CVN_HostBaseInfo_CHostBaseInfo::InitHostResDBTable failed:"),
                  static_cast<size_t>(start));
    }
    EXPECT_TRUE(testEnv.debug.Contains("duplicate column name: AntiVirusDisPlayName"));
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(fakes::Rows(Db(), kColumns), std::vector<std::string>{kBaseRow});
    EXPECT_FALSE(fakes::host::AppInfo(kVersionKey).has_value());
}

TEST_F(CHostBaseInfoTest, OldLayoutUnderTheCurrentVersionFailsToLoad) {
    fakes::Exec(Db(), kOldLayout);
    fakes::host::SetAppInfo(kVersionKey, u"1");
    // The key says the layout is current, so no migration runs and the antivirus columns stay
    // missing. Here the start itself fails and returns 0.
    EXPECT_EQ(Make()->InitHostResDBTable(), 0);
    EXPECT_EQ(testEnv.debug.Count("CVN_HostBaseInfo_CHostBaseInfo::InitHostResDBTable failed:"), 1u);
}

TEST_F(CHostBaseInfoTest, ChangeMaskAndAudit) {
    using Edit = std::function<void(_HostBaseInfo&)>;
    struct Case {
        const char* what;
        Edit baseline;  // applied to the stored row
        Edit current;   // applied to the collected record
        std::optional<uint32_t> mask;
        std::vector<std::u16string> audits;
        std::string storedIp;
    };
    const Edit none = [](_HostBaseInfo&) {};
    const std::vector<Case> cases = {
        {"host name", none, [](auto& r) { SetFieldText(r.HostName, "PC-2"); }, 0x01, {}, "10.0.0.1"},
        {"system version", none, [](auto& r) { SetFieldText(r.SystemVersion, "Windows 11"); }, 0x02, {}, "10.0.0.1"},
        {"IP", none, [](auto& r) { SetFieldText(r.IP, "10.0.0.2"); }, 0x04, {u"主机IP更改为：10.0.0.2"}, "10.0.0.2"},
        {"host name and IP",
         none,
         [](auto& r) {
             SetFieldText(r.HostName, "PC-2");
             SetFieldText(r.IP, "10.0.0.2");
         },
         0x05,
         {u"主机IP更改为：10.0.0.2"},
         "10.0.0.2"},
        {"IP gone", none, [](auto& r) { SetFieldText(r.IP, ""); }, std::nullopt, {}, "10.0.0.1"},
        {"IP gone with the owner",
         none,
         [](auto& r) {
             SetFieldText(r.IP, "");
             SetFieldText(r.Username, "li");
         },
         0x10,
         {},
         ""},
        {"IP appears",
         [](auto& r) { SetFieldText(r.IP, ""); },
         [](auto& r) { SetFieldText(r.IP, "10.0.0.9"); },
         std::nullopt,
         {},
         ""},
        {"MAC", none, [](auto& r) { SetFieldText(r.MAC, "CC-DD"); }, 0x08, {}, "10.0.0.1"},
        {"MAC gone", none, [](auto& r) { SetFieldText(r.MAC, ""); }, std::nullopt, {}, "10.0.0.1"},
        {"department", none, [](auto& r) { SetFieldText(r.Department, "HR"); }, 0x20, {}, "10.0.0.1"},
        {"antivirus name", none, [](auto& r) { SetFieldText(r.AntiVirusDisPlayName, "AV2"); }, 0x40, {}, "10.0.0.1"},
        {"uncompared fields only",
         none,
         [](auto& r) {
             SetFieldText(r.ClientVer, "6.0");
             SetFieldText(r.DeviceType, "lap");
             SetFieldText(r.Netstate, "off");
             SetFieldText(r.SafeLevel, "L2");
             SetFieldText(r.AntiVirusVer, "9");
             SetFieldText(r.AntiVirusCompanyName, "X");
             SetFieldText(r.AntiVirusDBVer, "9");
         },
         std::nullopt,
         {},
         "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::ResetAll();
        fakes::Exec(Db(), "DROP TABLE IF EXISTS tlkTerminalBaseInfo;");
        _HostBaseInfo baseline = Base();
        c.baseline(baseline);
        auto monitor = StartWithRow(baseline);
        _HostBaseInfo current = baseline;
        c.current(current);
        fakes::collector::SetSingleRecord(Getter::BaseInfo, current);
        monitor->CheckHostResChanged();

        std::vector<std::u16string> audits;
        for (const auto& r : fakes::audit::Records()) audits.push_back(r.texts.at(2));
        EXPECT_EQ(audits, c.audits);
        if (c.mask) {
            ASSERT_EQ(listener.Masks(), std::vector<uint32_t>{*c.mask});
            EXPECT_EQ(std::memcmp(&monitor->Stored(), &current, sizeof current), 0);
        } else {
            EXPECT_TRUE(listener.calls.empty());
            _HostBaseInfo loaded = baseline;  // as restored from its fourteen columns
            std::memset(loaded.OSInstallTime, 0, sizeof loaded.OSInstallTime);
            EXPECT_EQ(std::memcmp(&monitor->Stored(), &loaded, sizeof loaded), 0);
        }
        EXPECT_EQ(fakes::Rows(Db(), "SELECT IP FROM tlkTerminalBaseInfo"), std::vector<std::string>{c.storedIp});
    }
}

TEST_F(CHostBaseInfoTest, ScansOnEverySixthCall) {
    auto monitor = StartWithRow();
    // Preparing the row has already used the collector, so only the difference from here on
    // counts.
    const int before = fakes::collector::Calls(Getter::BaseInfo);
    for (int call = 1; call <= 7; ++call) monitor->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::BaseInfo) - before, 2);  // calls 1 and 7
}

TEST_F(CHostBaseInfoTest, FailedCollectAtFirstStartStoresAnEmptyRowThenRewritesIt) {
    fakes::collector::SetFailure(Getter::BaseInfo, 1);
    auto monitor = Make();
    ASSERT_EQ(monitor->InitHostResDBTable(), 1);
    ASSERT_EQ(listener.Masks(), std::vector<uint32_t>{127});
    EXPECT_STREQ(listener.calls[0].second.HostName, "");
    EXPECT_EQ(fakes::Rows(Db(), "SELECT COUNT(*), HostName FROM tlkTerminalBaseInfo"), std::vector<std::string>{"1|"});

    fakes::collector::SetSingleRecord(Getter::BaseInfo, Base());
    monitor->CheckHostResChanged();
    // Every compared field changed but the IP, which was empty.
    EXPECT_EQ(listener.calls.back().first, 0x01u | 0x02 | 0x08 | 0x10 | 0x20 | 0x40);
    EXPECT_EQ(fakes::Rows(Db(), kColumns), std::vector<std::string>{kBaseRow});
}

// A change whose row cannot be written is not reported either (the row and
// the report commit together) and stays a change, so a later scan reports it
// once it can be stored.
TEST_F(CHostBaseInfoTest, WriteErrorsGoToTheDebugOutputOnlyAndTheChangeIsFoundAgain) {
    fakes::log::Start();
    auto monitor = StartWithRow();
    fakes::Exec(Db(),
                "CREATE TRIGGER NoUpdate BEFORE UPDATE ON tlkTerminalBaseInfo "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    _HostBaseInfo renamed = Base();
    SetFieldText(renamed.HostName, "PC-9");
    fakes::collector::SetSingleRecord(Getter::BaseInfo, renamed);
    monitor->CheckHostResChanged();
    EXPECT_TRUE(listener.Masks().empty());
    EXPECT_STREQ(monitor->Stored().HostName, "PC-1");
    ASSERT_EQ(testEnv.debug.Lines().size(), 1u);
    EXPECT_EQ(testEnv.debug.Lines()[0].rfind("CVN_HostBaseInfo_CHostBaseInfo::ExecSQL failed:", 0), 0u);
    EXPECT_TRUE(fakes::log::Records().empty());

    fakes::Exec(Db(), "DROP TRIGGER NoUpdate;");
    for (int call = 0; call < 6; ++call) monitor->CheckHostResChanged();  // the next due scan
    EXPECT_EQ(listener.Masks(), std::vector<uint32_t>{0x01});
    EXPECT_STREQ(monitor->Stored().HostName, "PC-9");
}

TEST(CHostBaseInfoLists, NameBeforeTheMatchingId) {
    struct Case {
        std::u16string list;
        int32_t id;
        std::optional<std::u16string> name;
    };
    const std::vector<Case> cases = {
        {u"A;1;B;2;", 2, u"B"},
        {u"A;1;B;2;", 3, std::nullopt},
        {u"A;1;B;2", 2, u"B"},       // the last pair without its semicolon
        {u"2;X;", 2, std::nullopt},  // the first token is never an id
        {u"1;A;1;", 1, u"A"},
        {u";;A;;1;", 1, u"A"},    // empty tokens are dropped
        {u"A;10;B;1;", 1, u"B"},  // ids match exactly
        {u"Neg;-4;", -4, u"Neg"},
        {u"", 1, std::nullopt},
        {std::u16string(300, u'N') + u";5;", 5, std::u16string(259, u'N')},
    };
    for (const Case& c : cases) EXPECT_EQ(CHostBaseInfo::FindListName(c.list, c.id), c.name) << c.id;
}

// The host's values and the fixed network-state words, per ANSI code page.
struct OverrideCase {
    const char* codePage;
    // In UTF-8 each of the four characters takes three bytes, so the 12 bytes are cut to 9 and the
    // last character is lost. In GBK the word takes 8 bytes and fits whole.
    const char* networked;  // 联网终端, cut to the field's 9 bytes
    const char* offline;    // 离线终端
};
// GoogleTest finds this by overload and prints the code page for a parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.codePage; }

class CHostBaseInfoOverrides : public ::testing::TestWithParam<OverrideCase> {
protected:
    void SetUp() override { fakes::ResetAll(); }
    fakes::TempDir dir;
    // The parameter is already set when the fixture is constructed, so the environment can take
    // its code page from it here.
    fakes::TestEnv testEnv{GetParam().codePage};
};

TEST_P(CHostBaseInfoOverrides, HostValuesReplaceTheCollectors) {
    // The table is never set up in these tests, because GetHostBaseInfo only merges the
    // collector's record with the host's values.
    CHostBaseInfo monitor(dir.File("HostResource.db").c_str(), testEnv.env);
    fakes::collector::SetSingleRecord(Getter::BaseInfo, Base());
    fakes::host::SetAppInfo(u"Machine/Owner", u"wang");
    fakes::host::SetAppInfo(u"Company/Department/Name", u"Finance");
    fakes::host::SetAppInfo(u"Machine/IPAddress", u"192.168.1.7");
    fakes::host::SetAppInfo(u"Machine/Mac", u"11-22");
    // Type "2" is found here and becomes "Laptop". Type "3" is not in the list and stays "3", and
    // "Workstation-X" is kept as text, cut to 9 bytes.
    fakes::host::SetDeviceList(0, u"Desktop;1;Laptop;2;");
    // The list has a name for level 7, but the record is still expected to hold "7": the level is
    // passed on as the host gives it, cut to 9 bytes.
    fakes::host::SetLevelList(1, u"High;7;");

    struct Case {
        // For offline, "1" selects the offline word, while "0" and the non-numeric "abc" both give
        // the networked one.
        std::u16string type, offline, level;
        std::string deviceType, netstate, safeLevel;
    };
    const std::vector<Case> cases = {
        {u"2", u"0", u"7", "Laptop", GetParam().networked, "7"},
        {u"3", u"1", u"L3", "3", GetParam().offline, "L3"},
        {u"Workstation-X", u"abc", u"LevelTooLong", "Workstati", GetParam().networked, "LevelTooL"},
    };
    for (const Case& c : cases) {
        fakes::host::SetAppInfo(u"Machine/Type", c.type);
        fakes::host::SetAppInfo(u"Runtime/ActiveScene/IsOffLine", c.offline);
        fakes::host::SetAppInfo(u"Machine/Level", c.level);
        _HostBaseInfo record{};
        ASSERT_EQ(monitor.GetHostBaseInfo(record), 1);
        EXPECT_STREQ(record.Username, "wang");
        EXPECT_STREQ(record.Department, "Finance");
        EXPECT_STREQ(record.IP, "192.168.1.7");
        EXPECT_STREQ(record.MAC, "11-22");
        // The host supplies no value for the name, so the collector's stays.
        EXPECT_STREQ(record.HostName, "PC-1");
        EXPECT_EQ(FieldText(record.DeviceType), c.deviceType);
        EXPECT_EQ(FieldText(record.Netstate), c.netstate);
        EXPECT_EQ(FieldText(record.SafeLevel), c.safeLevel);
    }
    EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
    EXPECT_EQ(fakes::collector::Outstanding(), 0);
}

TEST_P(CHostBaseInfoOverrides, UnreadableValuesKeepTheCollectors) {
    CHostBaseInfo monitor(dir.File("HostResource.db").c_str(), testEnv.env);
    fakes::collector::SetSingleRecord(Getter::BaseInfo, Base());
    _HostBaseInfo record{};
    ASSERT_EQ(monitor.GetHostBaseInfo(record), 1);
    const _HostBaseInfo collected = Base();
    // No host value has been set, so the result must equal the collector's record byte for byte,
    // including the network state.
    EXPECT_EQ(std::memcmp(&record, &collected, sizeof record), 0);

    fakes::collector::SetFailure(Getter::BaseInfo, 2);
    _HostBaseInfo untouched{};
    // A failing collector makes the call return 0, and the caller's record is not filled.
    EXPECT_EQ(monitor.GetHostBaseInfo(untouched), 0);
    EXPECT_STREQ(untouched.HostName, "");
}

// The name function goes by position, so the order of the values matters. Test names must be
// unique and may not contain a hyphen, hence "UTF8"; a third code page would need a name of its
// own here.
INSTANTIATE_TEST_SUITE_P(CodePages, CHostBaseInfoOverrides,
                         ::testing::Values(OverrideCase{"UTF-8", "联网终", "离线终"},
                                           OverrideCase{"GBK", "\xC1\xAA\xCD\xF8\xD6\xD5\xB6\xCB",
                                                        "\xC0\xEB\xCF\xDF\xD6\xD5\xB6\xCB"}),
                         [](const auto& info) { return info.index == 0 ? "UTF8" : "GBK"; });

}  // namespace
