// The envelope and transport of every report kind through the real sink: the
// opening and closing literals, the action text, the message-type identifier,
// how many messages a notification gives, which kinds go to the change
// subscribers first, and the reporter.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/CHostResReport.h"
#include "report/ReportText.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

// Spelled out here and not taken from the golden header, so this test states the envelope on its
// own. MQ expects its suffix as a u"..." literal, which the compiler joins to the common beginning
// of the identifier.
#define HEAD u"<CorvaneTelkin><AssetsReport>"
#define TAIL u"</AssetsReport></CorvaneTelkin>"
#define MQ(suffix) u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-" suffix

// How the number of messages follows from the number of records. Three records give three messages
// with PerRecord and one with the others. Always marks calls that send even without a list to go
// through; the rest send nothing for an empty list. PerCall and FirstRecord give the same count,
// so the tests that go by count do not tell them apart.
enum class Sending { PerCall, PerRecord, FirstRecord, Always };
// Where the action text comes from: the code passed by the caller, a constant word whatever the
// caller passes, or the opening literal itself, which then already holds the complete attribute
// and the end of the tag.
enum class Action { Code, FixedUpdate, FixedAdd, InOpening };

using Sender = std::function<void(CHostResReport&, uint32_t action, size_t count)>;

// Gives list kinds the same signature as the direct reports. The records are value-initialised,
// which is enough for envelope checks, and a count of 0 yields the empty list that
// AnEmptyListSendsNothing needs.
template <class Record>
Sender ListOf() {
    return [](CHostResReport& r, uint32_t action, size_t count) {
        r.OnHostResChanged(action, std::vector<Record>(count));
    };
}

// One row per report kind: how to trigger it and what its envelope must look like. The tests loop
// over these rows, so a new kind needs a row here to be covered by them.
struct Kind {
    const char* name;
    Sender send;
    // Ends right after the quote that opens the action value, except with InOpening. It is
    // compared character by character, so the double spaces and unusual spellings in the rows are
    // part of the expected text.
    const char16_t* opening;
    Action action;
    // From the end tag of the container up to the end tag of the kind; the common TAIL is added by
    // the test.
    const char16_t* closing;
    const char16_t* type;
    Sending sending;
    // True if the text is handed to the change subscribers before it is pushed.
    bool subscribers;
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"Software", ListOf<_HostSoftware>(), u"<SoftewareInfoType action=\"", Action::Code,
         u"</SoftwareInfo></SoftewareInfoType>", MQ(u"SOFTWARE"), Sending::PerCall, false},
        {"Hardware", ListOf<_DeviceInfo>(), u"<DeviceInfoType action=\"", Action::Code,
         u"</HardwareInfo></DeviceInfoType>", MQ(u"HARDWARE"), Sending::PerCall, false},
        {"Patch", ListOf<_HostSystemPatch>(), u"<PatchInfoType action=\"", Action::Code,
         u"</PatchInfo></PatchInfoType>", MQ(u"SYSTEMPATCH"), Sending::PerCall, false},
        {"Account", ListOf<_HostAccountInfo>(), u"<HostAccountInfoType action=\"", Action::Code,
         u"</HostAccountInfo></HostAccountInfoType>", MQ(u"ACCOUNT"), Sending::PerCall, true},
        {"BaseInfo",
         [](CHostResReport& r, uint32_t mask, size_t) {
             const _HostBaseInfo record{};
             r.OnHostResChanged(mask, &record);
         },
         u"<BasicAssetsType action=\"", Action::FixedUpdate, u"</BasicAssetsInfo></BasicAssetsType>", MQ(u"BASE"),
         Sending::Always, true},
        {"AccountGroup", ListOf<_HostGroupInfo>(), u"<HostAccountInfoType action= \"Update\">", Action::InOpening,
         u"</HostGroupInfo></HostAccountInfoType>", MQ(u"ACCOUNTGROUP"), Sending::PerCall, false},
        {"Netshare", ListOf<_NetshareInfo>(), u"<NetshareInfoType action=\"", Action::Code,
         u"</NetshareInfo></NetshareInfoType>", MQ(u"NETSHARE"), Sending::PerCall, true},
        {"Service", ListOf<_ServiceInfo>(), u"<RunTimeServiceType action=\"", Action::Code,
         u"</ServiceInfo></RunTimeServiceType>", MQ(u"SERVICE"), Sending::PerRecord, true},
        {"Jobs", ListOf<_JobInfo>(), u"<PlanType action=\"", Action::Code, u"</Items></PlanType>", MQ(u"SYSTEMUNPATCH"),
         Sending::PerCall, false},
        {"Driver", ListOf<_DriverInfo>(), u"<ConfigDriverType action=\"", Action::Code,
         u"</DriverInfo></ConfigDriverType>", MQ(u"DRIVER"), Sending::PerCall, true},
        {"SPI", ListOf<SPIInfo>(), u"<SPIType action=\"", Action::Code, u"</Items></SPIType>", MQ(u"SPI"),
         Sending::PerCall, false},
        {"AutoRun", ListOf<_AutoStartInfo>(), u"<AutoStartType  action=\"", Action::Code, u"</Items></AutoStartType>",
         MQ(u"AUTORUN"), Sending::PerCall, false},
        {"Process", ListOf<_ProcessInfo>(), u"<RunTimeProcessType action=\"", Action::Code,
         u"</ProcessInfo></RunTimeProcessType>", MQ(u"PROCESS"), Sending::PerCall, true},
        {"Arp", ListOf<_ArpInfo>(), u"<ArpType action=\"", Action::Code, u"</Items></ArpType>", MQ(u"ARP"),
         Sending::PerCall, false},
        {"SafeConfig", ListOf<_SafeConfigInfo>(), u"<SafeConfigType action=\"", Action::Code, u"</SafeConfigType>",
         MQ(u"SAFECONFIG"), Sending::FirstRecord, true},
        {"SafePolicy", ListOf<_SafeStrategyInfo>(), u"<SafePolicyType action=\"", Action::Code, u"</SafePolicyType>",
         MQ(u"SAFEPOLICY"), Sending::FirstRecord, true},
        {"Usb", ListOf<_UsbInfo>(), u"<USBDeviceType  action=\"", Action::Code, u"</USBDevice></USBDeviceType>",
         MQ(u"USB"), Sending::PerCall, false},
        {"IEPlugin", ListOf<_IEPluginInfo>(), u"<IEPluginType  action=\"", Action::Code, u"</Items></IEPluginType>",
         MQ(u"IEPLUGIN"), Sending::PerCall, false},
        {"ResUsage", ListOf<_SysResource>(), u"<SysResourceType action=\"", Action::Code,
         u"</SysResourceInfo></SysResourceType>", MQ(u"SYSRESOURCE"), Sending::FirstRecord, false},
        {"UnPatch", ListOf<_PatchInstLeak>(), u"<LeakInfoType action=\"", Action::Code, u"</LeakInfo></LeakInfoType>",
         MQ(u"SYSTEMUNPATCH"), Sending::PerRecord, false},
        {"HDInfo", ListOf<_HostHardware>(), u"<HardwareInfoType action=\"", Action::Code,
         u"</HardwareInfo></HardwareInfoType>", MQ(u"KEYINFO"), Sending::FirstRecord, false},
        {"Login", ListOf<_LoginInfo>(), u"<LoginType action=\"", Action::Code, u"</Items></LoginType>", MQ(u"WINLOGON"),
         Sending::PerCall, false},
        {"History", [](CHostResReport& r, uint32_t, size_t) { r.ReportHistoryInfo(u"hd", u"os", u"t"); },
         u"<HistoryInfoType action=\"", Action::FixedAdd, u"</HistoryInfo></HistoryInfoType>", MQ(u"HARDWARE"),
         Sending::Always, true},
        {"UserAssets", [](CHostResReport& r, uint32_t, size_t) { r.ReportUserAssets(u"T-1", u"mac", u"id"); },
         u"<UserAssetsType action=\"", Action::FixedAdd, u"</UserInfo></UserAssetsType>", MQ(u"KEYINFO"),
         Sending::Always, true},
    };
    return kinds;
}

std::u16string ActionName(uint32_t action) {
    switch (action) {
        case 0:
            return u"Add";
        case 1:
            return u"Delete";
        case 2:
            return u"Update";
        default:
            return u"";
    }
}

std::u16string ExpectedStart(const Kind& kind, uint32_t action) {
    std::u16string start = HEAD;
    start += kind.opening;
    switch (kind.action) {
        case Action::Code:
            start += ActionName(action) + u"\">";
            break;
        case Action::FixedUpdate:
            start += u"Update\">";
            break;
        case Action::FixedAdd:
            start += u"Add\">";
            break;
        case Action::InOpening:
            break;
    }
    return start + u"<Reporter>T-1</Reporter>";
}

size_t ExpectedMessages(Sending sending, size_t records) { return sending == Sending::PerRecord ? records : 1; }

// What the change subscribers saw, and how many messages had been pushed when they saw it.
struct Seen {
    // A copy of the text, so the entry does not depend on the caller's buffer once the subscriber
    // has returned.
    std::u16string text;
    size_t pushedBefore;
};
// Globals, because a subscriber is a plain function without a context argument and has nowhere
// else to leave its findings. Reset clears them.
std::vector<Seen> g_seen;
int g_throwingCalls = 0;

// Notes the size of the queue at the moment of the call, from which the test can tell that the
// subscribers run before the push.
int32_t RecordingSubscriber(const char16_t* text, int32_t zero) {
    EXPECT_EQ(zero, 0);
    g_seen.push_back({text, fakes::mq::Messages().size()});
    return 0;
}

int32_t ThrowingSubscriber(const char16_t*, int32_t) {
    // Counted before the throw, as nothing after it would run.
    ++g_throwingCalls;
    throw std::runtime_error("subscriber failure");
}

// Changes the identifier in the middle of a notification, to show whether the next report looks it
// up again or reuses the old value.
int32_t SwitchingTerminalSubscriber(const char16_t*, int32_t) {
    fakes::util::SetTerminalId(u"T-2");
    return 0;
}

class ReportEnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    // Empties the global list so that the functions of this file are not called by tests of other
    // fixtures that run later in the process.
    void TearDown() override { g_HostResChangedFuncs.ResetForTest(); }

    // Also called inside tests, between the rounds of a loop, so that counts and queue start from
    // zero for each kind. It leaves env_ and report_ alone: one sink serves all rounds of a test.
    // SetTerminalId has to follow ResetAll, which would otherwise undo it.
    static void Reset() {
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        g_HostResChangedFuncs.ResetForTest();
        g_HostResChangedFuncs.Append(&RecordingSubscriber);
        g_seen.clear();
        g_throwingCalls = 0;
    }

    // Must stay above report_: members are constructed in the order of their declaration, and the
    // sink is built from env_.env.
    fakes::TestEnv env_{"GBK"};
    CHostResReport report_{env_.env};
};

TEST_F(ReportEnvelopeTest, EveryKindHasItsEnvelopeSendingRuleAndSubscribers) {
    for (const Kind& kind : Kinds()) {
        // The three known codes and one unknown, 7, which must give an empty action word for the
        // kinds that use the code.
        for (uint32_t action : {0u, 1u, 2u, 7u}) {
            SCOPED_TRACE(std::string(kind.name) + " action " + std::to_string(action));
            Reset();
            // More than one record, so that a kind sending per record (3 messages) differs from
            // the others (1).
            const size_t records = 3;
            kind.send(report_, action, records);

            const auto messages = fakes::mq::Messages();
            ASSERT_EQ(messages.size(), ExpectedMessages(kind.sending, records));
            const std::u16string start = ExpectedStart(kind, action);
            const std::u16string end = std::u16string(kind.closing) + TAIL;
            for (const auto& m : messages) {
                EXPECT_EQ(m.type, kind.type);
                // On a text that is too short, substr from 0 returns what there is, so the
                // comparison fails without throwing.
                EXPECT_EQ(m.text.substr(0, start.size()), start);
                // Fatal, because the subtraction in the next check would wrap around for a text
                // shorter than the ending and substr would throw.
                ASSERT_GE(m.text.size(), end.size());
                EXPECT_EQ(m.text.substr(m.text.size() - end.size()), end);
                EXPECT_EQ(m.byteLength, 2 * m.text.size());
                // Neither a terminator nor the zero bytes of an empty field may end up inside the
                // text.
                EXPECT_EQ(m.text.find(u'\0'), std::u16string::npos);
            }
            if (kind.subscribers) {
                ASSERT_EQ(g_seen.size(), messages.size());
                for (size_t i = 0; i < messages.size(); ++i) {
                    EXPECT_EQ(g_seen[i].text, messages[i].text);
                    // When the subscriber sees text i, exactly i messages are out. For three
                    // services that is 0, 1 and 2, so each report is announced and pushed before
                    // the next one is announced.
                    EXPECT_EQ(g_seen[i].pushedBefore, i) << "handed to the subscribers before it is pushed";
                }
            } else {
                // The recording subscriber is registered for these kinds too, so an empty log
                // means that the sink did not call it.
                EXPECT_TRUE(g_seen.empty());
            }
        }
    }
}

TEST_F(ReportEnvelopeTest, AnEmptyListSendsNothing) {
    for (const Kind& kind : Kinds()) {
        // These calls ignore the count and send in any case.
        if (kind.sending == Sending::Always) continue;
        SCOPED_TRACE(kind.name);
        Reset();
        kind.send(report_, 0, 0);
        EXPECT_TRUE(fakes::mq::Messages().empty());
        EXPECT_TRUE(g_seen.empty());
    }
}

// The sink accepts event log records through the same method name as the others, but neither
// pushes anything nor calls the subscribers for them.
TEST_F(ReportEnvelopeTest, EventLogEntriesGiveNoAssetReport) {
    report_.OnHostResChanged(0, std::vector<EventLogRecord>(2));
    report_.OnHostResChanged(1, std::vector<EventLogRecord>(2));
    EXPECT_TRUE(fakes::mq::Messages().empty());
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(ReportEnvelopeTest, PerCallHoldsEveryRecordInListOrder) {
    std::vector<_HostSoftware> list(2);
    hostres::SetFieldText(list[0].SoftwareName, "first");
    hostres::SetFieldText(list[1].SoftwareName, "second");
    report_.OnHostResChanged(1, list);
    const auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::u16string& text = messages[0].text;
    // Reaches one tag further than ExpectedStart, into the container, and uses action 1 to get the
    // word Delete.
    const std::u16string start = HEAD u"<SoftewareInfoType action=\"Delete\"><Reporter>T-1</Reporter><SoftwareInfo>";
    EXPECT_EQ(text.substr(0, start.size()), start);
    const size_t first = text.find(u"<Name>first</Name>");
    const size_t second = text.find(u"<Name>second</Name>");
    ASSERT_NE(first, std::u16string::npos);
    ASSERT_NE(second, std::u16string::npos);
    EXPECT_LT(first, second);
}

TEST_F(ReportEnvelopeTest, PerRecordKindsSendOneRecordPerMessage) {
    std::vector<_ServiceInfo> services(3);
    hostres::SetFieldText(services[0].Name, "s0");
    hostres::SetFieldText(services[1].Name, "s1");
    hostres::SetFieldText(services[2].Name, "s2");
    report_.OnHostResChanged(0, services);
    const auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Builds the name from the index, so i = 2 looks for s2 in the third message; this checks
        // the order of the messages as well as their content.
        const std::u16string own = u"<ServiceName>s" + std::u16string(1, char16_t(u'0' + i)) + u"</ServiceName>";
        EXPECT_NE(messages[i].text.find(own), std::u16string::npos) << i;
        size_t items = 0;
        // Counts the items by searching on from one position past the last hit. The closing
        // bracket in the pattern keeps <ServiceName> from being counted.
        for (size_t at = messages[i].text.find(u"<Service>"); at != std::u16string::npos;
             at = messages[i].text.find(u"<Service>", at + 1))
            ++items;
        EXPECT_EQ(items, 1u) << i;
    }
}

TEST_F(ReportEnvelopeTest, ReporterIsFetchedForEveryReport) {
    // The first service report's subscriber changes the terminal identifier; the second report carries the new one.
    g_HostResChangedFuncs.Append(&SwitchingTerminalSubscriber);
    // Service sends one message per record and calls the subscribers for each. The first text is
    // already built with T-1 when the identifier changes, so only the second can carry T-2.
    report_.OnHostResChanged(0, std::vector<_ServiceInfo>(2));
    auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].text.find(u"<Reporter>T-1</Reporter>"), std::u16string::npos);
    EXPECT_NE(messages[1].text.find(u"<Reporter>T-2</Reporter>"), std::u16string::npos);

    Reset();
    fakes::util::SetTerminalId(u"T-3");
    // A list report and a direct report, to show that both ways into the sink look up the current
    // identifier.
    report_.OnHostResChanged(0, std::vector<_ArpInfo>(1));
    report_.ReportHistoryInfo(u"", u"", u"");
    messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) EXPECT_NE(m.text.find(u"<Reporter>T-3</Reporter>"), std::u16string::npos);
}

// The terminal identifier is T-1 here, and it must not replace the reporter given by the caller.
TEST_F(ReportEnvelopeTest, UserAssetsReporterIsItsFirstArgument) {
    report_.ReportUserAssets(u"someone-else", u"m", u"u");
    const auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::u16string start = HEAD u"<UserAssetsType action=\"Add\"><Reporter>someone-else</Reporter><UserInfo>";
    EXPECT_EQ(messages[0].text.substr(0, start.size()), start);
}

// Without an identifier the report is still sent, and the element stays in place with no content.
// The whole text is compared, so the empty fields of the blank record are checked too.
TEST_F(ReportEnvelopeTest, MissingTerminalIdentifierGivesAnEmptyReporter) {
    fakes::util::SetTerminalId(nullptr);
    report_.OnHostResChanged(0, std::vector<_ArpInfo>(1));
    const auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, HEAD u"<ArpType action=\"Add\"><Reporter></Reporter><Items><Item><IP></IP><MAC></MAC>"
                                     u"<State></State></Item></Items></ArpType>" TAIL);
}

TEST_F(ReportEnvelopeTest, AThrowingSubscriberStopsNeitherTheOthersNorThePush) {
    // The order of the entries matters: the recorder comes last, so it is reached only if the sink
    // gets past both the exception and the null entry.
    g_HostResChangedFuncs.ResetForTest();
    g_HostResChangedFuncs.Append(&ThrowingSubscriber);
    g_HostResChangedFuncs.Append(nullptr);
    g_HostResChangedFuncs.Append(&RecordingSubscriber);
    // A running total, because nothing is reset between the kinds. With two records each, Account,
    // BaseInfo and Netshare bring it to 1, 2 and 3, and Service, with one message per record, to
    // 5.
    size_t expected = 0;
    for (const Kind& kind : Kinds()) {
        if (!kind.subscribers) continue;
        SCOPED_TRACE(kind.name);
        kind.send(report_, 0, 2);
        expected += ExpectedMessages(kind.sending, 2);
        EXPECT_EQ(fakes::mq::Messages().size(), expected);
        EXPECT_EQ(g_seen.size(), expected);
        // One call per message: a subscriber that has thrown stays registered and is called again
        // for the next report.
        EXPECT_EQ(g_throwingCalls, static_cast<int>(expected));
    }
}

}  // namespace
