// The six signed-item monitors run one scan; each case below drives one member
// through it on a real database file, with the host's configuration function
// and the collector doubled.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitors/CHostAutoRun.h"
#include "monitors/CHostDriverInfo.h"
#include "monitors/CHostIEPlugin.h"
#include "monitors/CHostJobs.h"
#include "monitors/CHostNetService.h"
#include "monitors/CHostService.h"
#include "monitors/CHostWinLogon.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Exec;
using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

// The fields of a signed item, whatever record it travels in.
struct Item {
    // A text whose field the record type lacks stays empty here, which lets one Item stand for
    // record types with different fields.
    std::string name, icon, sign, path, company;
    // Comparing whole items lets one EXPECT_EQ check complete lists, including their order.
    bool operator==(const Item&) const = default;
};

// Gives every field its own text, so that swapped columns show up: Full("alpha", p) has the icon
// "alpha.ico", the sign "signed:alpha" and the company "Corp alpha".
Item Full(const std::string& name, const std::string& path) {
    return {name, name + ".ico", "signed:" + name, path, "Corp " + name};
}

// Checks at compile time whether the record type has an Icon and a Sign and skips the assignment
// if not; Name, Path and Company are required of every type used here.
template <class R>
R ToRecord(const Item& item) {
    R r{};
    SetFieldText(r.Name, item.name);
    if constexpr (requires { r.Icon; }) SetFieldText(r.Icon, item.icon);
    if constexpr (requires { r.Sign; }) SetFieldText(r.Sign, item.sign);
    SetFieldText(r.Path, item.path);
    SetFieldText(r.Company, item.company);
    return r;
}

// The reverse of ToRecord. A missing Icon or Sign gives an empty text, so items from any record
// type can be compared with each other.
template <class R>
Item FromRecord(const R& r) {
    Item item;
    item.name = FieldText(r.Name);
    if constexpr (requires { r.Icon; }) item.icon = FieldText(r.Icon);
    if constexpr (requires { r.Sign; }) item.sign = FieldText(r.Sign);
    item.path = FieldText(r.Path);
    item.company = FieldText(r.Company);
    return item;
}

// One call of the listener, with action 0 for added, 1 for deleted and 2 for updated.
struct Notice {
    uint32_t action;
    std::vector<Item> items;
    bool operator==(const Notice&) const = default;
};

// One member behind a uniform face: its monitor and a listener recording notices.
class Member {
public:
    virtual ~Member() = default;
    virtual int Init() = 0;
    virtual void Check() = 0;                                     // one CheckHostResChanged
    virtual void SetCurrent(const std::vector<Item>& items) = 0;  // the collector's next list
    virtual Item Shape(const Item& item) const = 0;               // the item as its record holds it
    virtual std::vector<Item> Cache() const = 0;
    std::vector<Notice> notices;
};

// Holds the monitor and is at the same time its listener, so what the monitor reports ends up in
// the inherited notices.
template <class Monitor, class Record>
class MemberOf : public Member, public Monitor::Listener {
public:
    MemberOf(const std::string& db, hostres::Env& env, Getter getter) : monitor_(db.c_str(), env), getter_(getter) {
        // Registers itself before any init or scan, so the first inventory is heard too. The
        // monitor keeps a pointer to this object, which must therefore stay at one address.
        monitor_.RegisterNotify(this);
    }
    int Init() override { return monitor_.InitHostResDBTable(); }
    void Check() override { monitor_.CheckHostResChanged(); }
    void SetCurrent(const std::vector<Item>& items) override {
        std::vector<Record> records;
        for (const Item& item : items) records.push_back(ToRecord<Record>(item));
        fakes::collector::SetRecords(getter_, records);
    }
    // Sends the item through the record type and back, which drops the texts that the type has no
    // field for. Expected notices must pass through here to match real ones.
    Item Shape(const Item& item) const override { return FromRecord(ToRecord<Record>(item)); }
    std::vector<Item> Cache() const override { return Items(monitor_.Cache()); }
    void OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) override {
        // Turns the records into items during the callback, so a stored notice does not depend on
        // the list it came from.
        notices.push_back({action, Items(records.ToVector())});
    }

private:
    static std::vector<Item> Items(const std::vector<Record>& records) {
        std::vector<Item> items;
        for (const Record& r : records) items.push_back(FromRecord(r));
        return items;
    }
    Monitor monitor_;
    Getter getter_;
};

// Describes how one monitor differs from the others. The column lists are separate because they
// disagree: CHostIEPlugin has an Icon column that additions do not fill, and CHostDriverInfo
// updates only Path.
struct Case {
    const char* member;
    Getter getter;
    const char* table;
    const char* createSql;  // as stored in sqlite_master (without the semicolon)
    int32_t itemKind;
    // Number of calls from one scan to the next; the first call of each period does the work.
    int period;
    // Middle part of the debug line, as in "CVN_HostJobs_CHostJobs::AddInfoToDB failed:".
    const char* sourceFile;
    std::vector<std::string> columns;        // table columns after ID
    std::vector<std::string> insertColumns;  // columns an addition writes
    std::vector<std::string> updateColumns;  // columns an update writes
    std::vector<std::string> restored;       // columns loaded back at start
    // True when each row is written on its own, so the rows before a failing one remain; false
    // when the whole list is one transaction.
    bool eachStatement;
    std::function<std::unique_ptr<Member>(const std::string&, hostres::Env&)> make;
};

// Test names and failure messages show the member, not the bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.member; }

// The returned function outlives this call, so it captures the getter by value.
template <class Monitor, class Record>
std::function<std::unique_ptr<Member>(const std::string&, hostres::Env&)> Maker(Getter getter) {
    return [getter](const std::string& db, hostres::Env& env) {
        return std::make_unique<MemberOf<Monitor, Record>>(db, env, getter);
    };
}

// The column lists must stand above kCases, which copies them: globals of one source file are
// initialised from top to bottom.
const std::vector<std::string> kFive{"Name", "Icon", "Sign", "Path", "Company"};
const std::vector<std::string> kFour{"Name", "Sign", "Path", "Company"};

const Case kCases[] = {
    {"CHostAutoRun",
     Getter::AutoStart,
     "tlkHostAutoRun",
     "CREATE TABLE tlkHostAutoRun (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path TEXT, Company "
     "TEXT)",
     3,
     30,
     "HostAutoRun",
     kFive,
     kFive,
     {"Icon", "Sign", "Path", "Company"},
     {"Name", "Path"},
     false,
     Maker<CHostAutoRun, _AutoStartInfo>(Getter::AutoStart)},
    {"CHostDriverInfo",
     Getter::Driver,
     "tlkTerminalHostDriver",
     "CREATE TABLE tlkTerminalHostDriver (ID INTEGER PRIMARY KEY, Name TEXT,        Sign TEXT, Path TEXT, Company "
     "TEXT)",
     2,
     60,
     "HostDriverInfo",
     kFour,
     kFour,
     {"Path"},
     {"Name", "Company", "Path"},
     false,
     Maker<CHostDriverInfo, _DriverInfo>(Getter::Driver)},
    {"CHostNetService",
     Getter::SPI,
     "tlkHostNetService",
     "CREATE TABLE tlkHostNetService (ID INTEGER PRIMARY KEY, Name TEXT,\t\tSign TEXT, Path TEXT, Company TEXT)",
     5,
     30,
     "HostNetService",
     kFour,
     kFour,
     {"Sign", "Path", "Company"},
     {"Name", "Company", "Path"},
     true,
     Maker<CHostNetService, SPIInfo>(Getter::SPI)},
    {"CHostJobs",
     Getter::Plan,
     "tlkHostJobs",
     "CREATE TABLE tlkHostJobs (ID INTEGER PRIMARY KEY, Name TEXT,        Icon TEXT, Sign TEXT, Path TEXT, Company "
     "TEXT)",
     7,
     30,
     "HostJobs",
     kFive,
     kFive,
     {"Icon", "Sign", "Path", "Company"},
     {"Name", "Company", "Path"},
     true,
     Maker<CHostJobs, _JobInfo>(Getter::Plan)},
    {"CHostIEPlugin",
     Getter::IEPlugin,
     "tlkHostIEPlugin",
     "CREATE TABLE tlkHostIEPlugin (ID INTEGER PRIMARY KEY, Name TEXT,Icon TEXT, Sign TEXT, Path TEXT, Company TEXT)",
     4,
     60,
     "HostIEPlugin",
     kFive,
     kFour,
     {"Sign", "Path", "Company"},
     {"Name", "Company", "Path"},
     false,
     Maker<CHostIEPlugin, _IEPluginInfo>(Getter::IEPlugin)},
    {"CHostWinLogon",
     Getter::Login,
     "tlkHostLogin",
     "CREATE TABLE tlkHostLogin (ID INTEGER PRIMARY KEY, Name TEXT, Path TEXT, Company TEXT)",
     6,
     30,
     "HostWinLogon",
     {"Name", "Path", "Company"},
     {"Name", "Path", "Company"},
     {"Path", "Company"},
     {"Name", "Path", "Company"},
     false,
     Maker<CHostWinLogon, _LoginInfo>(Getter::Login)},
};

bool Has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A column name that matches none of the four tests gives the company, so a new column needs its
// own line here.
std::string Column(const Item& item, const std::string& column) {
    if (column == "Name") return item.name;
    if (column == "Icon") return item.icon;
    if (column == "Sign") return item.sign;
    if (column == "Path") return item.path;
    return item.company;
}

// The item as it comes back from the table: only the restored columns.
Item Restored(const Item& item, const Case& c) {
    // For CHostAutoRun, which restores Name and Path, "alpha" comes back with its path but with an
    // empty icon, sign and company.
    Item r;
    r.name = Has(c.restored, "Name") ? item.name : "";
    r.icon = Has(c.restored, "Icon") ? item.icon : "";
    r.sign = Has(c.restored, "Sign") ? item.sign : "";
    r.path = Has(c.restored, "Path") ? item.path : "";
    r.company = Has(c.restored, "Company") ? item.company : "";
    return r;
}

using Row = fakes::NamedRow;

// The texts of one hand-off item.
struct ItemTexts {
    // The kind is stored in every item as well as in the header of the hand-off, so both are
    // compared.
    int32_t kind;
    std::string name, path, company, at1304;
    bool operator==(const ItemTexts&) const = default;
};

// The operation is 0 for an addition, 1 for an update and 2 for a removal. The last two are
// swapped against the listener's actions, where 1 is deleted and 2 is updated.
struct HandOff {
    int32_t operation, kind;
    std::vector<ItemTexts> items;
    bool operator==(const HandOff&) const = default;
};

// Reads everything the host was given since the fakes were reset, so the result grows from scan to
// scan and repeated calls return the earlier entries again.
std::vector<HandOff> HandOffs() {
    std::vector<HandOff> result;
    for (const auto& change : fakes::host::ConfigChanges()) {
        // The count is passed in two halves; with these short lists the low half is the number of
        // items and the high half is zero.
        EXPECT_EQ(change.countLow, change.items.size());
        EXPECT_EQ(change.countHigh, 0u);
        HandOff h{change.header.operation, change.header.itemKind, {}};
        for (const ConfigChangeItem& item : change.items)
            h.items.push_back({item.itemKind, std::string(FieldText(item.text4)), std::string(FieldText(item.text524)),
                               std::string(FieldText(item.text784)), std::string(FieldText(item.text1304))});
        result.push_back(h);
    }
    return result;
}

class SignedItemTest : public fakes::MonitorFixture<::testing::TestWithParam<Case>> {
protected:
    const Case& C() const { return GetParam(); }
    // Every call builds a new monitor on the same database file, which is how the tests imitate a
    // restart.
    std::unique_ptr<Member> Make() { return C().make(Db(), testEnv.env); }

    // One due scan: the first call of a period scans, the rest return at once.
    void Scan(Member& m) {
        // With a period of 30 the first call scans and 29 do nothing, so the next Scan starts at
        // call 31, which is due again. A separate Check in between would shift this.
        for (int i = 0; i < C().period; ++i) m.Check();
    }

    // Uses the shaped item, because the host can only be given texts that the record holds. The
    // last text is expected to be empty for all members.
    ItemTexts Texts(const Member& m, const Item& item) const {
        const Item shaped = m.Shape(item);
        return {C().itemKind, shaped.name, shaped.path, shaped.company, ""};
    }

    // The row an addition of `added` writes, then rewritten by an update to `updated`.
    Row ExpectedRow(const Item& added, const Item* updated = nullptr) const {
        // For CHostDriverInfo, adding alpha and then updating it changes Path alone, so Sign and
        // Company keep the added texts. For CHostIEPlugin the Icon column stays NULL.
        Row row;
        for (const std::string& column : C().columns) {
            // A column that additions leave out is expected as the text "NULL", the form in which
            // NamedRows gives an SQL null.
            std::string value = Has(C().insertColumns, column) ? Column(added, column) : "NULL";
            if (updated != nullptr && Has(C().updateColumns, column)) value = Column(*updated, column);
            row[column] = value;
        }
        return row;
    }

    std::vector<Row> Rows() const {
        std::vector<Row> rows = fakes::NamedRows(Db(), std::string("SELECT * FROM ") + C().table + " ORDER BY ID;");
        // The ID has served its purpose in the ordering and is dropped, since the expected rows do
        // not contain it.
        for (Row& row : rows) row.erase("ID");
        return rows;
    }
};

TEST_P(SignedItemTest, FreshDatabaseStoresTheFirstInventoryWithoutTheHostThenOffersNewItems) {
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    EXPECT_EQ(fakes::NamedRows(Db(), std::string("SELECT sql FROM sqlite_master WHERE name = '") + C().table + "';"),
              (std::vector<Row>{{{"sql", C().createSql}}}));

    // The apostrophe in "beta's" also checks that texts reach the SQL without breaking it.
    const Item a = Full("alpha", "C:\\a.exe"), b = Full("beta's", "C:\\b.exe"), c = Full("gamma", "C:\\c.exe");
    m->SetCurrent({a, b});
    Scan(*m);
    // The table was created by this Init, so the first inventory goes to the listener and into the
    // table, but not to the host.
    EXPECT_TRUE(HandOffs().empty());
    EXPECT_EQ(m->notices, (std::vector<Notice>{{0, {m->Shape(a), m->Shape(b)}}}));
    EXPECT_EQ(Rows(), (std::vector<Row>{ExpectedRow(a), ExpectedRow(b)}));

    // Only gamma is new in the second scan, so the host and the listener are told about that one
    // item and not about the whole list.
    m->SetCurrent({a, b, c});
    Scan(*m);
    EXPECT_EQ(HandOffs(), (std::vector<HandOff>{{0, C().itemKind, {Texts(*m, c)}}}));
    ASSERT_EQ(m->notices.size(), 2u);
    EXPECT_EQ(m->notices[1], (Notice{0, {m->Shape(c)}}));
    EXPECT_EQ(Rows().size(), 3u);
}

TEST_P(SignedItemTest, ExistingTableOffersAdditionsAtOnceAndRemovesRestoredItems) {
    const Item a = Full("alpha", "C:\\a.exe"), b = Full("beta", "C:\\b.exe");
    {
        // This monitor creates the table and stores alpha, then goes away. Its first inventory is
        // not offered, so it adds nothing to the hand-offs checked below.
        auto first = Make();
        ASSERT_EQ(first->Init(), 1);
        first->SetCurrent({a});
        Scan(*first);
    }
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    EXPECT_EQ(m->Cache(), std::vector<Item>{Restored(a, C())});

    // Replacing a by b gives an addition and a removal in one scan.
    m->SetCurrent({b});
    Scan(*m);
    // The removal is reported from the cache, and the cache was loaded from the table, so the
    // columns that are not restored are empty in it.
    const Item gone = Restored(a, C());
    // The addition is offered before the removal. The removal is operation 2 here, while the
    // listener sees it as action 1.
    const std::vector<HandOff> offered{{0, C().itemKind, {Texts(*m, b)}}, {2, C().itemKind, {Texts(*m, gone)}}};
    EXPECT_EQ(HandOffs(), offered);
    EXPECT_EQ(m->notices, (std::vector<Notice>{{0, {m->Shape(b)}}, {1, {gone}}}));
    EXPECT_EQ(Rows(), std::vector<Row>{ExpectedRow(b)});
}

TEST_P(SignedItemTest, AdditionTakenOverByTheHostStaysCachedAndItsRemovalIsReported) {
    const Item a = Full("alpha", "C:\\a.exe"), b = Full("beta", "C:\\b.exe");
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    m->SetCurrent({a});
    Scan(*m);
    // The answer 1 means that the host takes the change over. It is set after the first scan, so
    // alpha is stored in the usual way.
    fakes::host::SetConfigChangedAnswer([](const fakes::host::ConfigChange&) { return 1; });

    m->SetCurrent({a, b});
    Scan(*m);
    EXPECT_EQ(HandOffs(), (std::vector<HandOff>{{0, C().itemKind, {Texts(*m, b)}}}));
    // Still only the notice of the first inventory: an addition that the host took over is neither
    // reported to the listener nor stored.
    EXPECT_EQ(m->notices.size(), 1u);
    EXPECT_EQ(Rows(), std::vector<Row>{ExpectedRow(a)});
    // The cache holds beta although the table does not; that is why the next scan does not offer
    // it again.
    EXPECT_EQ(m->Cache(), (std::vector<Item>{m->Shape(a), m->Shape(b)}));

    Scan(*m);  // known now: not offered again
    EXPECT_EQ(HandOffs().size(), 1u);
    EXPECT_EQ(m->notices.size(), 1u);

    // The host still answers 1, yet the listener is told about the removal.
    m->SetCurrent({a});
    Scan(*m);  // the host's answer to a removal is not used
    ASSERT_EQ(HandOffs().size(), 2u);
    // Beta came into the cache from a scan and not from the table, so its removal carries the full
    // texts.
    EXPECT_EQ(HandOffs()[1], (HandOff{2, C().itemKind, {Texts(*m, b)}}));
    ASSERT_EQ(m->notices.size(), 2u);
    EXPECT_EQ(m->notices[1], (Notice{1, {m->Shape(b)}}));
    EXPECT_EQ(Rows(), std::vector<Row>{ExpectedRow(a)});
}

TEST_P(SignedItemTest, ChangedPathIsAnUpdateOfEveryUpdateColumn) {
    const Item a = Full("alpha", "C:\\a.exe");
    // Keeps the name, which is the key, and changes every other field, so the row shows which
    // columns an update writes.
    Item moved{"alpha", "new.ico", "unsigned", "D:\\a.exe", "New Corp"};
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    m->SetCurrent({a});
    Scan(*m);

    m->SetCurrent({moved});
    Scan(*m);
    EXPECT_EQ(HandOffs(), (std::vector<HandOff>{{1, C().itemKind, {Texts(*m, moved)}}}));
    ASSERT_EQ(m->notices.size(), 2u);
    EXPECT_EQ(m->notices[1], (Notice{2, {m->Shape(moved)}}));
    // Columns outside the member's update list keep the texts of the addition.
    EXPECT_EQ(Rows(), std::vector<Row>{ExpectedRow(a, &moved)});

    // Only the path is compared: other fields may change unnoticed.
    Item resigned = moved;
    resigned.sign = "other";
    resigned.company = "Other Corp";
    m->SetCurrent({resigned});
    Scan(*m);
    EXPECT_EQ(HandOffs().size(), 1u);
    EXPECT_EQ(m->notices.size(), 2u);
}

TEST_P(SignedItemTest, SecondItemOfOneNameIsAnUpdateWhenItsPathDiffers) {
    const Item a1 = Full("alpha", "C:\\a.exe"), b = Full("beta", "C:\\b.exe");
    Item a2 = a1;
    a2.path = "D:\\a.exe";
    a2.sign = "second";
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    // The first two items are additions. The third meets the known name "alpha" with another path
    // and becomes an update; the second b equals the first and gives nothing.
    m->SetCurrent({a1, b, a2, b});
    Scan(*m);
    // The first inventory is not offered, but its update is.
    EXPECT_EQ(HandOffs(), (std::vector<HandOff>{{1, C().itemKind, {Texts(*m, a2)}}}));
    EXPECT_EQ(m->notices, (std::vector<Notice>{{0, {m->Shape(a1), m->Shape(b)}}, {2, {m->Shape(a2)}}}));
    // Alpha's row is inserted from a1 and then rewritten from a2, which works only because the
    // additions are written before the updates.
    EXPECT_EQ(Rows(), (std::vector<Row>{ExpectedRow(a1, &a2), ExpectedRow(b)}));
}

TEST_P(SignedItemTest, FailingRecordEndsTheListOrRollsItBack) {
    const Item a = Full("alpha", "C:\\a.exe"), bad = Full("bad", "C:\\bad.exe"), c = Full("gamma", "C:\\c.exe");
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    // The table must exist before a trigger can be put on it, hence after Init. The refused item
    // stands in the middle, with one item before it and one after it.
    Exec(Db(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + C().table +
                   " WHEN NEW.Name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    m->SetCurrent({a, bad, c});
    Scan(*m);
    ASSERT_EQ(m->notices.size(), 1u);
    // The listener gets all three items, whatever happens in the table.
    EXPECT_EQ(m->notices[0].items.size(), 3u);
    // Without a transaction the rows before the failing one stay stored.
    EXPECT_EQ(Rows(), C().eachStatement ? std::vector<Row>{ExpectedRow(a)} : std::vector<Row>{});
    EXPECT_TRUE(testEnv.debug.Contains(std::string("CVN_") + C().sourceFile + "_" + C().member +
                                       "::AddInfoToDB failed:SQLITE_CONSTRAINT[19]: refused"));
}

TEST_P(SignedItemTest, CollectFailureChangesNothingAndKeepsTheFirstInventoryPending) {
    auto m = Make();
    ASSERT_EQ(m->Init(), 1);
    // First an error code, then a success code without a list. Neither scan may touch the cache or
    // reach the listener.
    fakes::collector::SetFailure(C().getter, 3);
    Scan(*m);
    fakes::collector::SetList(C().getter, 0, std::nullopt);
    Scan(*m);
    EXPECT_TRUE(m->notices.empty());
    EXPECT_TRUE(m->Cache().empty());

    const Item a = Full("alpha", "C:\\a.exe");
    m->SetCurrent({a});
    Scan(*m);
    // The failed scans did not use up the first inventory: the first list that arrives is still
    // stored without being offered to the host.
    EXPECT_TRUE(HandOffs().empty());
    EXPECT_EQ(m->notices, (std::vector<Notice>{{0, {m->Shape(a)}}}));
}

// The suffix of each test name is the member's class name. GoogleTest needs these to be unique and
// made of plain characters, which class names are.
INSTANTIATE_TEST_SUITE_P(Members, SignedItemTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.member); });

// ---- period of every member ------------------------------------------------

struct PeriodCase {
    // Works through the plain monitor interface, so CHostService can take part in the period test
    // without an entry in kCases.
    const char* member;
    Getter getter;
    int period;
    std::function<std::unique_ptr<IHostResMonitor>(const char*, hostres::Env&)> make;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.member; }

// Gives every monitor type a creating function of the same signature, so its address fits the make
// field.
template <class Monitor>
std::unique_ptr<IHostResMonitor> MakeMonitor(const char* db, hostres::Env& env) {
    return std::make_unique<Monitor>(db, env);
}

class SignedItemPeriodTest : public ::testing::TestWithParam<PeriodCase> {
protected:
    // The collector double is shared by all tests, so its lists and counters are reset before each
    // one.
    void SetUp() override { fakes::ResetAll(); }
    fakes::TempDir dir;
    fakes::TestEnv testEnv;
};

TEST_P(SignedItemPeriodTest, ScansOnTheFirstCallAndThenEveryNthCall) {
    const PeriodCase& c = GetParam();
    auto monitor = c.make(dir.File("HostResource.db").c_str(), testEnv.env);
    ASSERT_EQ(monitor->InitHostResDBTable(), 1);
    // An empty list is a successful scan, so the collector is asked on each due call while there
    // is nothing to store.
    fakes::collector::SetList(c.getter, 0, std::vector<std::vector<uint8_t>>{});
    std::vector<int> scanned;
    // Just enough calls to reach the third scan: CHostService with period 6 gets 13 calls and must
    // scan on 1, 7 and 13.
    for (int call = 1; call <= 2 * c.period + 1; ++call) {
        const int before = fakes::collector::Calls(c.getter);
        monitor->CheckHostResChanged();
        // A rise of the collector's counter during the call is what marks that call as a scan.
        if (fakes::collector::Calls(c.getter) != before) scanned.push_back(call);
    }
    EXPECT_EQ(scanned, (std::vector<int>{1, c.period + 1, 2 * c.period + 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Members, SignedItemPeriodTest,
    ::testing::Values(PeriodCase{"CHostAutoRun", Getter::AutoStart, 30, &MakeMonitor<CHostAutoRun>},
                      PeriodCase{"CHostDriverInfo", Getter::Driver, 60, &MakeMonitor<CHostDriverInfo>},
                      PeriodCase{"CHostNetService", Getter::SPI, 30, &MakeMonitor<CHostNetService>},
                      PeriodCase{"CHostJobs", Getter::Plan, 30, &MakeMonitor<CHostJobs>},
                      PeriodCase{"CHostIEPlugin", Getter::IEPlugin, 60, &MakeMonitor<CHostIEPlugin>},
                      PeriodCase{"CHostService", Getter::Service, 6, &MakeMonitor<CHostService>},
                      PeriodCase{"CHostWinLogon", Getter::Login, 30, &MakeMonitor<CHostWinLogon>}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.member); });

// ---- bytes of the hand-off -------------------------------------------------

using ItemBytes = std::array<uint8_t, 1836>;

ItemBytes BytesOf(const ConfigChangeItem& item) {
    // The copy below fills an array of this size, so the item must match it exactly; the offsets
    // in these tests rely on the same layout.
    static_assert(sizeof item == 1836);
    ItemBytes bytes;
    std::memcpy(bytes.data(), &item, sizeof item);
    return bytes;
}

// Expects `text` at `offset` and zero bytes up to `end`.
void ExpectText(const ItemBytes& bytes, size_t offset, size_t end, const std::string& text) {
    // The text must be shorter than its field, so at least one zero byte follows it as a
    // terminator.
    ASSERT_LT(text.size(), end - offset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + offset), text.size()), text) << offset;
    // Everything after the text must be zero, so no leftover bytes reach the host.
    for (size_t i = offset + text.size(); i < end; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(SignedItemHandOffTest, HeaderCountAndItemBytes) {
    fakes::ResetAll();
    fakes::TempDir dir;
    fakes::TestEnv testEnv;
    const std::string db = dir.File("HostResource.db");
    {
        CHostAutoRun created(db.c_str(), testEnv.env);
        ASSERT_EQ(created.InitHostResDBTable(), 1);
    }
    CHostAutoRun monitor(db.c_str(), testEnv.env);
    ASSERT_EQ(monitor.InitHostResDBTable(), 1);  // existing table: additions go to the host

    _AutoStartInfo unterminated;
    std::memset(&unterminated, 0, sizeof unterminated);
    std::memset(unterminated.Name, 'N', sizeof unterminated.Name);  // runs into Icon without a terminator
    SetFieldText(unterminated.Icon, "ICON");
    SetFieldText(unterminated.Sign, "SIGN");
    SetFieldText(unterminated.Path, "C:\\p.exe");
    std::memset(unterminated.Company, 'C', sizeof unterminated.Company);  // the record's last field
    _AutoStartInfo plain = ToRecord<_AutoStartInfo>(Full("plain", "C:\\plain.exe"));
    fakes::collector::SetRecords(Getter::AutoStart, std::vector{unterminated, plain});
    monitor.CheckHostResChanged();

    const auto changes = fakes::host::ConfigChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].header.operation, 0);
    EXPECT_EQ(changes[0].header.itemKind, 3);
    EXPECT_EQ(changes[0].countLow, 2u);
    EXPECT_EQ(changes[0].countHigh, 0u);
    ASSERT_EQ(changes[0].items.size(), 2u);

    const ItemBytes first = BytesOf(changes[0].items[0]);
    EXPECT_EQ((std::vector<uint8_t>(first.begin(), first.begin() + 4)), (std::vector<uint8_t>{3, 0, 0, 0}));
    ExpectText(first, 4, 524, std::string(256, 'N'));
    ExpectText(first, 524, 784, "C:\\p.exe");
    ExpectText(first, 784, 1304, std::string(256, 'C'));
    ExpectText(first, 1304, 1836, "");

    const ItemBytes second = BytesOf(changes[0].items[1]);
    ExpectText(second, 4, 524, "plain");
    ExpectText(second, 524, 784, "C:\\plain.exe");
    ExpectText(second, 784, 1304, "Corp plain");
    ExpectText(second, 1304, 1836, "");
}

// A record text longer than an item field is cut to the field, terminator kept.
TEST(SignedItemHandOffTest, LongTextsAreCutWithinTheirItemFields) {
    std::vector<char> record(1024, 'x');  // no terminator anywhere
    const hostres::FieldDesc wide{"Wide", 0, record.size(), hostres::FieldKind::Text};
    struct Slot {
        size_t offset, end;
        hostres::ConfigItemSpec spec;
    };
    const Slot slots[] = {
        {4, 524, {.itemKind = 9, .displayName = wide}},
        {524, 784, {.itemKind = 9, .path = wide}},
        {784, 1304, {.itemKind = 9, .company = wide}},
        {1304, 1836, {.itemKind = 9, .serviceName = wide}},
    };
    for (const Slot& slot : slots) {
        const ItemBytes bytes = BytesOf(hostres::MakeConfigItem(record.data(), slot.spec));
        ExpectText(bytes, slot.offset, slot.end, std::string(slot.end - slot.offset - 1, 'x'));
        for (size_t i = 4; i < bytes.size(); ++i) {
            if (i < slot.offset || i >= slot.end) {
                ASSERT_EQ(bytes[i], 0) << "byte " << i;
            }
        }
    }
}

}  // namespace
