// The body of every report kind, checked as whole pushed texts: each golden
// case (tests/report/GoldenReports.h) sends its small record through the real
// sink and compares every message with the text written out by hand. Record
// texts are in GBK (the ANSI code page of the machines this runs on) and carry an
// ampersand, a quote and Chinese text, so escaping and conversion are checked in
// every kind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodePage.h"
#include "report/CHostResReport.h"
#include "report/ReportText.h"
#include "report/ReportWriter.h"
#include "report/WholeTexts.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"
#include "tests/report/GoldenReports.h"

namespace {

// Local short names for the envelope and identifier macros of GoldenReports.h. They have to stay
// macros: the expected texts below put them next to u"..." literals, and the compiler joins
// adjacent literals into one, which a named constant would not allow.
#define HEAD GOLDEN_HEAD
#define TAIL GOLDEN_TAIL
#define MQ(suffix) GOLDEN_MQ(suffix)

using golden::Set;

// The reporter of every report in process: the fakes' terminal identifier.
constexpr char16_t kFakeTerminalId[] = u"fake-terminal-id";

// One golden case with its record type erased: the typed call hides inside send, so that cases
// over different record structs fit into one vector and run through one loop.
struct Golden {
    const char* kind;
    // Owns what it sends. The cases capture their records by value, so a Golden stays valid after
    // the function that built it has returned.
    std::function<void(CHostResReport&)> send;
    const char16_t* type;
    // Complete texts, with the reporter and action word already filled in, so the test compares
    // with plain equality.
    std::vector<std::u16string> texts;  // one per message, in order
};

// Builds the case of a kind that is reported as a list with an action code. The lambda copies c
// because callers pass a temporary that dies at the end of the full expression; capturing by
// reference would leave send with a dangling record list. Fill runs at once, with the fakes'
// default terminal identifier as reporter, so the case matches only while that default is in
// force.
template <class Record>
Golden ListGolden(const char* kind, const golden::ListCase<Record>& c) {
    return {kind, [c](CHostResReport& r) { r.OnHostResChanged(c.action, c.records); }, c.expected.type,
            golden::Fill(c.expected, kFakeTerminalId, golden::ActionWord(c.action))};
}

std::vector<Golden> GoldenCases() {
    const golden::BaseInfoCase base = golden::BaseInformation();
    const golden::HistoryCase history = golden::History();
    const golden::UserAssetsCase assets = golden::UserAssets();
    return {
        ListGolden("Software", golden::Software()),
        ListGolden("HardwareDevices", golden::HardwareDevices()),
        ListGolden("HardwareDevicesFull", golden::HardwareDevicesFull()),
        ListGolden("InstalledPatches", golden::InstalledPatches()),
        ListGolden("Accounts", golden::Accounts()),
        {"BaseInformation", [base](CHostResReport& r) { r.OnHostResChanged(base.mask, &base.record); },
         base.expected.type, golden::Fill(base.expected, kFakeTerminalId, u"")},
        ListGolden("Groups", golden::Groups()),
        ListGolden("NetworkShares", golden::NetworkShares()),
        ListGolden("Services", golden::Services()),
        ListGolden("ScheduledJobs", golden::ScheduledJobs()),
        ListGolden("Drivers", golden::Drivers()),
        ListGolden("NetworkServiceProviders", golden::NetworkServiceProviders()),
        ListGolden("AutorunItems", golden::AutorunItems()),
        ListGolden("Processes", golden::Processes()),
        ListGolden("ArpTable", golden::ArpTable()),
        ListGolden("SecurityConfiguration", golden::SecurityConfiguration()),
        ListGolden("SecurityPolicyOfTwoRecords", golden::SecurityPolicyOfTwoRecords()),
        ListGolden("UsbMedia", golden::UsbMedia()),
        ListGolden("BrowserPlugins", golden::BrowserPlugins()),
        ListGolden("ResourceUsage", golden::ResourceUsage()),
        ListGolden("MissingPatches", golden::MissingPatches()),
        ListGolden("HardwareSummary", golden::HardwareSummary()),
        ListGolden("LogonItems", golden::LogonItems()),
        ListGolden("NetInterfaces", golden::NetInterfaces()),
        ListGolden("FileSystems", golden::FileSystems()),
        ListGolden("ListenPorts", golden::ListenPorts()),
        ListGolden("Virtualization", golden::Virtualization()),
        ListGolden("ProcessorsAdded", golden::Processors(0)),
        ListGolden("ProcessorsDeleted", golden::Processors(1)),
        ListGolden("ProcessorsUpdated", golden::Processors(2)),
        {"History",
         [history](CHostResReport& r) {
             fakes::host::SetAppInfo(u"Machine/Owner", history.owner);
             r.ReportHistoryInfo(history.hdSerial, history.osVersion, history.osInstallTime);
         },
         history.expected.type, golden::Fill(history.expected, kFakeTerminalId, u"")},
        {"UserAssets",
         [assets](CHostResReport& r) { r.ReportUserAssets(assets.reporter, assets.mac, assets.identity); },
         assets.expected.type, golden::Fill(assets.expected, kFakeTerminalId, u"")},
    };
}

// Each test starts from reset fakes, the reporter T-1 and no change subscribers. Send is the usual
// path: it builds a sink, makes one call and hands back what Pushed read from the fake queue. The
// queue belongs to the fakes and not to the sink, so messages add up over several sends until
// ResetAll; a test that sends twice has to reset in between, or its check for one message fails.
class ReportBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before SetTerminalId, since it puts the fakes' default identifier back and
        // would undo T-1.
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        // The subscriber list is a global that outlives a test, so entries left by another fixture
        // in the same process would still be called here.
        g_HostResChangedFuncs.ResetForTest();
    }

    // The pushed messages, checked for type and length along the way.
    static std::vector<std::u16string> Pushed(const char16_t* type) {
        // The checks below are EXPECT and not ASSERT because a fatal assertion needs a function
        // returning void. After a mismatch the texts are still collected and returned.
        std::vector<std::u16string> texts;
        for (const fakes::mq::Message& m : fakes::mq::Messages()) {
            EXPECT_EQ(m.type, type);
            // The length is in bytes of UTF-16 without a terminator: a text of 10 code units must
            // be pushed with length 20.
            EXPECT_EQ(m.byteLength, m.text.size() * 2);
            texts.push_back(m.text);
        }
        return texts;
    }

    // Sends into a fresh sink over the given code page; returns the messages pushed.
    static std::vector<std::u16string> Send(const std::function<void(CHostResReport&)>& send, const char16_t* type,
                                            const std::string& codePage = "GBK") {
        // Both objects live only for this call. A test that wants the debug output afterwards has
        // to hold its own TestEnv, as the patch trace tests do.
        fakes::TestEnv env(codePage);
        CHostResReport report(env.env);
        send(report);
        return Pushed(type);
    }

    // The text of the first <element>...</element> of a report.
    static std::u16string Element(const std::u16string& text, const std::u16string& element) {
        // Matches the tag without attributes only. An absent element gives "(missing)", which
        // keeps it apart from one that is present but empty. For <IP>11</IP> the opening tag is
        // found at 0 and is 4 long, the closing tag is found at 6, so 6 - 0 - 4 = 2 characters are
        // returned.
        const std::u16string open = u"<" + element + u">";
        const std::u16string close = u"</" + element + u">";
        const size_t begin = text.find(open);
        if (begin == std::u16string::npos) return u"(missing)";
        const size_t end = text.find(close, begin);
        return text.substr(begin + open.size(), end - begin - open.size());
    }
};

// Where the monitor lends the whole texts of a record that its fixed fields cut,
// Name and Version carry them (escaped and converted as any text); a record
// without lent texts is written as ever.
TEST_F(ReportBodiesTest, SoftwareNameAndVersionCarryTheLentWholeTexts) {
    golden::ListCase<_HostSoftware> c = golden::Software();
    _HostSoftware other = c.records.at(0);
    Set(other.SoftwareName, "Plain");
    Set(other.version, "02.19.git.2021.06.19.996aaad9c7");  // cut too, but nothing lent for it
    c.records.push_back(other);
    Set(c.records[0].version, "02.19.git.2021.06.19.996aaad9c7");
    const hostres::WholeTextsByName whole{
        {"A&B \"Pro\" " GBK_ZHONGWEN,
         {"A&B \"Pro\" " GBK_ZHONGWEN " <Suite>", "02.19.git.2021.06.19.996aaad9c7-2+b1"}}};
    const hostres::LendWholeTexts lent(whole);
    const std::vector<std::u16string> texts =
        Send([&](CHostResReport& r) { r.OnHostResChanged(0, c.records); }, MQ(u"SOFTWARE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              HEAD u"<SoftewareInfoType action=\"Add\"><Reporter>T-1</Reporter><SoftwareInfo><Software>"
                   u"<Size>12 MB</Size><Name>A&amp;B &quot;Pro&quot; 中文 &lt;Suite&gt;</Name>"
                   u"<InstallDate>20240102</InstallDate><InstallPath>C:\\Program Files\\AB</InstallPath><State>1</State>"
                   u"<CompanyName>AB &apos;Co&apos;</CompanyName><Version>02.19.git.2021.06.19.996aaad9c7-2+b1</Version>"
                   u"<UseDate>2024-01-03</UseDate><Frequency>有时</Frequency></Software><Software><Size>12 MB</Size>"
                   u"<Name>Plain</Name><InstallDate>20240102</InstallDate><InstallPath>C:\\Program Files\\AB</InstallPath>"
                   u"<State>1</State><CompanyName>AB &apos;Co&apos;</CompanyName>"
                   u"<Version>02.19.git.2021.06.19.996aaad9c7</Version><UseDate>2024-01-03</UseDate>"
                   u"<Frequency>有时</Frequency></Software></SoftwareInfo></SoftewareInfoType>" TAIL);
}

TEST_F(ReportBodiesTest, EveryKindWritesItsGoldenText) {
    for (const Golden& c : GoldenCases()) {
        SCOPED_TRACE(c.kind);
        fakes::ResetAll();  // the terminal identifier is the fakes' default again
        const std::vector<std::u16string> texts = Send(c.send, c.type);
        // Fatal, because the loop below indexes both lists with the same i. A wrong count also
        // ends the test for the kinds that follow.
        ASSERT_EQ(texts.size(), c.texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i], c.texts[i]) << "message " << i;
            // Measured against the expected text, not the pushed one, so a wrong text cannot vouch
            // for its own length. The queue still holds this kind's messages, as the next reset
            // comes only with the next case.
            EXPECT_EQ(fakes::mq::Messages()[i].byteLength, c.texts[i].size() * 2);
        }
    }
}

// The service words are the same whatever the ANSI code page.
TEST_F(ReportBodiesTest, ServiceWordsForEveryCode) {
    // Three input codes and the three words they must turn into; the numbers themselves are not
    // expected in these elements.
    struct Case {
        uint32_t type, startType, status;
        const char16_t* loginType;
        const char16_t* startWord;
        const char16_t* statusWord;
    };
    // Types 1, 2, 16 and 32 have words of their own. The type is matched as a whole number: 272
    // contains the bit 16, yet gets the same fallback text as 0 and 0xFFFFFFFF. Start types 2, 3
    // and 4 have words, while 0, 1, 5 and the largest value give the word for unknown. Status 4
    // gives "1" and the other values tried give "0".
    const Case cases[] = {
        {1, 0, 4, u"Driver service", u"未知类型", u"1"},
        {2, 1, 1, u"File system driver service", u"未知类型", u"0"},
        {16, 2, 0, u"Service that runs in its own process", u"自动", u"0"},
        {32, 3, 7, u"Service that shares a process with other services", u"手动", u"0"},
        {272, 4, 4, u"The service can interact with the desktop", u"已禁用", u"1"},
        {0, 5, 4, u"The service can interact with the desktop", u"未知类型", u"1"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, u"The service can interact with the desktop", u"未知类型", u"0"},
    };
    for (const char* codePage : {"GBK", "UTF-8"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codePage) + " type " + std::to_string(c.type) + " start " +
                         std::to_string(c.startType) + " status " + std::to_string(c.status));
            // Empties the queue so that each case sees one message. The identifier goes back to
            // the default too, which does no harm because the reporter is not checked here.
            fakes::ResetAll();
            _ServiceInfo s{};
            s.Type = c.type;
            s.StartType = c.startType;
            s.Status = c.status;
            const auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_ServiceInfo>{s}); },
                                    MQ(u"SERVICE"), codePage);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(Element(texts[0], u"LoginType"), c.loginType);
            EXPECT_EQ(Element(texts[0], u"StartType"), c.startWord);
            EXPECT_EQ(Element(texts[0], u"ServiceStatus"), c.statusWord);
        }
    }
}

TEST_F(ReportBodiesTest, OnlyNamelessDevicesGiveAnEmptyContainer) {
    _DeviceInfo nameless{};
    Set(nameless.HardwareType, "DiskDrive");
    const auto texts = Send(
        [&](CHostResReport& r) {
            r.OnHostResChanged(0, std::vector<_DeviceInfo>{nameless, nameless});
        },
        MQ(u"HARDWARE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<DeviceInfoType action=\"Add\"><Reporter>T-1</Reporter><HardwareInfo></HardwareInfo>"
                             u"</DeviceInfoType>" TAIL);
}

// A composite longer than its 260-byte buffer keeps its first 259 bytes.
TEST_F(ReportBodiesTest, CompositesAreCutToTheirBuffer) {
    // 255 bytes of title plus "(KB" make 258, so exactly one digit of the number still fits into
    // the 259 that are kept. The other digits and the closing bracket are lost.
    const std::string longTitle(255, 'a');
    const std::u16string wideTitle(255, u'a');

    _HostSystemPatch patch{};
    Set(patch.Name, longTitle);
    Set(patch.PatchName, "5001234");
    auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_HostSystemPatch>{patch}); },
                      MQ(u"SYSTEMPATCH"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"PatchName"), wideTitle + u"(KB5");
    // The number has an element of its own that is put together apart from the composite, so it
    // stays whole although the composite was cut.
    EXPECT_EQ(Element(texts[0], u"PatchKBID"), u"KB5001234");

    fakes::ResetAll();
    // The missing-patch record builds the same kind of composite from other fields: the title is
    // in PatchName and the number in PatchKBID. With the same 255 bytes of title, again one digit
    // survives.
    _PatchInstLeak leak{};
    Set(leak.PatchName, longTitle);
    Set(leak.PatchKBID, "4012345");
    texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_PatchInstLeak>{leak}); },
                 MQ(u"SYSTEMUNPATCH"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"LeakName"), wideTitle + u"(KB4");

    // The cut is made before escaping: an ampersand at the end still becomes one whole entity.
    fakes::ResetAll();
    _UsbInfo usb{};
    Set(usb.PID_VID, "1234_5678");  // 9 bytes, "(" then 249 bytes of SN fit
    // 9 + 1 + 248 + 1 = 259, so the ampersand is the last byte kept, and the six t and the closing
    // bracket fall away. Written out, it takes five characters and makes the element 263 long,
    // which a cut made after escaping could not give.
    Set(usb.SN, std::string(248, 's') + "&" + std::string(6, 't'));
    texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_UsbInfo>{usb}); }, MQ(u"USB"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"PIDVID"), u"1234_5678(" + std::u16string(248, u's') + u"&amp;");
}

// Fields that fill their width without a terminator are read up to their end, no further.
TEST_F(ReportBodiesTest, UnterminatedFieldsStopAtTheirWidth) {
    _ArpInfo arp;
    std::memset(arp.IP, '1', sizeof arp.IP);
    std::memset(arp.MAC, 'm', sizeof arp.MAC);
    std::memset(arp.State, 's', sizeof arp.State);
    const auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_ArpInfo>{arp}); }, MQ(u"ARP"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"IP"), std::u16string(32, u'1'));
    EXPECT_EQ(Element(texts[0], u"MAC"), std::u16string(32, u'm'));
    EXPECT_EQ(Element(texts[0], u"State"), std::u16string(32, u's'));

    fakes::ResetAll();
    _HostSystemPatch patch{};
    std::memset(patch.PatchName, '7', sizeof patch.PatchName);
    std::memset(patch.InstalledOn, '8', sizeof patch.InstalledOn);  // no "/": copied, cut to 19
    const auto patchTexts = Send(
        [&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_HostSystemPatch>{patch}); }, MQ(u"SYSTEMPATCH"));
    ASSERT_EQ(patchTexts.size(), 1u);
    EXPECT_EQ(Element(patchTexts[0], u"PatchKBID"), u"KB" + std::u16string(16, u'7'));
    EXPECT_EQ(Element(patchTexts[0], u"InstallTime"), std::u16string(19, u'8'));
}

TEST_F(ReportBodiesTest, RecordTextsFollowTheAnsiCodePage) {
    _NetshareInfo share{};
    // Two characters of three bytes each. Read as GBK, the same six bytes would pair up into three
    // other characters, so the expected name appears only if the conversion uses the code page
    // handed to Send.
    Set(share.Name, "共享&");  // UTF-8 bytes
    Set(share.Path, "C:\\");
    const auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_NetshareInfo>{share}); },
                            MQ(u"NETSHARE"), "UTF-8");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<NetshareInfoType action=\"Add\"><Reporter>T-1</Reporter><NetshareInfo><Netshare>"
                             u"<ShareName>共享&amp;</ShareName><SharePath>C:\\</SharePath><ShareMode></ShareMode>"
                             u"</Netshare></NetshareInfo></NetshareInfoType>" TAIL);
}

// An ASCII record text, escaped and widened in one go where the code page keeps
// ASCII as it is, comes out as the escape, the conversion and the XML check one
// after the other make of it; in other code pages it goes that longer way.
TEST_F(ReportBodiesTest, AsciiTextsComeOutAsEscapedThenConverted) {
    std::string every;
    for (int byte = 0; byte < 0x80; ++byte) every.push_back(static_cast<char>(byte));
    const std::string texts[] = {every, "plain libc6 2.36-9+deb12u4", "a&b<c>d\"e'f\tg\rh\ni\x01j\x7F", "~{x}+AGE-",
                                 ""};
    for (const char* name : {"UTF-8", "GBK", "ISO-8859-1", "IBM037", "UTF-7"}) {
        SCOPED_TRACE(name);
        auto codePage = hostres::MakeIconvCodePage(name);
        ASSERT_NE(codePage, nullptr);
        fakes::TestEnv env;
        hostres::Env writerEnv{env.clock,       env.debug, env.paths,     *codePage,
                               env.statusBlock, env.ini,   env.installer, env.probe};
        for (const std::string& text : texts) {
            hostres::ReportWriter w(writerEnv);
            w.Text(text);
            std::u16string expected;
            hostres::AppendXmlChars(expected, codePage->AnsiToWideMarked(hostres::XmlEscape(text)));
            EXPECT_EQ(w.text(), expected) << text;
        }
    }
}

// Machine texts may hold anything: what XML 1.0 cannot carry never reaches a report.
TEST_F(ReportBodiesTest, HostileRecordTextsGiveWellFormedReports) {
    const struct {
        const char* codePage;
        std::string bytes;
        std::u16string written;
    } cases[] = {
        {"UTF-8",
         "a\xEF\xBF\xBE"
         "b\xEF\xBF\xBF",
         u"a\uFFFDb\uFFFD"},  // U+FFFE, U+FFFF
        {"UTF-8",
         "s\xED\xA0\x80"
         "e",
         u"s\uFFFD\uFFFD\uFFFDe"},                                            // an encoded surrogate
        {"UTF-8", "\xFF\xFEz\xC3", u"\uFFFD\uFFFDz"},                         // 8-bit bytes; a cut character
        {"UTF-8", "a\x01\x0B\x1F\tb\r\n", u"a\tb\r\n"},                       // controls
        {"UTF-8", "<x a='1'>&]]>", u"&lt;x a=&apos;1&apos;&gt;&amp;]]&gt;"},  // markup
        {"UTF-8", "\xF0\x9F\x98\x80", u"\U0001F600"},                         // a pair stays a pair
        {"UTF-8", "libc6 2.36-9+deb12u4 ~{}", u"libc6 2.36-9+deb12u4 ~{}"},   // plain ASCII as it is
        {"GBK", "x>" GBK_ZHONGWEN "\x01y", u"x&gt;中文y"},                    // runs between what changes
        {"GBK", "\xFF" GBK_ZHONGWEN "\x81", u"\uFFFD中文"},                   // 8-bit bytes under GBK
        {"GBK", "\x81<\x81&", u"\uFFFD&lt;\uFFFD&amp;"},                      // a lead byte before a special
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codePage) + " " + c.bytes);
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        _NetshareInfo share{};
        Set(share.Name, c.bytes.c_str());
        const auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_NetshareInfo>{share}); },
                                MQ(u"NETSHARE"), c.codePage);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(Element(texts[0], u"ShareName"), c.written);
    }
}

TEST_F(ReportBodiesTest, ReporterAndOwnerAreEscapedAndChecked) {
    fakes::util::SetTerminalId(u"T<1>&\xFFFE");
    const golden::HistoryCase history = golden::History();
    fakes::host::SetAppInfo(u"Machine/Owner", std::u16string(u"R&D ") + u'\xDC00' + u"\x07x");
    const auto texts = Send(
        [&](CHostResReport& r) { r.ReportHistoryInfo(history.hdSerial, history.osVersion, history.osInstallTime); },
        history.expected.type);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"Reporter"), u"T&lt;1&gt;&amp;\uFFFD");
    EXPECT_NE(texts[0].find(u"R&amp;D \uFFFDx"), std::u16string::npos);
}

// Holds the sink and its environment itself, because Send would destroy the recorded debug lines
// along with its local TestEnv.
TEST_F(ReportBodiesTest, PatchReportTracesToTheDebugOutput) {
    fakes::TestEnv env("GBK");
    CHostResReport report(env.env);
    _HostSystemPatch a{}, b{};
    Set(a.Name, "Update & " GBK_ZHONGWEN);
    Set(a.PatchName, "5001234");
    Set(b.Name, "Second");
    Set(b.PatchName, "42");
    report.OnHostResChanged(0, std::vector<_HostSystemPatch>{a, b});

    const auto messages = fakes::mq::Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The order is part of the check: a line with the number of patches, one line per patch in
    // list order, then the finished report. The patch lines carry the raw code page bytes with a
    // bare ampersand, while the report line is the escaped text in UTF-8. The number appears with
    // KB inside the composite and without it as szPatchKBID.
    const std::vector<std::string> expected = {
        "\n status: 2 patchs add.\n",
        "[SysPatch]szNameAndKBID = Update & " GBK_ZHONGWEN "(KB5001234);szPatchName = Update & " GBK_ZHONGWEN
        "; szPatchKBID = 5001234;",
        "[SysPatch]szNameAndKBID = Second(KB42);szPatchName = Second; szPatchKBID = 42;",
        hostres::Utf16ToUtf8(messages[0].text),  // the whole report, after it was built
    };
    EXPECT_EQ(env.debug.Lines(), expected);
}

TEST_F(ReportBodiesTest, PatchTraceLinesAreCutTo519Characters) {
    fakes::TestEnv env("GBK");
    CHostResReport report(env.env);
    _HostSystemPatch p{};
    Set(p.Name, std::string(255, 'n'));
    Set(p.PatchName, std::string(15, 'k'));
    report.OnHostResChanged(0, std::vector<_HostSystemPatch>{p});
    const auto lines = env.debug.Lines();
    // The count line, the one patch and the whole report, so the patch line is at index 1.
    ASSERT_EQ(lines.size(), 3u);
    // The composite arrives already cut: 255 + 3 + 1 = 259 bytes, hence one k and no closing
    // bracket. The uncut line would have 587 characters. Its second title starts after 300 of
    // them, so the cut at 519 leaves 219 n and drops the number at the end altogether.
    const std::string full = "[SysPatch]szNameAndKBID = " + std::string(255, 'n') + "(KB" + std::string(1, 'k') +
                             ";szPatchName = " + std::string(255, 'n') + "; szPatchKBID = " + std::string(15, 'k') +
                             ";";
    EXPECT_EQ(lines[1], full.substr(0, 519));
}

TEST_F(ReportBodiesTest, HistoryOwner) {
    struct Case {
        const char* name;
        std::optional<std::u16string> owner;  // nullopt: the lookup fails
        std::u16string written;
    };
    const std::u16string emoji = u"\U0001F600";
    const Case cases[] = {
        {"failing lookup", std::nullopt, u""},
        {"empty", u"", u""},
        {"99 units", std::u16string(99, u'x'), std::u16string(99, u'x')},
        {"cut at 99 units", std::u16string(120, u'x'), std::u16string(99, u'x')},
        {"no half surrogate pair at the cut", std::u16string(98, u'x') + emoji, std::u16string(98, u'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        if (c.owner) fakes::host::SetAppInfo(u"Machine/Owner", *c.owner);
        const auto texts = Send([](CHostResReport& r) { r.ReportHistoryInfo(u"HD", u"OS", u"T"); }, MQ(u"HARDWARE"));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], HEAD u"<HistoryInfoType action=\"Add\"><Reporter>T-1</Reporter><HistoryInfo><UserName>" +
                                c.written +
                                u"</UserName><OSInstallTime>T</OSInstallTime><OSVersion>OS</OSVersion>"
                                u"<HDSerial>HD</HDSerial></HistoryInfo></HistoryInfoType>" TAIL);
        EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
    }
}

// A null argument counts as empty text: the element is still written and the report still sent.
// UserName is empty as well, because no owner was set after the reset in SetUp.
TEST_F(ReportBodiesTest, NullArgumentsOfTheDirectReportsGiveEmptyElements) {
    auto texts = Send([](CHostResReport& r) { r.ReportHistoryInfo(nullptr, nullptr, nullptr); }, MQ(u"HARDWARE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<HistoryInfoType action=\"Add\"><Reporter>T-1</Reporter><HistoryInfo>"
                             u"<UserName></UserName><OSInstallTime></OSInstallTime><OSVersion></OSVersion><HDSerial></HDSerial>"
                             u"</HistoryInfo></HistoryInfoType>" TAIL);
    // This puts the default terminal identifier back, which does not matter for the next call:
    // ReportUserAssets takes its reporter as an argument.
    fakes::ResetAll();
    texts = Send([](CHostResReport& r) { r.ReportUserAssets(u"R", nullptr, nullptr); }, MQ(u"KEYINFO"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<UserAssetsType action=\"Add\"><Reporter>R</Reporter><UserInfo><Mac></Mac>"
                             u"<UserIdentity></UserIdentity></UserInfo></UserAssetsType>" TAIL);
}

TEST_F(ReportBodiesTest, BaseInformationWithoutRecordWritesTheContainerAlone) {
    const auto texts = Send(
        [](CHostResReport& r) { r.OnHostResChanged(0u, static_cast<const _HostBaseInfo*>(nullptr)); }, MQ(u"BASE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<BasicAssetsType action=\"Update\"><Reporter>T-1</Reporter><BasicAssetsInfo>"
                             u"</BasicAssetsInfo></BasicAssetsType>" TAIL);
}

}  // namespace
