// The installed-software monitor: deletions before additions, the usage lookup
// over the Installer, its one-time update per process and the per-row writes.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "monitors/CHostSoftware.h"
#include "report/WholeTexts.h"
#include "tests/fakes/CutSoftwareList.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::ScriptedInstaller;
using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

// The fixed texts as the records hold them in each ANSI code page.
struct CodePageTexts {
    // Names the environment of a test run and also its label in test output.
    const char* codePage;
    const char* unknown;    // 未知
    const char* rarely;     // 很少
    const char* sometimes;  // 有时
    const char* often;      // 经常
    const char* office;     // 办公软件
};
// GoogleTest picks this up to print the parameter; without it a failing test would show the struct
// as raw bytes.
void PrintTo(const CodePageTexts& texts, std::ostream* os) { *os << texts.codePage; }
const CodePageTexts kUtf8{"UTF-8", "未知", "很少", "有时", "经常", "办公软件"};
// The literals are escaped because the source text itself is UTF-8. Each character takes two bytes
// here, so the lengths differ from those of the UTF-8 set.
const CodePageTexts kGbk{"GBK",
                         "\xCE\xB4\xD6\xAA",
                         "\xBA\xDC\xC9\xD9",
                         "\xD3\xD0\xCA\xB1",
                         "\xBE\xAD\xB3\xA3",
                         "\xB0\xEC\xB9\xAB\xC8\xED\xBC\xFE"};

// MS-DOS date: years since 1980 in bits 9-15, month in 5-8, day in 0-4.
constexpr uint16_t DosDate(int year, int month, int day) {
    // For 15 March 2024 this is 44 << 9 = 22528, plus 3 << 5 = 96, plus 15, which makes 22639.
    // Seven bits hold the year, so 1980 to 2107 can be expressed.
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// Use date, frequency and usage count stay zero, so whatever a test finds in them was filled in by
// the monitor. An empty install date takes away the fallback for the use date.
_HostSoftware Soft(const char* name, const char* installDate = "20200101") {
    _HostSoftware r{};
    SetFieldText(r.SoftwareName, name);
    SetFieldText(r.InstallDate, installDate);
    SetFieldText(r.InstallPath, "C:\\Program Files\\App");
    SetFieldText(r.SoftwareState, "installed");
    SetFieldText(r.SoftwareSize, "12 MB");
    SetFieldText(r.companyName, "Vendor");
    SetFieldText(r.version, "1.0");
    SetFieldText(r.helpLink, "http://help");
    return r;
}

// The product code is the name in braces, so products with different names also get different
// codes.
ScriptedInstaller::Product Product(const std::u16string& name, std::vector<ScriptedInstaller::Feature> features) {
    return {u"{" + name + u"}", name, std::move(features)};
}

using Recorder = fakes::RecordingListener<IHostSoftwareChangedNotify>;

std::vector<std::string> Names(const std::vector<_HostSoftware>& records) {
    std::vector<std::string> names;
    for (const _HostSoftware& r : records) names.emplace_back(FieldText(r.SoftwareName));
    return names;
}

class CHostSoftwareTest : public fakes::MonitorFixture<::testing::TestWithParam<CodePageTexts>> {
protected:
    // The code page goes to the base fixture's constructor, so it is known before SetUp() runs.
    CHostSoftwareTest() : MonitorFixture(GetParam().codePage) {}
    void SetUp() override {
        MonitorFixture::SetUp();
        // The mark that usage has been checked belongs to the process, and tests in one binary
        // share it. Left set by an earlier test, it would suppress the usage updates a later one
        // expects.
        CHostSoftware::ResetProcessStateForTest();
    }

    const CodePageTexts& T() const { return GetParam(); }

    // A monitor as the manager builds it: listener registered, table loaded.
    std::unique_ptr<CHostSoftware> Start() { return StartMonitor<CHostSoftware>(listener); }
    // The next working scan after one that has run (period 3).
    static void NextScan(CHostSoftware& monitor) {
        // After a working scan two calls are idle and the third works, so the scan happens on the
        // last call of the loop.
        for (int i = 0; i < 3; ++i) monitor.CheckHostResChanged();
    }
    // Shows just the columns the usage lookup fills, next to the name; ordering by ID keeps the
    // order of insertion.
    std::vector<std::string> Stored() const {
        return fakes::Rows(Db(), "SELECT SoftwareName, useDate, frequency FROM tlkTerminalSoftware ORDER BY ID");
    }

    Recorder listener;
};

TEST_P(CHostSoftwareTest, FirstScanOnEmptyTableAddsEverythingWithUsage) {
    // The Installer knows Editor alone, so the other two records have to take the fallbacks.
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 5, DosDate(2024, 3, 15)}})});
    fakes::collector::SetRecords(Getter::Software,
                                 std::vector{Soft("Editor"), Soft("Viewer", "20190704"), Soft("Tool", "")});
    auto monitor = Start();
    monitor->CheckHostResChanged();

    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(Names(listener.calls[0].records), (std::vector<std::string>{"Editor", "Viewer", "Tool"}));
    // Editor gets the date and the 5 uses of its feature. Viewer has no usage and takes its
    // install date; Tool has no install date either and gets the text for unknown. With no uses
    // both count as rarely used.
    EXPECT_EQ(Stored(), (std::vector<std::string>{std::string("Editor|20240315|") + T().sometimes,
                                                  std::string("Viewer|20190704|") + T().rarely,
                                                  std::string("Tool|") + T().unknown + "|" + T().rarely}));
    EXPECT_EQ(listener.calls[0].records[0].usageCount, 5u);
    EXPECT_EQ(fakes::Rows(Db(),
                          "SELECT InstallDate, InstallPath, SoftwareSize, SoftwareState, companyName, version, "
                          "helpLink FROM tlkTerminalSoftware WHERE SoftwareName = 'Editor'"),
              std::vector<std::string>{"20200101|C:\\Program Files\\App|12 MB|installed|Vendor|1.0|http://help"});
    // One audit record per added product, although the listener got all three in a single call.
    EXPECT_EQ(fakes::audit::Records().size(), 3u);

    // The same process then finds nothing new: the cache holds what was stored.
    listener.calls.clear();
    NextScan(*monitor);
    // The second collect proves that the scan did run and found no difference, rather than being
    // idle.
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 2);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(g_SoftwareUsageChecked);
}

TEST_P(CHostSoftwareTest, UsageUpdatedOnceAfterRestartAndNeverAgain) {
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 5, DosDate(2024, 3, 15)}}),
                                   Product(u"Viewer", {{u"Main", 7, DosDate(2023, 1, 2)}})});
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Editor"), Soft("Viewer"), Soft("Old")});
    // The monitor is a temporary and gone at the end of this statement; its rows stay in the table
    // as the state before the restart.
    Start()->CheckHostResChanged();

    // Restart: a fresh process; Editor was used since, Old was removed, New came.
    CHostSoftware::ResetProcessStateForTest();
    listener.calls.clear();
    // The first run has already audited its additions, so later checks use the difference.
    const size_t auditsBefore = fakes::audit::Records().size();
    // Editor goes from 5 to 120 uses with a later date, while Viewer's usage is exactly what is
    // stored.
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 120, DosDate(2025, 11, 30)}}),
                                   Product(u"Viewer", {{u"Main", 7, DosDate(2023, 1, 2)}})});
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Editor"), Soft("Viewer"), Soft("New")});
    auto monitor = Start();
    monitor->CheckHostResChanged();

    // The listener hears of additions first, then updates, then deletions.
    EXPECT_EQ(listener.Actions(), (std::vector<uint32_t>{0, 2, 1}));
    EXPECT_EQ(Names(listener.calls[0].records), std::vector<std::string>{"New"});
    // Viewer is missing from the update because its looked-up usage equals the stored one.
    ASSERT_EQ(Names(listener.calls[1].records), std::vector<std::string>{"Editor"});
    EXPECT_STREQ(listener.calls[1].records[0].useDate, "20251130");
    EXPECT_EQ(FieldText(listener.calls[1].records[0].frequency), T().often);
    EXPECT_EQ(Names(listener.calls[2].records), std::vector<std::string>{"Old"});
    // Editor and Viewer keep their places, Old's row is gone and New is appended. The Installer
    // does not know New, so its use date is the install date.
    EXPECT_EQ(Stored(), (std::vector<std::string>{std::string("Editor|20251130|") + T().often,
                                                  std::string("Viewer|20230102|") + T().sometimes,
                                                  std::string("New|20200101|") + T().rarely}));
    // An update rewrites only the usage columns.
    EXPECT_EQ(fakes::Rows(Db(), "SELECT InstallPath, helpLink FROM tlkTerminalSoftware WHERE SoftwareName='Editor'"),
              std::vector<std::string>{"C:\\Program Files\\App|http://help"});
    // Added and removed software is audited, the update is not.
    EXPECT_EQ(fakes::audit::Records().size() - auditsBefore, 2u);

    // Later usage changes, in this monitor or a second one of the same process, go unnoticed.
    listener.calls.clear();
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 500, DosDate(2026, 1, 1)}})});
    NextScan(*monitor);
    // A second monitor has a cache of its own, loaded from the table, but shares the process-wide
    // mark, so Editor's 500 uses are not picked up on its first scan either.
    CHostSoftware second(Db().c_str(), testEnv.env);
    second.RegisterNotify(&listener);
    ASSERT_EQ(second.InitHostResDBTable(), 1);
    second.CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
}

TEST_P(CHostSoftwareTest, RemovalDeletesEveryRowOfTheName) {
    auto monitor = Start();
    fakes::Exec(Db(), "INSERT INTO tlkTerminalSoftware (SoftwareName) VALUES ('Gone'), ('Gone'), ('Kept');");
    // The table was empty when Start() loaded it. Initialising again reads the three inserted rows
    // into the cache, the doubled name included.
    ASSERT_EQ(monitor->InitHostResDBTable(), 1);
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Kept")});
    monitor->CheckHostResChanged();

    // Both cached copies are reported; the first-lookup update of Kept follows its usage.
    ASSERT_FALSE(listener.calls.empty());
    // The deletion is looked up from the end, since the update of Kept may come before it.
    EXPECT_EQ(listener.calls.back().action, 1u);
    EXPECT_EQ(Names(listener.calls.back().records), (std::vector<std::string>{"Gone", "Gone"}));
    // Both rows named Gone are removed, and the row of Kept is untouched.
    EXPECT_EQ(fakes::Rows(Db(), "SELECT SoftwareName FROM tlkTerminalSoftware"), std::vector<std::string>{"Kept"});
}

// An addition's usage reaches its cache entry also when entries before it went
// in the same scan: a later upgrade and the removal report it from there.
TEST_P(CHostSoftwareTest, AnAdditionKeepsItsUsageWhenEntriesBeforeItGo) {
    // Old comes before Kept, so its later removal shifts the entries behind it in the cache.
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Old"), Soft("Kept")});
    auto monitor = Start();
    monitor->CheckHostResChanged();

    listener.calls.clear();
    testEnv.installer.SetProducts({Product(u"New", {{u"Main", 7, DosDate(2023, 1, 2)}})});
    // In one scan Old goes and New arrives. New is third before the removal and second after it,
    // so usage written to a position taken too early would miss its entry.
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Kept"), Soft("New")});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Names(listener.calls[1].records), std::vector<std::string>{"Old"});

    listener.calls.clear();
    // With no products left in the Installer, the usage reported from here on can come from the
    // cache alone.
    testEnv.installer.SetProducts({});
    _HostSoftware upgraded = Soft("New");
    hostres::SetFieldText(upgraded.version, "2.0");
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Kept"), upgraded});
    NextScan(*monitor);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    ASSERT_EQ(Names(listener.calls[0].records), std::vector<std::string>{"New"});
    // The date and the 7 uses are those found when New was added; the upgrade to version 2.0
    // carries them along.
    EXPECT_STREQ(listener.calls[0].records[0].useDate, "20230102");
    EXPECT_EQ(FieldText(listener.calls[0].records[0].frequency), T().sometimes);
    EXPECT_EQ(listener.calls[0].records[0].usageCount, 7u);

    listener.calls.clear();
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Kept")});
    NextScan(*monitor);
    // The removal is reported from the cache entry as well, which must still hold the usage after
    // the upgrade.
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{1});
    ASSERT_EQ(Names(listener.calls[0].records), std::vector<std::string>{"New"});
    EXPECT_STREQ(listener.calls[0].records[0].useDate, "20230102");
    EXPECT_EQ(listener.calls[0].records[0].usageCount, 7u);
    EXPECT_EQ(Stored(), std::vector<std::string>{std::string("Kept|20200101|") + T().rarely});
}

TEST_P(CHostSoftwareTest, SameNameTwiceIsOneProductAndCaseMakesTwo) {
    // The name is the key and its case matters, so these three records are two products. Of the
    // two named "App" the first one counts, as the install date 20200101 below shows.
    fakes::collector::SetRecords(Getter::Software,
                                 std::vector{Soft("App", "20200101"), Soft("App", "20210101"), Soft("app")});
    auto monitor = Start();
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(Names(listener.calls[0].records), (std::vector<std::string>{"App", "app"}));
    EXPECT_STREQ(listener.calls[0].records[0].InstallDate, "20200101");

    // One of the two "App" goes while the other stays: not noticed.
    listener.calls.clear();
    // The remaining "App" has the install date 20210101 while 20200101 was stored. That difference
    // is no update either.
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("App", "20210101"), Soft("app")});
    NextScan(*monitor);
    EXPECT_TRUE(listener.calls.empty());
}

TEST_P(CHostSoftwareTest, UsageLookupDecodesDatesAndFallsBack) {
    // Each case gives the features of one product and the usage expected from them. A feature is a
    // name, a use count and a packed date, optionally followed by the error its query returns.
    struct Case {
        const char* what;
        std::vector<ScriptedInstaller::Feature> features;
        const char* installDate;
        std::string useDate;
        std::string frequency;
        uint32_t usageCount;
    };
    // The date is the latest of the features and the count their sum: 60 + 39 = 99 is still below
    // the 100 that means often. A packed date of 0 decodes to 19800000 and is treated as no date,
    // while its 3 uses still count. 0xFFFF has year 127, month 15 and day 31, giving 21071531: the
    // parts are not checked against a calendar.
    const std::vector<Case> cases = {
        {"latest date and summed counts",
         {{u"A", 60, DosDate(2021, 6, 9)}, {u"B", 39, DosDate(2022, 12, 31)}},
         "20200101",
         "20221231",
         T().sometimes,
         99},
        {"100 uses", {{u"A", 100, DosDate(2024, 2, 29)}}, "", "20240229", T().often, 100},
        {"a date without uses counts", {{u"A", 0, DosDate(2010, 10, 1)}}, "", "20101001", T().rarely, 0},
        {"never used: install date", {{u"A", 0, 0}, {u"B", 0, 0}}, "20180305", "20180305", T().rarely, 0},
        {"never used, no install date", {{u"A", 0, 0}}, "", T().unknown, T().rarely, 0},
        {"uses without a date: 19800000 falls back", {{u"A", 3, 0}}, "20170101", "20170101", T().sometimes, 3},
        {"failing feature ignored",
         {{u"A", 9, DosDate(2030, 1, 1), 1605}, {u"B", 1, DosDate(2001, 2, 3)}},
         "",
         "20010203",
         T().sometimes,
         1},
        {"last possible date", {{u"A", 1, 0xFFFF}}, "", "21071531", T().sometimes, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A product that is not in the list stands first, so the lookup has to go past it to reach
        // App.
        testEnv.installer.SetProducts({Product(u"Other", {{u"X", 1, 1}}), Product(u"App", c.features)});
        std::vector<_HostSoftware> list{Soft("App", c.installDate)};
        // The table is not initialised: the lookup works on the list it is given and needs no
        // stored rows.
        CHostSoftware monitor(Db().c_str(), testEnv.env);
        EXPECT_EQ(monitor.GetSoftwareUsageInfo(list), 0u);
        EXPECT_EQ(FieldText(list[0].useDate), c.useDate);
        EXPECT_EQ(FieldText(list[0].frequency), c.frequency);
        EXPECT_EQ(list[0].usageCount, c.usageCount);
    }
}

TEST_P(CHostSoftwareTest, UsageLookupMatchesAnsiNamesAndFillsOnlyTheFirst) {
    // The Installer gives the name in UTF-16 and the list holds it in the bytes of the code page,
    // so they match only after a conversion.
    testEnv.installer.SetProducts({Product(u"办公软件", {{u"A", 150, DosDate(2020, 5, 6)}})});
    _HostSoftware unknownProduct = Soft("NotInstaller", "");
    // This is the value a missing date decodes to. With the install date empty as well, it has to
    // be replaced by the text for unknown.
    SetFieldText(unknownProduct.useDate, "19800000");
    unknownProduct.usageCount = 42;  // the collector's count stays for products the Installer lacks
    std::vector<_HostSoftware> list{Soft(T().office), Soft(T().office), unknownProduct};
    CHostSoftware monitor(Db().c_str(), testEnv.env);
    EXPECT_EQ(monitor.GetSoftwareUsageInfo(list), 0u);
    EXPECT_STREQ(list[0].useDate, "20200506");
    EXPECT_EQ(FieldText(list[0].frequency), T().often);
    // The second record of the same name gets nothing from the Installer and takes the fallbacks:
    // its install date and, with no uses, the lowest frequency.
    EXPECT_STREQ(list[1].useDate, "20200101");
    EXPECT_EQ(FieldText(list[1].frequency), T().rarely);
    EXPECT_EQ(FieldText(list[2].useDate), T().unknown);
    // The 42 uses set above lie between 1 and 99, so the word comes from the collector's count.
    EXPECT_EQ(FieldText(list[2].frequency), T().sometimes);
}

TEST_P(CHostSoftwareTest, ProductEnumerationEndsWhenEveryIndexFails) {
    // A failing index is skipped and the product after it is still found.
    testEnv.installer.SetProducts({Product(u"Skipped", {}), Product(u"App", {{u"A", 2, DosDate(2022, 2, 2)}})});
    // Index 0 is the product named Skipped; its failure must neither end the enumeration nor
    // appear in the result.
    testEnv.installer.SetEnumResult(0, 1610);
    std::vector<_HostSoftware> list{Soft("App")};
    CHostSoftware monitor(Db().c_str(), testEnv.env);
    EXPECT_EQ(monitor.GetSoftwareUsageInfo(list), 0u);
    EXPECT_STREQ(list[0].useDate, "20220202");

    // An Installer failing for every index ends after the bound, with its error;
    // the fallbacks still fill the list.
    testEnv.installer.SetEveryEnumResult(1610);
    // The counter has been running since the first lookup in this test, so the bound is checked on
    // the difference.
    const uint64_t before = testEnv.installer.EnumProductsCalls();
    list = {Soft("App", "")};
    // The error is returned, but it does not stop the records from being completed.
    EXPECT_EQ(monitor.GetSoftwareUsageInfo(list), 1610u);
    // Without a bound on failures in a row the loop would not end here, since the Installer never
    // reports the end of its list.
    EXPECT_EQ(testEnv.installer.EnumProductsCalls() - before, CHostSoftware::kMaxConsecutiveProductFailures);
    EXPECT_EQ(FieldText(list[0].useDate), T().unknown);
    EXPECT_EQ(FieldText(list[0].frequency), T().rarely);
}

TEST_P(CHostSoftwareTest, ScansOnEveryThirdCallAndCollectFailureChangesNothing) {
    auto monitor = Start();
    fakes::collector::SetFailure(Getter::Software, 5);
    // A failed collect does not bring the next attempt forward: the calls in between stay idle.
    for (int call = 1; call <= 7; ++call) monitor->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 3);  // calls 1, 4 and 7
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(fakes::audit::Records().empty());
}

TEST_P(CHostSoftwareTest, FailingRowWriteIsLoggedAndTheRestGoesOn) {
    auto monitor = Start();
    // The unique index makes the insert of Taken fail in SQLite, while the one for Free can
    // succeed.
    fakes::Exec(Db(),
                "CREATE UNIQUE INDEX OneRow ON tlkTerminalSoftware (SoftwareName);"
                "INSERT INTO tlkTerminalSoftware (SoftwareName) VALUES ('Taken');");
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Taken"), Soft("Free")});
    monitor->CheckHostResChanged();  // the cache was loaded before the row appeared
    // The listener gets both records, although only one of them could be written; the audit below
    // counts both too.
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(listener.calls[0].records.size(), 2u);
    EXPECT_EQ(fakes::Rows(Db(), "SELECT SoftwareName FROM tlkTerminalSoftware ORDER BY ID"),
              (std::vector<std::string>{"Taken", "Free"}));
    // One message, because a row is written and logged on its own and Free did not fail.
    EXPECT_EQ(testEnv.debug.Count("CVN_HostSoftware_CHostSoftware::AddSoftwareInfoToDB failed:"), 1u);
    EXPECT_EQ(fakes::audit::Records().size(), 2u);
}

// Records what the monitor lends the report while it notifies.
class LentRecorder : public Recorder {
public:
    // Called while the monitor notifies, which is the moment at which the lent texts have to be
    // looked up.
    void OnHostResChanged(uint32_t action, const hostres::RecordList<_HostSoftware>& records) override {
        Recorder::OnHostResChanged(action, records);
        const hostres::WholeTextsByName* whole = hostres::LendWholeTexts::Lent();
        std::string versions;
        for (const _HostSoftware& r : records) {
            const std::string name(FieldText(r.SoftwareName));
            // With nothing lent the iterator is a default one that must not be compared; the null
            // check on the next line comes first for that reason.
            const auto found = whole != nullptr ? whole->find(name) : hostres::WholeTextsByName::const_iterator{};
            // A dash stands for a record without a whole text, for instance "Short=-;" next to
            // "Tool=" and its version.
            versions += name + "=" + (whole != nullptr && found != whole->end() ? found->second.version : "-") + ";";
        }
        // One entry per notification, so the positions match those of the recorded calls.
        lent.push_back(versions);
    }
    std::vector<std::string> lent;
};

// Needs no code page parameter, but the same reset of the process state as the other fixture.
class CHostSoftwareWholeTextsTest : public fakes::MonitorFixture<::testing::Test> {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        CHostSoftware::ResetProcessStateForTest();
    }
    // The collector's list: Short, and Tool whose version the fixed field cuts.
    void Collect(const std::string& toolVersion, bool withTool = true) {
        std::vector<_HostSoftware> fixed{Soft("Short")};
        // Empties the list of cut records first; otherwise the tool of an earlier call would
        // remain when it is meant to be gone.
        cut.records.clear();
        if (withTool) {
            _HostSoftwareFull tool{};
            tool.Record = Soft("Tool");
            // The same version goes into two places: cut to the fixed field here, and whole in the
            // larger record below.
            SetFieldText(tool.Record.version, toolVersion);
            SetFieldText(tool.Source, "dpkg");
            SetFieldText(tool.SoftwareName, "Tool");
            SetFieldText(tool.version, toolVersion);
            fixed.push_back(tool.Record);
            // Only Tool gets an entry here. Short fits its fixed fields and appears in the plain
            // list alone.
            cut.records.push_back(tool);
        }
        fakes::collector::SetRecords(Getter::Software, fixed);
    }
    // Sorted by name, so the result does not depend on when a row was inserted.
    std::vector<std::string> Versions() const {
        return fakes::Rows(Db(), "SELECT SoftwareName, version FROM tlkTerminalSoftware ORDER BY SoftwareName");
    }

    fakes::CutSoftwareList cut;
    LentRecorder listener;
};

TEST_F(CHostSoftwareWholeTextsTest, CutVersionReachesTableAndReportAndItsUpgradesAreFound) {
    const std::string v1 = "02.19.git.2021.06.19.996aaad9c7-2+b1";  // 37 bytes: the fixed field keeps 31
    // All three versions agree in their first 31 characters and differ from there on, so the fixed
    // records look the same and a change can be seen only in the whole texts.
    const std::string v2 = "02.19.git.2021.06.19.996aaad9c7-2+b2";
    const std::string v3 = "02.19.git.2021.06.19.996aaad9c7-3";
    Collect(v1);
    auto monitor = StartMonitor<CHostSoftware>(listener);
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    // The lent texts hold an entry for Tool and none for Short, whose fixed record says
    // everything.
    EXPECT_EQ(listener.lent, std::vector<std::string>{"Short=-;Tool=" + v1 + ";"});
    EXPECT_EQ(Versions(), (std::vector<std::string>{"Short|1.0", "Tool|" + v1}));

    // Another version that the fixed field cuts to the same bytes is an upgrade all the same.
    listener.calls.clear();
    listener.lent.clear();
    Collect(v2);
    for (int i = 0; i < 3; ++i) monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(listener.lent, std::vector<std::string>{"Tool=" + v2 + ";"});
    EXPECT_EQ(Versions(), (std::vector<std::string>{"Short|1.0", "Tool|" + v2}));

    // A new process knows the whole version from the table: unchanged is quiet, changed is an update.
    for (const auto& [version, actions] : {std::pair{v2, std::vector<uint32_t>{}}, {v3, {2}}}) {
        // Stands for a new process. The monitor started below then knows the version solely from
        // the table, where the rounds before left v2.
        CHostSoftware::ResetProcessStateForTest();
        // Set after the reset, which clears it. Otherwise the first scan could report usage as an
        // update and hide whether the version caused one.
        g_SoftwareUsageChecked = true;  // no usage updates in the way
        listener.calls.clear();
        Collect(version);
        auto restarted = StartMonitor<CHostSoftware>(listener);
        restarted->CheckHostResChanged();
        // For v2 no call is expected and for v3 one update.
        EXPECT_EQ(listener.Actions(), actions) << version;
        EXPECT_EQ(Versions(), (std::vector<std::string>{"Short|1.0", "Tool|" + version}));
    }

    // Removed: its row is found by the whole name; the deletion report is the fixed one.
    listener.calls.clear();
    listener.lent.clear();
    Collect(v3, false);
    // This is the first monitor again; those of the loop are destroyed. Its cache last saw v2
    // while the table holds v3, and the row is still found, as the name is the key.
    for (int i = 0; i < 3; ++i) monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{1});
    // The removed record comes without a whole text, hence the dash.
    EXPECT_EQ(listener.lent, std::vector<std::string>{"Tool=-;"});
    EXPECT_EQ(Versions(), std::vector<std::string>{"Short|1.0"});
}

// With the collector's generations an unchanged list is not collected again,
// and the usage lookup of a new process still runs on its first scan.
TEST_P(CHostSoftwareTest, UnchangedListIsSkippedAndTheUsageLookupOfANewProcessStillRuns) {
    // Lets the monitor tell an unchanged list without collecting it.
    fakes::collector::OfferGenerations(true);
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 5, DosDate(2024, 3, 15)}})});
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Editor"), Soft("Viewer")});
    auto monitor = Start();
    monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    NextScan(*monitor);
    // Two working scans have run but there was one collect: the second scan was skipped.
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 1);

    // An upgrade after the skipped scan is an update that keeps the usage.
    listener.calls.clear();
    _HostSoftware upgraded = Soft("Viewer");
    SetFieldText(upgraded.version, "2.0");
    // Setting new records makes the list count as changed, so the next working scan collects
    // again.
    fakes::collector::SetRecords(Getter::Software, std::vector{Soft("Editor"), upgraded});
    NextScan(*monitor);
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 2);
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_EQ(Names(listener.calls[0].records), std::vector<std::string>{"Viewer"});
    EXPECT_EQ(fakes::Rows(Db(), "SELECT version FROM tlkTerminalSoftware WHERE SoftwareName = 'Viewer'"),
              std::vector<std::string>{"2.0"});

    // A new process, the same list: Editor's new usage is found.
    CHostSoftware::ResetProcessStateForTest();
    listener.calls.clear();
    testEnv.installer.SetProducts({Product(u"Editor", {{u"Core", 120, DosDate(2025, 11, 30)}})});
    auto restarted = Start();
    restarted->CheckHostResChanged();
    // The new monitor collects once although the list is unchanged, as it has no earlier scan to
    // refer to.
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 3);
    // Editor's stored 5 uses became 120. Without the collect the lookup would have had no list to
    // work on and this update would be lost.
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{2});
    EXPECT_STREQ(listener.calls[0].records[0].useDate, "20251130");
}

// The limits are 0, 1 to 99, and 100 upwards. The largest 32-bit value checks that the count is
// treated as unsigned; as a signed number it would be -1. The words are expected in UTF-8, without
// a monitor or a code page set up.
TEST(CHostSoftwareFrequency, WordsByUseCount) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "很少"}, {1, "有时"}, {99, "有时"}, {100, "经常"}, {4294967295u, "经常"}};
    for (const auto& [count, word] : cases) EXPECT_EQ(CHostSoftware::GetUseFrequencyText(count), word) << count;
}

// The names follow the order of the values, so both lists must change together. GoogleTest does
// not allow a hyphen in a test name, so the code page's own name "UTF-8" could not be used.
INSTANTIATE_TEST_SUITE_P(CodePages, CHostSoftwareTest, ::testing::Values(kUtf8, kGbk),
                         [](const auto& info) { return info.index == 0 ? "UTF8" : "GBK"; });

}  // namespace
