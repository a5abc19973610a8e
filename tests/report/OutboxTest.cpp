// The outbox between the plug-in and the host: entries are kept in the
// snapshot database with the transaction of their change, handed on in order,
// removed only once taken, and kept (in order) while the host refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Text.h"
#include "report/CHostResAudit.h"
#include "report/CHostResReport.h"
#include "report/Outbox.h"
#include "report/ReportText.h"
#include "store/ThreadConnection.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/LogCapture.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace {

using hostres::SetFieldText;

// Global because the subscriber is registered as a plain function pointer, which cannot carry a
// reference to the fixture. SetUp empties it for every test.
std::vector<std::u16string> g_told;
int32_t Subscriber(const char16_t* text, int32_t) {
    g_told.emplace_back(text);
    return 0;
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        g_HostResChangedFuncs.ResetForTest();
        g_told.clear();
        Activate(hostres::Outbox::Bounds{});
    }
    void TearDown() override {
        hostres::SetActiveOutbox(nullptr);
        hostres::CloseThreadConnections();
        g_HostResChangedFuncs.ResetForTest();
    }
    void Activate(hostres::Outbox::Bounds bounds,
                  hostres::Outbox::KeyedPush keyedPush = hostres::Outbox::HostKeyedPush()) {
        outbox = std::make_unique<hostres::Outbox>(testEnv.env, Db(), bounds, keyedPush);
        outbox->EnsureTable();
        hostres::SetActiveOutbox(outbox.get());
    }
    std::string Db() const { return dir.File("HostResource.db"); }
    int Pending() const { return std::stoi(fakes::Rows(Db(), "SELECT count(*) FROM tlkHostResOutbox").at(0)); }

    static _HostSoftware Soft(const char* name) {
        _HostSoftware r{};
        SetFieldText(r.SoftwareName, name);
        return r;
    }
    static _HostAccountInfo Account(const char* name) {
        _HostAccountInfo r{};
        SetFieldText(r.AccountName, name);
        return r;
    }
    // How many reports and audit records the host took.
    static size_t Handed() { return fakes::mq::Messages().size() + fakes::audit::Records().size(); }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // outbox that works on a file in it.
    fakes::TempDir dir;
    fakes::TestEnv testEnv;
    std::unique_ptr<hostres::Outbox> outbox;
    CHostResReport sink{testEnv.env};
};

TEST_F(OutboxTest, EntriesWaitForTheRelayAndArriveInOrderAsTheDirectPathWouldSendThem) {
    // The same report through the direct path, for its exact bytes.
    hostres::SetActiveOutbox(nullptr);
    // With no active outbox the sink sends at once. The same sink later writes to the outbox, so
    // switching the active one is enough to change the path.
    sink.OnHostResChanged(0, std::vector{Soft("Editor")});
    const std::vector<fakes::mq::Message> direct = fakes::mq::Messages();
    fakes::ResetAll();
    hostres::SetActiveOutbox(outbox.get());

    sink.OnHostResChanged(0, std::vector{Soft("Editor")});
    CHostResAudit(testEnv.env.codePage).AuditSoftware(0, std::vector{Soft("Editor"), Soft("Viewer")});
    sink.OnHostResChanged(1, std::vector{Soft("Old")});
    EXPECT_TRUE(fakes::mq::Messages().empty());
    EXPECT_TRUE(fakes::audit::Records().empty());
    // One report, two audit records, as each software gets its own, and one more report make four
    // entries.
    EXPECT_EQ(Pending(), 4);

    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(Pending(), 0);
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, direct.at(0).type);
    EXPECT_EQ(messages[0].text, direct.at(0).text);
    EXPECT_EQ(messages[0].byteLength, direct.at(0).byteLength);
    EXPECT_NE(messages[1].text.find(u"action=\"Delete\""), std::u16string::npos);
    const std::vector<fakes::audit::Record> audits = fakes::audit::Records();
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0].texts[2], u"添加软件：Editor");
    EXPECT_EQ(audits[1].texts[2], u"添加软件：Viewer");
}

// A report of thousands of records is written into its row in pieces; it
// arrives as the same bytes as a small one would.
// The relay's removals change how the connection frees pages only while it runs.
TEST_F(OutboxTest, TheRelayLeavesTheConnectionsSecureDeleteAsItFoundIt) {
    HostResDB& db = hostres::ThreadConnection(Db());
    const struct {
        const char* setting;
        int value;
    } cases[] = {{"OFF", 0}, {"ON", 1}, {"FAST", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        db.execDML((std::string("PRAGMA secure_delete=") + c.setting + ";").c_str());
        sink.OnHostResChanged(0, std::vector{Soft("Editor")});
        ASSERT_EQ(Pending(), 1);
        ASSERT_TRUE(outbox->Relay());
        EXPECT_EQ(Pending(), 0);
        HostResQuery setting = db.execQuery("PRAGMA secure_delete;");
        EXPECT_EQ(setting.getIntField(0), c.value);
    }
}

// A report of thousands of records is written into its row in pieces; it
// arrives as the same bytes as a small one would.
TEST_F(OutboxTest, ALargeReportArrivesWhole) {
    std::vector<_HostSoftware> many;
    for (int i = 0; i < 2000; ++i) many.push_back(Soft(("package-" + std::to_string(i)).c_str()));
    hostres::SetActiveOutbox(nullptr);
    sink.OnHostResChanged(0, many);
    const std::vector<fakes::mq::Message> direct = fakes::mq::Messages();
    ASSERT_EQ(direct.size(), 1u);
    // Guards the test itself: if the report were not longer than 64 KiB, the case would say
    // nothing about large texts.
    ASSERT_GT(direct[0].byteLength, 64u * 1024);
    fakes::ResetAll();
    hostres::SetActiveOutbox(outbox.get());

    sink.OnHostResChanged(0, many);
    EXPECT_TRUE(outbox->Relay());
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, direct[0].type);
    EXPECT_EQ(messages[0].byteLength, direct[0].byteLength);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two very long texts.
    EXPECT_TRUE(messages[0].text == direct[0].text);
}

TEST_F(OutboxTest, ARefusingHostKeepsTheEntryAndAllAfterItAndSubscribersHearEachTextOnce) {
    g_HostResChangedFuncs.Append(&Subscriber);
    sink.OnHostResChanged(0, std::vector{Account("root")});
    CHostResAudit(testEnv.env.codePage).AuditSoftware(0, std::vector{Soft("Editor")});
    sink.OnHostResChanged(1, std::vector{Account("guest")});

    fakes::mq::SetRefusing(true);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_FALSE(outbox->Relay());
        EXPECT_TRUE(outbox->Refused());
    }
    EXPECT_EQ(fakes::mq::RefusedPushes(), 2);      // one try per relay, the first entry only
    EXPECT_TRUE(fakes::audit::Records().empty());  // nothing overtakes a refused entry
    EXPECT_EQ(Pending(), 3);
    EXPECT_EQ(g_told.size(), 1u);

    fakes::mq::SetRefusing(false);
    EXPECT_TRUE(outbox->Relay());
    EXPECT_FALSE(outbox->Refused());
    EXPECT_EQ(Pending(), 0);
    ASSERT_EQ(fakes::mq::Messages().size(), 2u);
    EXPECT_NE(fakes::mq::Messages()[0].text.find(u"root"), std::u16string::npos);
    EXPECT_NE(fakes::mq::Messages()[1].text.find(u"guest"), std::u16string::npos);
    EXPECT_EQ(fakes::audit::Records().size(), 1u);
    ASSERT_EQ(g_told.size(), 2u);
    EXPECT_EQ(g_told[0], fakes::mq::Messages()[0].text);
    EXPECT_EQ(g_told[1], fakes::mq::Messages()[1].text);

    // A refused audit record holds back what follows it just the same.
    CHostResAudit(testEnv.env.codePage).AuditSoftware(0, std::vector{Soft("Viewer")});
    sink.OnHostResChanged(0, std::vector{Soft("Viewer")});
    fakes::audit::SetRefusing(true);
    EXPECT_FALSE(outbox->Relay());
    EXPECT_EQ(fakes::mq::Messages().size(), 2u);
    fakes::audit::SetRefusing(false);
    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(fakes::mq::Messages().size(), 3u);
}

TEST_F(OutboxTest, EntriesOfARolledBackTransactionNeverReachTheHost) {
    // This is the thread's own connection to the outbox database. The transaction opened on it
    // covers the entries added below, so the rollback removes them with it.
    HostResDB& db = hostres::ThreadConnection(Db());
    db.execDML("BEGIN TRANSACTION;");
    sink.OnHostResChanged(0, std::vector{Soft("Editor")});
    CHostResAudit(testEnv.env.codePage).AuditSoftware(0, std::vector{Soft("Editor")});
    db.execDML("ROLLBACK TRANSACTION;");
    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(Handed(), 0u);
}

TEST_F(OutboxTest, WithoutItsTableOutsideATransactionAnEntryGoesStraightToTheHost) {
    // The table is dropped after SetUp created it. No relay follows, so the one message expected
    // must have been sent within the notification itself.
    fakes::Exec(Db(), "DROP TABLE tlkHostResOutbox;");
    sink.OnHostResChanged(0, std::vector{Soft("Editor")});
    EXPECT_EQ(fakes::mq::Messages().size(), 1u);
}

TEST_F(OutboxTest, PastItsBoundTheOldestEntriesGoWithOneLogLinePerBatch) {
    fakes::log::Start();
    // Five entries against a limit of 3 leave two to drop. The second bound, 1048576, is not what
    // takes effect here.
    Activate(hostres::Outbox::Bounds{3, 1 << 20});
    fakes::mq::SetRefusing(true);
    for (const char* name : {"A", "B", "C", "D", "E"}) sink.OnHostResChanged(0, std::vector{Soft(name)});
    EXPECT_FALSE(outbox->Relay());
    EXPECT_EQ(Pending(), 3);
    // A single line covers both dropped entries, and the refusal by the host adds none of its own.
    ASSERT_EQ(fakes::log::Records().size(), 1u);
    EXPECT_NE(fakes::log::Records()[0].message.find("dropped the 2 oldest entries"), std::string::npos);

    fakes::mq::SetRefusing(false);
    EXPECT_TRUE(outbox->Relay());
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The survivors are C, D and E, in that order, for i from 0 to 2. The name is searched
        // together with its tags because a single letter would also be found elsewhere in the
        // report.
        const std::u16string name(1, static_cast<char16_t>(u'C' + i));
        EXPECT_NE(messages[i].text.find(u"<Name>" + name + u"</Name>"), std::u16string::npos) << i;
    }
}

// The double is the host's queue library here, with the keyed push.
TEST_F(OutboxTest, TheReportsBetweenAuditRecordsGoInOneKeyedPushKeyedByOutboxAndEntry) {
    ASSERT_NE(hostres::Outbox::HostKeyedPush(), nullptr);
    sink.OnHostResChanged(0, std::vector{Soft("A")});
    sink.OnHostResChanged(0, std::vector{Soft("B")});
    CHostResAudit(testEnv.env.codePage).AuditSoftware(0, std::vector{Soft("A")});
    sink.OnHostResChanged(0, std::vector{Soft("C")});
    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(fakes::mq::KeyedCalls(), 2);
    const std::string identifier = fakes::Rows(Db(), "SELECT Identifier FROM tlkHostResOutboxKey").at(0);
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 3u);
    // The outbox was emptied: its next entries (from ID 1 again) are keyed under a new identifier.
    EXPECT_EQ(identifier.size(), 32u);
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].key.substr(0, 33), messages[0].key.substr(0, 33)) << i;
    EXPECT_NE(messages[0].key.substr(0, 32), identifier);
    EXPECT_EQ(messages[0].key.substr(32), "-1");
    EXPECT_EQ(messages[2].key.substr(32), "-4");  // entry 3 is the audit record

    sink.OnHostResChanged(0, std::vector{Soft("D")});
    EXPECT_TRUE(outbox->Relay());
    ASSERT_EQ(fakes::mq::Messages().size(), 4u);  // not taken for a repeat of entry 1
    EXPECT_EQ(fakes::mq::Messages()[3].key, identifier + "-1");
    EXPECT_EQ(fakes::mq::RepeatedKeys(), 0);
}

// The host dies after its queue took a batch and before the outbox removed it:
// the next relay pushes the same entries under the same keys, and the queue
// takes each one once.
TEST_F(OutboxTest, ABatchPushedAgainAfterADeathBeforeItsRemovalIsTakenOnce) {
    for (int i = 0; i < 70; ++i) sink.OnHostResChanged(0, std::vector{Soft(("P" + std::to_string(i)).c_str())});
    int pushes = 0;
    fakes::mq::SetAfterKeyedPush([&] {
        if (++pushes == 2) throw HostResDBException(1, "the host died here", false);
    });
    EXPECT_FALSE(outbox->Relay());
    EXPECT_EQ(Pending(), 70 - 64);  // the first batch was removed, the second not
    fakes::mq::SetAfterKeyedPush(nullptr);
    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(Pending(), 0);
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 70u);
    EXPECT_EQ(fakes::mq::RepeatedKeys(), 6);
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_NE(messages[i].text.find(u"<Name>P" + cvnclient::Utf8ToUtf16(std::to_string(i)) + u"</Name>"),
                  std::u16string::npos)
            << i;
}

// A host whose queue library lacks the keyed push gets each report alone, as before.
TEST_F(OutboxTest, WithoutTheKeyedPushEachReportIsPushedAlone) {
    Activate(hostres::Outbox::Bounds{}, nullptr);
    sink.OnHostResChanged(0, std::vector{Soft("A")});
    sink.OnHostResChanged(0, std::vector{Soft("B")});
    EXPECT_TRUE(outbox->Relay());
    EXPECT_EQ(fakes::mq::KeyedCalls(), 0);
    const std::vector<fakes::mq::Message> messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].key, "");
    EXPECT_EQ(messages[1].key, "");
}

}  // namespace
