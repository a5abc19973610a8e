// The fleet store on a real SQLite file: decoding of every report kind (the
// golden texts), apply, order independence, queries, ingest of a receiver's file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "collector/packages/DpkgDatabase.h"
#include "common/DebianVersion.h"
#include "common/Text.h"
#include "fleet/Decode.h"
#include "fleet/FleetStore.h"
#include "fleet/Ingest.h"
#include "tests/fakes/TempDir.h"
#include "tests/fleet/FleetScenario.h"
#include "tests/report/GoldenReports.h"

namespace {

using namespace cvnfleet;

// The golden texts are UTF-16, while DecodeReport and Apply take std::string and the expected
// values here are plain literals, so texts pass through this before use.
std::string Utf8(const std::u16string& text) { return cvnclient::Utf16ToUtf8(text); }

// Fill returns a list of messages, here for terminal T-1 with action Add, and only the first is
// taken. Services fills two, so its second message needs the separate test below. The list must
// not be empty, as front() has no defined result then.
std::string FirstGolden(const golden::Expected& expected) {
    return Utf8(golden::Fill(expected, u"T-1", u"Add").front());
}

// Decodes one message per case and compares the kind, the number of records, and the key and one
// field of the first record. Interfaces expects two records, but only records[0] is compared.
TEST(FleetDecode, EveryGoldenKindDecodesToItsKindKeyAndFields) {
    struct Case {
        std::string xml, kind, key, field, value;
        // The number expected in the first message. With 0 the key, field and value of the case
        // are not looked at.
        size_t records;
    };
    // Expected keys and values hold bare & and quotes, which XML text has to escape, so they also
    // show that entities are undone. An empty key belongs to kinds such as base or resources. A
    // key of several parts, as for ports, is joined with kKeySeparator: tcp6, then ::, then 22.
    const std::vector<Case> cases = {
        {FirstGolden(golden::Software().expected), "software", "A&B \"Pro\" 中文", "Frequency", "有时", 1},
        {FirstGolden(golden::HardwareDevices().expected), "hardware", "Disk & \"SSD\" 中文", "Type", "DiskDrive", 1},
        // An installed patch is its KB number, as the machine's table keys it (its title may change).
        {FirstGolden(golden::InstalledPatches().expected), "patches", "KB5001234", "PatchTitle",
         "Update & \"Fix\" 中文", 1},
        {FirstGolden(golden::Accounts().expected), "accounts", "Jo&e", "FullName", "张三", 1},
        {FirstGolden(golden::BaseInformation().expected), "base", "", "HostName", "PC&1", 1},
        {FirstGolden(golden::Groups().expected), "groups", "Admins&", "Desc", "\"管理\"", 1},
        {FirstGolden(golden::NetworkShares().expected), "shares", "share&", "SharePath", "C:\\共享", 1},
        {FirstGolden(golden::Services().expected), "services", "svcA", "StartType", "自动", 1},
        {FirstGolden(golden::ScheduledJobs().expected), "jobs", "job&1", "Company", "公司", 1},
        {FirstGolden(golden::Drivers().expected), "drivers", "drv&", "DriverSign", "签名", 1},
        {FirstGolden(golden::NetworkServiceProviders().expected), "net-providers", "spi&", "ServerPath", "路径", 1},
        {FirstGolden(golden::AutorunItems().expected), "autorun", "run&", "Company", "公司", 1},
        {FirstGolden(golden::Processes().expected), "processes", "", "", "", 0},
        // An ARP entry is its MAC: a new IP for it is an update.
        {FirstGolden(golden::ArpTable().expected), "arp", "aa&bb", "State", "\"动态\"", 1},
        {FirstGolden(golden::SecurityConfiguration().expected), "security-config", "", "PwdOutDate", "从不", 1},
        {FirstGolden(golden::SecurityPolicyOfTwoRecords().expected), "security-policy", "", "PwdMinLen", "8", 1},
        {FirstGolden(golden::UsbMedia().expected), "usb", "1234_5678(SN&1)", "Name", "U盘&", 1},
        {FirstGolden(golden::BrowserPlugins().expected), "browser-plugins", "plug&", "Sign", "\"s\"", 1},
        {FirstGolden(golden::ResourceUsage().expected), "resources", "", "MemFree", "中文", 1},
        {FirstGolden(golden::MissingPatches().expected), "missing-patches", "KB4012345", "LeakSize", "5000000000", 1},
        {FirstGolden(golden::HardwareSummary().expected), "hardware-summary", "", "Memory", "8GBDDR48589934592", 1},
        {FirstGolden(golden::LogonItems().expected), "logon", "logon&", "LoginPath", "\"p\"", 1},
        {FirstGolden(golden::History().expected), "history", "", "HDSerial", "WD-123", 1},
        {FirstGolden(golden::UserAssets().expected), "user-assets", "", "UserIdentity", "张三&", 1},
        // The Linux additions, kinds of the list like the others.
        {FirstGolden(golden::NetInterfaces().expected), "interfaces", "eth0&", "State", "up", 2},
        {FirstGolden(golden::FileSystems().expected), "filesystems", "/media/盘 & \"usb\"", "Type", "ext4", 1},
        {FirstGolden(golden::ListenPorts().expected), "ports",
         std::string("tcp6") + kKeySeparator + "::" + kKeySeparator + "22", "ProcName", "sshd<管理>", 1},
        {FirstGolden(golden::Virtualization().expected), "virtualization", "", "Type", "container", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const DecodedReport report = DecodeReport(c.xml);
        // This must stop the test, not just record a failure, because the next check dereferences
        // kind. The message then shows why the decoder gave up.
        ASSERT_NE(report.kind, nullptr) << report.problem;
        EXPECT_EQ(report.kind->kind, c.kind);
        EXPECT_EQ(report.problem, "");
        ASSERT_EQ(report.records.size(), c.records);
        // The processes case has no records, so indexing records[0] below would be out of range.
        // Its kind and its empty problem have been checked by now.
        if (c.records == 0) continue;
        EXPECT_EQ(report.records[0].key, c.key);
        // Without this flag a field missing from the record would pass unnoticed, since the
        // comparison inside the loop would never run.
        bool found = false;
        for (const auto& [name, value] : report.records[0].fields) {
            if (name == c.field) {
                EXPECT_EQ(value, c.value);
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.field;
    }
}

// Covers what the table of cases leaves out: a second message, the action and reporter read from
// the envelope, and three sorts of input that must not decode to a known kind.
TEST(FleetDecode, TwoServicesReportsAndTheirActionsAndNonReports) {
    const auto texts = golden::Fill(golden::Services().expected, u"T-1", u"Delete");
    const DecodedReport second = DecodeReport(Utf8(texts[1]));
    EXPECT_EQ(second.action, "Delete");
    EXPECT_EQ(second.reporter, "T-1");
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].key, "svcB");
    // A prefix is enough to fix two rules: fields keep this order in the JSON, and an empty one
    // such as Describe is written as "" and not dropped.
    EXPECT_TRUE(second.records[0].FieldsJson().starts_with("{\"ServiceName\":\"svcB\",\"Describe\":\"\",\"Company\""))
        << second.records[0].FieldsJson();

    // The first text is not well-formed XML; the next is well formed but has the wrong root
    // element. Both must set a problem.
    EXPECT_NE(DecodeReport("<a>").problem, "");
    EXPECT_NE(DecodeReport("<Other/>").problem, "");
    // The envelope is right and only the type is new. The kind is then null, but typeElement still
    // carries the name, so a caller can tell which type it met.
    const DecodedReport unknown = DecodeReport(fleettest::Envelope("NewType", "Add", "T", "<X/>"));
    EXPECT_EQ(unknown.kind, nullptr);
    EXPECT_EQ(unknown.typeElement, "NewType");
}

// FindKind ignores case for "Software" and takes singular forms such as account and patch; an
// unknown name gives null. Gloss turns stored Chinese values into English.
TEST(FleetDecode, KindsByTheirShowNamesAndGlosses) {
    EXPECT_STREQ(FindKind("Software")->kind, "software");
    EXPECT_STREQ(FindKind("account")->kind, "accounts");
    EXPECT_STREQ(FindKind("service")->kind, "services");
    EXPECT_STREQ(FindKind("patch")->kind, "patches");
    EXPECT_EQ(FindKind("nothing"), nullptr);
    EXPECT_EQ(Gloss("自动"), "automatic");
    EXPECT_EQ(Gloss("已锁定"), "locked");
    // Labels inside a longer text are replaced in place, and the parts between them, Intel and
    // GenuineIntel, stay as they are.
    EXPECT_EQ(Gloss("型号：Intel 厂商：GenuineIntel"), "model: Intel vendor: GenuineIntel");
    // This begins with the word glossed as "automatic" above but is a longer word, so it must come
    // back whole. Replacing by prefix would leave a mixed text.
    EXPECT_EQ(Gloss("自动化"), "自动化");
}

TEST(FleetDebianVersion, ComparesAsDpkg) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // The rules behind the pairs: digit runs compare as numbers, so 3.0.2 is below 3.0.11; a tilde
    // sorts before the end of the text, so 1.0~rc1 is below 1.0; an epoch outweighs the rest, so
    // 1:1.0 is above 2.0. The revision starts at the last hyphen, so 1.0-2-3 is version 1.0-2 with
    // revision 3.
    const Case cases[] = {
        {"1.0", "1.0", 0},
        {"1.0", "1.1", -1},
        {"1.10", "1.9", 1},
        {"1.0", "1.0-1", -1},
        {"1:1.0", "2.0", 1},
        {"0:1.0", "1.0", 0},
        {"1.0~rc1", "1.0", -1},
        {"1.0~rc1", "1.0~rc2", -1},
        {"1.0~~", "1.0~", -1},
        {"1.0~", "1.0", -1},
        {"1.0", "1.0a", -1},
        {"1.0a", "1.0+", -1},
        {"1.0+", "1.0.", -1},
        {"1.0-1", "1.0-1ubuntu1", -1},
        {"3.0.2-0ubuntu1", "3.0.11-1~deb12u2", -1},
        {"3.0.11-1~deb12u2", "3.0.11-1", -1},
        {"2.10-3", "2.10-10", -1},
        {"007", "7", 0},
        {"1.2.3-4+b1", "1.2.3-4", 1},
        {"", "0", 0},
        {"a", "", 1},
        {"1.0-2-3", "1.0-2-2", 1},
        {"10:1", "9:2", 1},
        {"1.0.0", "1.0", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cvnclient::CompareDebianVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. This catches a comparison that treats its two
        // sides differently, for example when one text ends first.
        EXPECT_EQ(cvnclient::CompareDebianVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
        // The collector orders the packages it reads the same way.
        const int collector = cvncollector::inventory::CompareDebVersions(c.a, c.b);
        // Only the sign of the collector's result is compared, so it is reduced to -1, 0 or 1
        // first. CompareDebianVersions above is held to exactly those three values.
        EXPECT_EQ(collector < 0 ? -1 : collector > 0 ? 1 : 0, c.expected) << c.a << " vs " << c.b;
    }
}

TEST(FleetCondition, ParsesEveryOperator) {
    EXPECT_EQ(Condition::Parse("name=openssl")->op, Condition::kEq);
    // Two-character operators must be tried before their first character: read as a plain <, this
    // text would give the value "=1".
    EXPECT_EQ(Condition::Parse("version<=1")->op, Condition::kLe);
    EXPECT_EQ(Condition::Parse("version>=1")->value, "1");
    EXPECT_EQ(Condition::Parse("version!=1")->op, Condition::kNe);
    EXPECT_EQ(Condition::Parse("version<1")->op, Condition::kLt);
    EXPECT_EQ(Condition::Parse("version>1")->field, "version");
    // The split is at the first operator, so later equals signs belong to the value: field path,
    // value a=b.
    EXPECT_EQ(Condition::Parse("path=a=b")->value, "a=b");
    // A text with no operator, or with nothing before it, is no condition and gives an empty
    // optional. The tests below dereference Parse directly and so must pass valid texts.
    EXPECT_FALSE(Condition::Parse("name").has_value());
    EXPECT_FALSE(Condition::Parse("=x").has_value());
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. Within one test,
// opening the same name again reopens the same database, and another name gives a separate store.
class FleetSqlite : public ::testing::Test {
protected:
    std::unique_ptr<FleetStore> Open(const std::string& name = "fleet.db") {
        std::string error;
        auto store = FleetStore::Open(dir_.File(name), error);
        // This records a failure but does not stop the test, so a null store can be returned.
        // Tests that should end there assert on the result themselves.
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    // Stores are locals of the test bodies, so they are closed before this member is destroyed.
    fakes::TempDir dir_;
};

TEST_F(FleetSqlite, SchemaIsCreatedOnceAndVersionedAndTheFileIsPrivate) {
    { auto store = Open(); }
    // The first store was closed at the end of its block, so this open meets an existing schema.
    // Exactly one row in fleet_schema then shows that the version was not inserted again.
    auto store = Open();
    ASSERT_NE(store, nullptr);
    auto version = store->database().All("SELECT version FROM fleet_schema", {});
    ASSERT_TRUE(version.has_value());
    ASSERT_EQ(version->size(), 1u);
    EXPECT_EQ(*(*version)[0][0], std::to_string(FleetStore::kSchemaVersion));
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("fleet.db").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A schema newer than the program is refused, not used.
    ASSERT_GE(store->database().Run("UPDATE fleet_schema SET version = 99", {}), 0);
    // The store must be closed first, so that the next open starts afresh and reads version 99
    // from the file.
    store.reset();
    std::string error;
    EXPECT_EQ(FleetStore::Open(dir_.File("fleet.db"), error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// A store of version 1 named its anomalies `anomalies`; version 2 calls them
// `fleet_anomalies` (a receiver's database has an `anomalies` of its own) and keeps the rows.
TEST_F(FleetSqlite, AStoreOfVersion1KeepsItsAnomaliesUnderTheirNewName) {
    {
        // Builds the old layout by going backwards: a current store gets one anomaly, then its
        // table is renamed and its version set to 1. The end of the block closes it, so the open
        // that follows has to upgrade it.
        auto store = Open();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(
            store->AddAnomaly({"r.db", "reports", "2026-01-01T00:00:00.000000Z", "cvn/t", "t", "1", "bad", 3}, 1));
        ASSERT_TRUE(
            store->database().Script("ALTER TABLE fleet_anomalies RENAME TO anomalies;"
                                     " UPDATE fleet_schema SET version = 1"));
    }
    auto store = Open();
    ASSERT_NE(store, nullptr);
    const auto anomalies = store->Anomalies(10);
    ASSERT_TRUE(anomalies.has_value()) << store->error();
    ASSERT_EQ(anomalies->size(), 1u);
    EXPECT_EQ((*anomalies)[0].problem, "bad");
    auto version = store->database().All("SELECT version FROM fleet_schema", {});
    ASSERT_TRUE(version.has_value());
    // Compared with a literal 2, not with kSchemaVersion, so raising the schema version means
    // revisiting this line.
    EXPECT_EQ(*(*version)[0][0], "2");
    auto old = store->database().All("SELECT count(*) FROM sqlite_master WHERE name = 'anomalies'", {});
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(*(*old)[0][0], "0");
}

// Sends sequences 7, 7 again, 3, 8 and 9 for one package. State follows the highest sequence and
// not the order of arrival, while the history takes in late reports too.
TEST_F(FleetSqlite, ApplyIsIdempotentAndAHigherSequenceWins) {
    auto store = Open();
    const ReportIdentity first{"T-1", "", 7};
    const std::string xml = FirstGolden(golden::Software().expected);
    EXPECT_EQ(store->Apply(first, xml, fleettest::Time(1, 0)).outcome, ApplyResult::kApplied);
    EXPECT_EQ(store->Apply(first, xml, fleettest::Time(2, 0)).outcome, ApplyResult::kRepeated);
    // An older sequence arriving late changes nothing but first_seen.
    const std::string older = Utf8(golden::Fill(golden::Software().expected, u"T-1", u"Delete").front());
    // A late report still counts as applied, not repeated, because sequence 3 was not seen before.
    // Its Delete loses to the Add of sequence 7, so the record stays.
    EXPECT_EQ(store->Apply({"T-1", "", 3}, older, fleettest::Time(0 + 1, 0)).outcome, ApplyResult::kApplied);
    auto records = store->Records("T-1", *FindKind("software"), 10);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].sequence, 7);
    EXPECT_EQ((*records)[0].instance, "");
    // A later delete leaves a tombstone: gone from the current state, kept in the table and the history.
    EXPECT_EQ(store->Apply({"T-1", "", 8}, older, fleettest::Time(3, 0)).outcome, ApplyResult::kApplied);
    EXPECT_TRUE(store->Records("T-1", *FindKind("software"), 10)->empty());
    auto tomb = store->database().All("SELECT removed, sequence FROM records WHERE kind = 'software'", {});
    ASSERT_EQ(tomb->size(), 1u);
    EXPECT_EQ(*(*tomb)[0][0], "1");
    EXPECT_EQ(*(*tomb)[0][1], "8");
    // One change each for sequences 7, 3 and 8; the repeated 7 added none.
    EXPECT_EQ(store->Changes({}, 100)->size(), 3u);
    // Not a report: nothing stored, and said why.
    const ApplyResult bad = store->Apply({"T-1", "", 9}, "<not", fleettest::Time(3, 1));
    EXPECT_EQ(bad.outcome, ApplyResult::kIgnored);
    EXPECT_NE(bad.problem, "");
}

// The store filled in order is checked against the hand-written expectations, and its state as
// text becomes the measure for the reversed and shuffled stores. This holds only if Apply decides
// by identity, sequence and received time, not by the order of calls.
TEST_F(FleetSqlite, TheScenarioGivesOneStateInEveryOrderWithDuplicates) {
    const auto reports = fleettest::Scenario();
    auto ordered = Open("ordered.db");
    fleettest::ApplyAll(*ordered, reports);
    fleettest::ExpectScenarioState(*ordered);
    const std::string expected = fleettest::StateOf(*ordered);
    // StateOf returns an empty text when the store cannot list its machines, and two empty texts
    // would compare equal. This makes sure there is something to compare.
    ASSERT_NE(expected.find("hello"), std::string::npos);

    auto reversed = Open("reversed.db");
    fleettest::ApplyAll(*reversed, std::vector<fleettest::Report>(reports.rbegin(), reports.rend()));
    EXPECT_EQ(fleettest::StateOf(*reversed), expected);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        auto shuffled = Open("shuffled-" + std::to_string(seed) + ".db");
        // Even seeds add duplicates: of the 25 reports those at index 0, 2, up to 24 are appended,
        // which makes 38. The seed is traced, so a failing order can be run again.
        fleettest::ApplyAll(*shuffled, fleettest::Shuffled(reports, seed, seed % 2 == 0));
        EXPECT_EQ(fleettest::StateOf(*shuffled), expected);
        fleettest::ExpectScenarioState(*shuffled);
    }
    // All of it again: nothing changes.
    fleettest::ApplyAll(*ordered, reports);
    EXPECT_EQ(fleettest::StateOf(*ordered), expected);
}

TEST_F(FleetSqlite, FindRefusesAnUnknownFieldAndBindsValuesAsData) {
    auto store = Open();
    fleettest::ApplyAll(*store, fleettest::Scenario());
    const KindDescription& software = *FindKind("software");
    // Field names cannot be bound as values, so an unknown one must be refused, with its name in
    // the error, and not answered with an empty list.
    EXPECT_FALSE(store->Find(software, {*Condition::Parse("colour=red")}, 10).has_value());
    EXPECT_NE(store->error().find("colour"), std::string::npos);
    // Parse splits at the first equals sign, so all the rest, quotes included, is one value. No
    // package has that name, so the right answer is a successful query with no rows.
    auto injected = store->Find(software, {*Condition::Parse("name=hello' OR '1'='1")}, 10);
    ASSERT_TRUE(injected.has_value());
    EXPECT_TRUE(injected->empty());
    auto viaJson = store->Find(software, {*Condition::Parse("companyname=Debian' OR 1=1 --")}, 10);
    ASSERT_TRUE(viaJson.has_value());
    EXPECT_TRUE(viaJson->empty());
    EXPECT_EQ(store->Find(software, {*Condition::Parse("companyname=Debian")}, 3)->size(), 3u);  // the limit
    // The views.
    auto byPackage = store->database().All(
        "SELECT version, machines FROM machines_by_package WHERE name = 'openssl' ORDER BY version", {});
    ASSERT_TRUE(byPackage.has_value()) << store->database().error();
    ASSERT_EQ(byPackage->size(), 2u);
    EXPECT_EQ(*(*byPackage)[0][0], "3.0.11-1~deb12u2");  // by text, not by version
    EXPECT_EQ(*(*byPackage)[0][1], "2");
    // openssl 3.0.11 is on t2 and t5, and 3.0.2 on t1, t3 and t4, hence 2 and 3. As text 3.0.11
    // comes first because 1 sorts before 2.
    EXPECT_EQ(*(*byPackage)[1][1], "3");
    auto byDay = store->database().All("SELECT day, SUM(changes) FROM changes_by_day GROUP BY day ORDER BY day", {});
    ASSERT_TRUE(byDay.has_value());
    EXPECT_EQ(*(*byDay)[0][0], "2026-01-01");
}

// A receiver's file has no spool identity yet: the scenario's first spools, with an empty instance.
std::vector<fleettest::Report> FirstSpools() {
    std::vector<fleettest::Report> reports;
    for (const auto& r : fleettest::Scenario()) {
        // Leaving out spool-b also keeps terminal and sequence unique once the instance is blank.
        // t5 uses sequences 1 and 2 in both spools, and the receiver's table has that pair as its
        // primary key.
        if (r.identity.instance != "spool-a") continue;
        reports.push_back(r);
        reports.back().identity.instance = "";
    }
    return reports;
}

// A receiver's file as cvnhost-receive writes it.
void MakeReceived(const std::string& path, const std::vector<fleettest::Report>& reports) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS reports(terminal TEXT NOT NULL, sequence INTEGER NOT NULL,"
                           " message_type TEXT NOT NULL, action TEXT NOT NULL, received TEXT NOT NULL, text TEXT NOT"
                           " NULL, problem TEXT NOT NULL DEFAULT '', payload BLOB, duplicates INTEGER NOT NULL"
                           " DEFAULT 0, PRIMARY KEY(terminal, sequence));"
                           "CREATE TABLE IF NOT EXISTS anomalies(received TEXT NOT NULL, topic TEXT NOT NULL,"
                           " terminal TEXT, sequence INTEGER, problem TEXT NOT NULL, payload BLOB NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The type and action columns are fixed to 'T' and 'Add' even for removals. Ingest must
    // therefore take both from the report text, or t3 would keep its hello.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO reports(terminal, sequence, message_type, action, received, text,"
                                 " problem, payload) VALUES(?1, ?2, 'T', 'Add', ?3, ?4, ?5, ?6)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (const auto& r : reports) {
        sqlite3_bind_text(st, 1, r.identity.terminal.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, r.identity.sequence);
        sqlite3_bind_text(st, 3, r.received.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, r.xml.c_str(), -1, SQLITE_TRANSIENT);
        // An empty text stands for a message that could not be read as a report: it gets a problem
        // and a zero-length payload. Good rows have an empty problem and a NULL payload, which
        // SQLite keeps distinct from an empty blob.
        const bool bad = r.xml.empty();
        sqlite3_bind_text(st, 5, bad ? "empty message" : "", -1, SQLITE_STATIC);
        if (bad) sqlite3_bind_zeroblob(st, 6, 0);
        else sqlite3_bind_null(st, 6);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        // A statement that has been stepped must be reset before new values can be bound for the
        // next row.
        sqlite3_reset(st);
    }
    // The statement has to be finalized first, as sqlite3_close refuses a connection that still
    // has one open.
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO anomalies VALUES('2026-01-09T00:00:00.000000Z', 'cvn/x', 'x', NULL,"
                           " 'no sequence', x'0102')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// Ingests the same file three times: half filled, then with the rest appended, then unchanged. The
// store must remember how far it got in reports and in anomalies.
TEST_F(FleetSqlite, IngestAppliesAReceiversFileAndGoesOnWhereItStopped) {
    const std::vector<fleettest::Report> reports = FirstSpools();
    // The first spools hold 23 reports, so 11 go into the first run and 12 into the second.
    const size_t half = reports.size() / 2;
    MakeReceived(dir_.File("received.db"), {reports.begin(), reports.begin() + static_cast<long>(half)});
    auto store = Open();
    IngestCounts counts;
    std::string error;
    ASSERT_TRUE(IngestReceived(*store, dir_.File("received.db"), counts, error, 4)) << error;
    EXPECT_EQ(counts.applied, static_cast<int64_t>(half));
    EXPECT_EQ(counts.anomalies, 1);
    std::vector<fleettest::Report> rest(reports.begin() + static_cast<long>(half), reports.end());
    rest.push_back({{"t9", "", 1}, fleettest::Time(9, 0), ""});  // a body that was not a report
    MakeReceived(dir_.File("received.db"), rest);
    counts = {};
    ASSERT_TRUE(IngestReceived(*store, dir_.File("received.db"), counts, error, 4)) << error;
    EXPECT_EQ(counts.applied, static_cast<int64_t>(reports.size() - half));
    // Zero repeats means that the first 11 rows were not applied over again; the run went on after
    // them.
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_EQ(counts.anomalies, 2);  // the bad body and the second anomalies row
    counts = {};
    ASSERT_TRUE(IngestReceived(*store, dir_.File("received.db"), counts, error)) << error;
    EXPECT_EQ(counts.applied + counts.anomalies, 0);

    auto direct = Open("direct.db");
    fleettest::ApplyAll(*direct, reports);
    EXPECT_EQ(fleettest::StateOf(*store), fleettest::StateOf(*direct));
    auto hello = store->Find(*FindKind("software"), {*Condition::Parse("name=hello")}, 100);
    // Unlike in the full scenario t5 is listed: its reinstall is left out, so the hello of its
    // sequence 4 stands.
    EXPECT_EQ(fleettest::Terminals(*hello), (std::set<std::string>{"t1", "t2", "t4", "t5"}));
    EXPECT_EQ(store->Anomalies(100)->size(), 3u);
    EXPECT_FALSE(IngestReceived(*store, dir_.File("missing.db"), counts, error));
}

}  // namespace

namespace {

// The status stays -1 when the program could not be started or did not exit normally, so it cannot
// be taken for a real exit code.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// cvnhost-fleet with `args` (each quoted for the shell), its standard output and exit status.
ProgramRun Fleet(const std::vector<std::string>& args) {
    std::string command = "'" CVNHOST_FLEET_PATH "'";
    for (const std::string& a : args) {
        std::string quoted;
        // Inside single quotes the shell has no escape, so a quote closes the string, adds an
        // escaped quote and opens it again: a'b becomes 'a'\''b'.
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    // popen reads standard output only. Error messages are dropped, so failures are judged by the
    // exit status.
    command += " 2>/dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code, which has to be taken out of it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(FleetSqlite, TheProgramIngestsAndAnswersForPeopleAndScripts) {
    const std::vector<fleettest::Report> reports = FirstSpools();
    MakeReceived(dir_.File("received.db"), reports);
    const std::string db = dir_.File("fleet.db");
    ProgramRun ingest = Fleet({"--db", db, "ingest", dir_.File("received.db")});
    ASSERT_EQ(ingest.status, 0) << ingest.output;
    EXPECT_EQ(ingest.output,
              "applied " + std::to_string(reports.size()) + ", already applied 0, ignored 0, anomalies 1\n");

    ProgramRun json = Fleet({"--db", db, "--json", "find", "software", "name=hello"});
    ASSERT_EQ(json.status, 0);
    const auto found = nlohmann::json::parse(json.output);
    std::set<std::string> terminals;
    for (const auto& row : found) terminals.insert(row["terminal"].get<std::string>());
    EXPECT_EQ(terminals, (std::set<std::string>{"t1", "t2", "t4", "t5"}));
    EXPECT_EQ(found[0]["fields"]["Frequency"], "有时");  // stored values for scripts

    // The condition still uses the stored value; only the printed table is glossed. The checks
    // below want the English word present and the Chinese one absent.
    ProgramRun table = Fleet({"--db", db, "find", "software", "name=hello", "frequency=有时"});
    ASSERT_EQ(table.status, 0);
    EXPECT_NE(table.output.find("sometimes"), std::string::npos) << table.output;  // the gloss for people
    EXPECT_EQ(table.output.find("有时"), std::string::npos) << table.output;
    // All five machines have openssl, so a limit of 2 must cut the list before t3. This relies on
    // the rows coming in order of terminal.
    EXPECT_EQ(Fleet({"--db", db, "--limit", "2", "--json", "find", "software", "name=openssl"}).output.find("t3"),
              std::string::npos);

    ProgramRun machine = Fleet({"--db", db, "machine", "t2", "software"});
    ASSERT_EQ(machine.status, 0);
    EXPECT_NE(machine.output.find("3.0.11-1~deb12u2"), std::string::npos) << machine.output;
    ProgramRun accounts = Fleet({"--db", db, "--json", "changes", "--terminal", "t1", "--kind", "account"});
    ASSERT_EQ(accounts.status, 0);
    // The account alice on t1 was added, updated and deleted, at sequences 3, 5 and 6.
    EXPECT_EQ(nlohmann::json::parse(accounts.output).size(), 3u);

    // Scripts can tell the failures apart: 1 for an unknown machine or field, 2 for a command line
    // that cannot be used, such as an unknown kind, a limit of 0 or no --db.
    EXPECT_EQ(Fleet({"--db", db, "machine", "nobody-here"}).status, 1);
    EXPECT_EQ(Fleet({"--db", db, "find", "software", "colour=red"}).status, 1);
    EXPECT_EQ(Fleet({"--db", db, "find", "nothing", "name=x"}).status, 2);
    EXPECT_EQ(Fleet({"--db", db, "--limit", "0", "machines"}).status, 2);
    EXPECT_EQ(Fleet({"machines"}).status, 2);
}

}  // namespace
