// The installed-patch monitor on a real database file holding both its table
// and the patch knowledge table: the INI gate, the knowledge lookup that gives
// the key, the stored date form and the progress lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitors/CHostSystemPatch.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Exec;
using fakes::Rows;
using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

using Recorder = fakes::RecordingListener<IHostPatchChangedNotify>;

// Valid is the largest 32-bit unsigned value, which would come back as -1 if it were stored or
// read as a signed 32-bit number.
_HostSystemPatch Patch(const char* name, const char* installedOn = "2012-03-15") {
    _HostSystemPatch p{};
    SetFieldText(p.PatchName, name);
    SetFieldText(p.InstalledOn, installedOn);
    SetFieldText(p.InstalledBy, "SYSTEM");
    p.ServicePack = 1;
    p.Valid = 4294967295u;
    return p;
}

// Level is a text column like the others, so the monitor has to turn it into a number and cope
// with text that is none.
const char kKnowledge[] =
    "CREATE TABLE tlkHostPatchsInfo (KBID TEXT, Name TEXT, Msid TEXT, Level TEXT, PubDate TEXT, Information TEXT, "
    "Description TEXT);";

class SystemPatchTest : public fakes::MonitorFixture<> {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        // Points the monitor at the temporary directory, where the tests also place the INI file.
        testEnv.paths.SetDirectory(dir.dir());
        // The gate is open by default, so only the gate test has to deal with it. The knowledge
        // table must exist as well, since a scan that collects patches fails without it.
        SetGate(u"1");
        Exec(Db(), kKnowledge);
    }

    void SetGate(const std::optional<std::u16string>& value) {
        // An absent value removes the key altogether, which is a different case from a key with
        // empty text.
        if (value) testEnv.ini.Set(dir.File("CvnHostSysPatch.ini"), u"AllPatchsInfo", u"Added", *value);
        else testEnv.ini.Erase(dir.File("CvnHostSysPatch.ini"), u"AllPatchsInfo", u"Added");
    }
    // "action:name" per record delivered.
    std::vector<std::string> Keys() const { return listener.RecordKeys(&_HostSystemPatch::PatchName); }
    std::unique_ptr<CHostSystemPatch> Monitor() { return StartMonitor<CHostSystemPatch>(listener); }

    Recorder listener;
};

TEST_F(SystemPatchTest, GateOpensOnAnyValueButZeroAndAClosedGateKeepsTheCounter) {
    struct Case {
        std::optional<std::u16string> gate;
        bool scans;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {u"", false},
        {u"0", false},
        {u"1", true},
        {u"00", true},
        {u"yes", true},
        // Read into ten units: the cut value is no longer "0".
        {u"0000000000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate ? std::string(c.gate->begin(), c.gate->end()) : "absent");
        fakes::ResetAll();
        fakes::collector::SetRecords(Getter::PatchInstSuccess, std::vector<_HostSystemPatch>{});
        SetGate(c.gate);
        auto monitor = Monitor();
        monitor->CheckHostResChanged();
        EXPECT_EQ(fakes::collector::Calls(Getter::PatchInstSuccess), c.scans ? 1 : 0);
    }

    // Calls behind a closed gate do not count towards the period of 3.
    fakes::ResetAll();
    fakes::collector::SetRecords(Getter::PatchInstSuccess, std::vector<_HostSystemPatch>{});
    SetGate(u"0");
    auto monitor = Monitor();
    for (int call = 0; call < 4; ++call) monitor->CheckHostResChanged();
    SetGate(u"1");
    for (int call = 0; call < 4; ++call) monitor->CheckHostResChanged();
    EXPECT_EQ(fakes::collector::Calls(Getter::PatchInstSuccess), 2);  // the 1st and 4th open calls
    EXPECT_FALSE(testEnv.ini.FilesAsked().empty());
    EXPECT_EQ(testEnv.ini.FilesAsked().front(), dir.File("CvnHostSysPatch.ini"));
}

TEST_F(SystemPatchTest, KnowledgeLookupGivesTheKeyAndTheTexts) {
    Exec(Db(),
         "INSERT INTO tlkHostPatchsInfo VALUES ('123456', 'Security update', 'MS12-001', '3', '2012-01-10', "
         "'info', 'fixes things');"
         "INSERT INTO tlkHostPatchsInfo VALUES ('KB2000001', 'Rollup', 'MS12-002', '2', '2012-02-01', 'i2', 'd2');"
         "INSERT INTO tlkHostPatchsInfo VALUES ('KB88', 'Old one', '', 'x', '', '', '');"
         "INSERT INTO tlkHostPatchsInfo VALUES ('KB1x2', 'Wildcard bait', '', '1', '', '', '');");
    struct Case {
        const char* collected;
        const char* key;
        const char* name;  // the knowledge row's Name, empty when unknown
        int level;
    };
    const Case cases[] = {
        {"KB123456", "123456", "Security update", 3},
        {"KB2000001-v2", "KB2000001", "Rollup", 2},  // no exact row: cut at "-", then LIKE
        {"KB88v3", "KB88", "Old one", 0},            // cut at "v"; a Level that is not a number reads 0
        {"KB777_x", "777", "", 0},                   // cut at "_", no row at all
        {"kb123456", "kb123456", "", 0},             // only an upper-case prefix is dropped
        {"KB", "", "", 0},                           // nothing left to look for: no pattern matching every row
        {"KB1%2", "1%2", "", 0},                     // the collector's "%" matches only itself
    };
    std::vector<_HostSystemPatch> current;
    for (const Case& c : cases) current.push_back(Patch(c.collected));
    fakes::collector::SetRecords(Getter::PatchInstSuccess, current);
    auto monitor = Monitor();
    monitor->CheckHostResChanged();

    ASSERT_EQ(listener.calls.size(), 1u);
    ASSERT_EQ(listener.calls[0].records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].collected);
        const _HostSystemPatch& p = listener.calls[0].records[i];
        EXPECT_EQ(FieldText(p.PatchName), cases[i].key);
        EXPECT_EQ(FieldText(p.Name), cases[i].name);
        EXPECT_EQ(p.Level, cases[i].level);
    }
    const _HostSystemPatch& known = listener.calls[0].records[0];
    EXPECT_STREQ(known.Msid, "MS12-001");
    EXPECT_STREQ(known.PubDate, "2012-01-10");
    EXPECT_STREQ(known.Information, "info");
    EXPECT_STREQ(known.Comment, "fixes things");
    EXPECT_EQ(Rows(Db(), "SELECT PatchName, Comment FROM tlkTerminalPatch ORDER BY ID").front(), "123456|fixes things");
}

TEST_F(SystemPatchTest, ScansStoreTheDateAsYearMonthDayAndReportDeletionsAfterARestart) {
    fakes::collector::SetRecords(Getter::PatchInstSuccess,
                                 std::vector{Patch("KB1", "3/15/2012"), Patch("KB2", "2012-03-15"), Patch("KB3")});
    {
        auto monitor = Monitor();
        monitor->CheckHostResChanged();
        EXPECT_EQ(Keys(), (std::vector<std::string>{"0:1", "0:2", "0:3"}));
        // The listener has the collector's date; the table the converted one.
        EXPECT_STREQ(listener.calls[0].records[0].InstalledOn, "3/15/2012");
    }
    EXPECT_EQ(Rows(Db(),
                   "SELECT PatchName, InstalledBy, InstalledOn, ServicePack, Valid FROM tlkTerminalPatch "
                   "ORDER BY ID"),
              (std::vector<std::string>{"1|SYSTEM|2012-3-15|1|4294967295", "2|SYSTEM|2012-03-15|1|4294967295",
                                        "3|SYSTEM|2012-03-15|1|4294967295"}));
    EXPECT_TRUE(testEnv.debug.Contains("[SysPatch]当前已安装补丁数: 3;新安装补丁入库: 3; 已删除补丁: 0"));

    listener.calls.clear();
    testEnv.debug.Clear();
    fakes::collector::SetRecords(Getter::PatchInstSuccess, std::vector{Patch("KB2", "2012-03-15")});
    auto restarted = Monitor();
    restarted->CheckHostResChanged();
    EXPECT_EQ(Keys(), (std::vector<std::string>{"1:1", "1:3"}));
    EXPECT_STREQ(listener.calls[0].records[0].InstalledOn, "2012-3-15");
    EXPECT_EQ(listener.calls[0].records[0].Valid, 4294967295u);
    EXPECT_EQ(Rows(Db(), "SELECT PatchName FROM tlkTerminalPatch"), std::vector<std::string>{"2"});
    EXPECT_TRUE(testEnv.debug.Contains("[SysPatch]当前已安装补丁数: 1;新安装补丁入库: 0; 已删除补丁: 2"));
}

TEST_F(SystemPatchTest, FailedCollectOrKnowledgeLookupEndsTheScanWithoutChange) {
    auto monitor = Monitor();
    fakes::collector::SetFailure(Getter::PatchInstSuccess, 1);
    monitor->CheckHostResChanged();
    // The whole output is compared, so a failed collect must not be followed by a summary line.
    EXPECT_EQ(testEnv.debug.Lines(), std::vector<std::string>{"[SysPatch]开始检查当前以安装补丁...失败"});

    // Without the knowledge table the lookup fails: logged, and the scan thread goes on.
    Exec(Db(), "DROP TABLE tlkHostPatchsInfo;");
    testEnv.debug.Clear();
    fakes::collector::SetRecords(Getter::PatchInstSuccess, std::vector{Patch("KB1")});
    // The failed first call used up its turn, so calls 2 and 3 are skipped and call 4 scans.
    for (int call = 0; call < 3; ++call) monitor->CheckHostResChanged();  // the next due scan
    EXPECT_TRUE(listener.calls.empty());
    // The lookup runs before anything is changed: cache, table and listener all stay as they were.
    EXPECT_TRUE(monitor->Cache().empty());
    EXPECT_TRUE(Rows(Db(), "SELECT * FROM tlkTerminalPatch").empty());
    ASSERT_EQ(testEnv.debug.Lines().size(), 1u);
    EXPECT_EQ(testEnv.debug.Lines()[0],
              "CVN_HostSystemPatch_CHostSystemPatch::FillPatchKnowledge failed:SQLITE_ERROR[1]: no such table: "
              "tlkHostPatchsInfo");

    Exec(Db(), kKnowledge);
    for (int call = 0; call < 3; ++call) monitor->CheckHostResChanged();
    // The failed scan did not put KB1 into the cache, so once the table is back the patch still
    // counts as new.
    EXPECT_EQ(Keys(), std::vector<std::string>{"0:1"});
}

}  // namespace
