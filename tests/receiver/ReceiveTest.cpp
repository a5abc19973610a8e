// The receiver: its parts on their own (what it makes of a message body and a
// topic, its database file), then cvnhost-receive as a process against a real
// mosquitto, fed by a plain publisher speaking the protocol.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "receiver/MessageTypes.h"
#include "receiver/ReportPayload.h"
#include "receiver/ReportStore.h"
#include "receiver/Topic.h"
#include "tests/fakes/MosquittoBroker.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TempDir.h"
#include "tests/receiver/ReceiveSupport.h"

namespace {

using cvnreceive::DecodePayload;
using cvnreceive::ReportStore;
using cvnreceive::StoredReport;

// UTF-8 (ASCII and BMP only in these tests) as UTF-16LE bytes.
std::string Utf16Le(const std::u16string& text) {
    // Each UTF-16 unit is written as it stands, so a character outside the BMP passes through as
    // its two surrogate units: U+1F600 is D83D DE00 and becomes the bytes 3D D8 00 DE. No
    // byte-order mark and no terminator are added; the cases that want them append them.
    std::string out;
    for (char16_t c : text) {
        // Low byte first: '<' (0x003C) becomes 3C 00. ASCII text thus has a zero in every second
        // byte, so the result has to stay a std::string with its length and must not pass through
        // a C string.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// One message body and what DecodePayload must make of it. The payload is a std::string because it
// holds zero bytes; the expected values are plain pointers, so a string they point into has to
// outlive the table.
struct PayloadCase {
    const char* name;
    std::string payload;
    // The expected UTF-8 text. It is compared for the bodies with a problem too: as much as can be
    // decoded is still given back.
    const char* text;
    const char* action;
    const char* problem;  // a part of the expected problem, "" for a well-formed report
};

// A report of terminal T with `inner` inside its type element, as UTF-16LE.
std::string Doc(const std::u16string& inner, const std::u16string& prolog = u"") {
    // The frame is a complete report by itself, so a problem found in a document built here comes
    // from the inner part or the prolog. The prolog goes before the root element, the one place
    // where a DOCTYPE may stand.
    return Utf16Le(prolog + u"<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>T</Reporter>" + inner +
                   u"</ArpType></AssetsReport></CorvaneTelkin>");
}

// Text, action and problem are checked together for each body: a body with a problem has an empty
// action here, even where the text could be decoded in full.
TEST(ReceivePayload, ReportsAndWhatIsNotOne) {
    // The UTF-16 input and its UTF-8 twin below have to stay the same character for character;
    // several cases compare one with the other.
    const std::u16string report =
        u"<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>T1</Reporter>"
        u"<Items><Item IP=\"10.0.0.1\"/></Items></ArpType></AssetsReport></CorvaneTelkin>";
    const std::string reportUtf8 =
        "<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>T1</Reporter>"
        "<Items><Item IP=\"10.0.0.1\"/></Items></ArpType></AssetsReport></CorvaneTelkin>";
    // The declaration is kept in the decoded text word for word, so it still names UTF-16 although
    // the text is now UTF-8.
    const std::string declaredUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + reportUtf8;
    // Worked numbers: "<a/>" is 4 units or 8 bytes, and one more byte makes the 9 of the odd-count
    // message; the text comes from the whole units. The unpaired surrogate D800 follows "<a>"
    // (units 0 to 2), so it is reported at unit 3 and replaced by U+FFFD, the bytes EF BF BD. Its
    // two bytes are given with an explicit length because the first is zero. Four zero bytes at
    // the end are two NUL units, which are dropped without a problem.
    const std::vector<PayloadCase> cases = {
        {"report", Utf16Le(report), reportUtf8.c_str(), "Add", ""},
        {"terminating NUL units", Utf16Le(report) + std::string(4, '\0'), reportUtf8.c_str(), "Add", ""},
        {"byte-order mark", Utf16Le(u"\uFEFF" + report), reportUtf8.c_str(), "Add", ""},
        {"an XML declaration naming UTF-16", Utf16Le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + report),
         declaredUtf8.c_str(), "Add", ""},
        {"blank before the quote (account groups)",
         Utf16Le(u"<CorvaneTelkin><AssetsReport><HostAccountInfoType action= \"Update\"><Reporter>T</Reporter>"
                 u"</HostAccountInfoType></AssetsReport></CorvaneTelkin>"),
         "<CorvaneTelkin><AssetsReport><HostAccountInfoType action= \"Update\"><Reporter>T</Reporter>"
         "</HostAccountInfoType></AssetsReport></CorvaneTelkin>",
         "Update", ""},
        {"no action",
         Utf16Le(u"<CorvaneTelkin><AssetsReport><SafeConfigType><Reporter>T</Reporter></SafeConfigType>"
                 u"</AssetsReport></CorvaneTelkin>"),
         "<CorvaneTelkin><AssetsReport><SafeConfigType><Reporter>T</Reporter></SafeConfigType></AssetsReport>"
         "</CorvaneTelkin>",
         "", ""},
        {"Chinese text and a character outside the BMP",
         Utf16Le(u"<CorvaneTelkin><AssetsReport><T action=\"Delete\"><Reporter>T</Reporter>联网终端\U0001F600</T>"
                 u"</AssetsReport></CorvaneTelkin>"),
         "<CorvaneTelkin><AssetsReport><T action=\"Delete\"><Reporter>T</Reporter>"
         "\xE8\x81\x94\xE7\xBD\x91\xE7\xBB\x88\xE7\xAB\xAF\xF0\x9F\x98\x80</T></AssetsReport></CorvaneTelkin>",
         "Delete", ""},
        {"empty", "", "", "", "empty message"},
        {"odd byte count", Utf16Le(u"<a/>") + "x", "<a/>", "", "odd number of bytes (9)"},
        {"unpaired surrogate", Utf16Le(u"<a>") + std::string("\x00\xD8", 2) + Utf16Le(u"</a>"), "<a>\xEF\xBF\xBD</a>",
         "", "unpaired surrogate at UTF-16 unit 3"},
        {"not XML", Utf16Le(u"<CorvaneTelkin><AssetsReport>"), "<CorvaneTelkin><AssetsReport>", "",
         "not well-formed XML: "},
        {"two roots", Utf16Le(u"<a/><b/>"), "<a/><b/>", "", "not well-formed XML: junk after document element"},
        {"another document", Utf16Le(u"<Policy action=\"Add\"/>"), "<Policy action=\"Add\"/>", "",
         "not an asset report: root element <Policy>"},
        {"no type element", Utf16Le(u"<CorvaneTelkin><AssetsReport/></CorvaneTelkin>"),
         "<CorvaneTelkin><AssetsReport/></CorvaneTelkin>", "", "not an asset report"},
        {"no reporter",
         Utf16Le(u"<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"/></AssetsReport></CorvaneTelkin>"),
         "<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"/></AssetsReport></CorvaneTelkin>", "",
         "not an asset report: no <Reporter> in the type element"},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cvnreceive::DecodedPayload d = DecodePayload(c.payload);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.action, c.action);
        // An empty expectation needs its own comparison: find("") succeeds at position 0 of any
        // string, so the substring check below would accept whatever problem was reported.
        if (*c.problem == '\0') {
            EXPECT_EQ(d.problem, "");
        } else {
            // A part of the message is enough, since the position or the reason from expat may
            // follow it.
            EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
        }
    }
}

// Documents that a lenient reader takes as reports: each is refused, with expat's
// reason or ours.
TEST(ReceivePayload, MalformedDocumentsAreRefused) {
    // Each entity is ten times the one before: a is 10 characters, b 100, c 1,000 and d 10,000.
    // The case that uses it expects the complaint about the DOCTYPE itself, so the refusal does
    // not depend on how far the entities would expand.
    const std::u16string laughs =
        u"<!DOCTYPE CorvaneTelkin [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        u"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>";
    // No decoded text is expected here, just a part of the problem. The NUL case is joined from
    // pieces because a u16string made from a literal alone would end at the zero unit.
    const struct {
        const char* name;
        std::string payload;
        const char* problem;
    } cases[] = {
        {"U+0001 in text", Doc(u"<Name>a\u0001b</Name>"), "not well-formed XML: not well-formed (invalid token)"},
        {"duplicate attribute", Doc(u"<Item IP=\"1\" IP=\"2\"/>"), "not well-formed XML: duplicate attribute"},
        {"undefined entity", Doc(u"<Name>&nbsp;</Name>"), "not well-formed XML: undefined entity"},
        {"U+FFFE", Doc(u"<Name>a\uFFFEb</Name>"), "U+FFFE at UTF-16 unit "},
        {"U+FFFF", Doc(u"<Name>a\uFFFFb</Name>"), "U+FFFF at UTF-16 unit "},
        {"< in an attribute value", Doc(u"<Item IP=\"1<2\"/>"), "not well-formed XML: not well-formed (invalid token)"},
        {"nested entities", Doc(u"<Name>&d;</Name>", laughs),
         "a document type declaration (<!DOCTYPE>) is not allowed at line 1"},
        {"a DOCTYPE alone", Doc(u"", u"<!DOCTYPE CorvaneTelkin>"), "a document type declaration (<!DOCTYPE>)"},
        {"NUL inside", Doc(std::u16string(u"<Name>a") + u'\0' + u"b</Name>"), "not well-formed XML: "},
        {"mismatched tag", Doc(u"<Name>a</Nam>"), "not well-formed XML: mismatched tag at line 1, column "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cvnreceive::DecodedPayload d = DecodePayload(c.payload);
        EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
        // Doc puts the reporter before the inner part, so in most of these documents it has been
        // read by the time the fault is met. It must still come back empty: a refused document
        // names no reporter.
        EXPECT_EQ(d.reporter, "");
    }
    // The reporter of a report that is one.
    EXPECT_EQ(DecodePayload(Doc(u"<Items/>")).reporter, "T");
    // This is the counterpart of the table above: the bare frame has no problem, so the refusals
    // there are caused by what each case put into it.
    EXPECT_EQ(DecodePayload(Doc(u"<Items/>")).problem, "");
}

// The whole identifier has to match. A known suffix behind the common prefix is accepted; a part
// of an identifier, a longer one or one in another letter case is not.
TEST(ReceivePayload, KnownMessageTypes) {
    EXPECT_TRUE(cvnreceive::IsKnownMessageType(mqtttest::kArpType));
    EXPECT_TRUE(cvnreceive::IsKnownMessageType("EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-SYSTEMUNPATCH"));
    // The Linux additions' types, and the base information's own.
    for (const char* suffix : {"NETINTERFACE", "FILESYSTEM", "LISTENPORT", "VIRTUALIZATION", "BASE", "PROCESS"})
        EXPECT_TRUE(cvnreceive::IsKnownMessageType(std::string("EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-") + suffix))
            << suffix;
    // Near misses: the suffix without its prefix, the prefix without a suffix, a suffix with one
    // letter too many, a known type in lowercase, and bytes outside ASCII followed by quote
    // characters.
    for (const char* type :
         {"ARP", "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-", "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARPX",
          "eb77f0bc-afd-4617-b08a-client-hostres-arp", "\xE1\x9A\xA0'\";--"})
        EXPECT_FALSE(cvnreceive::IsKnownMessageType(type)) << type;
}

// Both instances are 32 lowercase hexadecimal digits and differ in their first character, 0 and f.
// The store tests below tell them apart by that character alone, so changed values must keep it
// distinct.
constexpr const char* kInstanceA = "0123456789abcdef0123456789abcdef";
constexpr const char* kInstanceB = "fedcba9876543210fedcba9876543210";

// A topic with its optional user properties, and the key expected from them. The sequence and the
// instance may each come from the topic, from the property or from both.
struct TopicCase {
    std::string topic;
    // An absent value means that the property is not sent at all, which differs from one sent
    // empty: an empty instance property is refused, while a missing one gives the instance "".
    std::optional<const char*> seqProperty;
    std::optional<const char*> instanceProperty;
    const char* terminal;  // nullptr: refused
    const char* type;
    int64_t sequence;
    const char* instance;
};

// Where the topic and a property both carry a value they must agree; neither takes precedence over
// the other. At the limit, 9223372036854775807 (2^63 - 1) is the last sequence accepted and the
// next number is refused rather than wrapped or cut.
TEST(ReceiveTopic, EveryFormOfTheProtocol) {
    const std::string a = kInstanceA;
    const std::vector<TopicCase> cases = {
        {"cvn/T1/ARP", "17", std::nullopt, "T1", "ARP", 17, ""},
        {"cvn/T1/ARP/17", std::nullopt, std::nullopt, "T1", "ARP", 17, ""},
        {"cvn/T1/ARP/17", "17", std::nullopt, "T1", "ARP", 17, ""},
        {"cvn/T1/ARP", "17", kInstanceA, "T1", "ARP", 17, kInstanceA},
        {"cvn/T1/ARP/17/" + a, std::nullopt, std::nullopt, "T1", "ARP", 17, kInstanceA},
        {"cvn/T1/ARP/17/" + a, "17", kInstanceA, "T1", "ARP", 17, kInstanceA},
        {"cvn/T1/ARP/17/" + a, std::nullopt, kInstanceB, nullptr, nullptr, 0, nullptr},          // disagree
        {"cvn/T1/ARP", "17", "0123456789ABCDEF0123456789ABCDEF", nullptr, nullptr, 0, nullptr},  // not lowercase
        {"cvn/T1/ARP", "17", "", nullptr, nullptr, 0, nullptr},
        {"cvn/T1/ARP/17", "18", std::nullopt, nullptr, nullptr, 0, nullptr},       // disagree
        {"cvn/T1/ARP", std::nullopt, std::nullopt, nullptr, nullptr, 0, nullptr},  // neither
        {"cvn/T1/ARP", "017", std::nullopt, nullptr, nullptr, 0, nullptr},         // leading zero
        {"cvn/T1/ARP", "0", std::nullopt, nullptr, nullptr, 0, nullptr},
        {"cvn/T1/ARP", "-1", std::nullopt, nullptr, nullptr, 0, nullptr},
        {"cvn/T1/ARP", "9223372036854775807", std::nullopt, "T1", "ARP", INT64_MAX, ""},
        {"cvn/T1/ARP", "9223372036854775808", std::nullopt, nullptr, nullptr, 0, nullptr},  // past SQLite's integers
        {"cvn/T1/ARP/1/x", std::nullopt, std::nullopt, nullptr, nullptr, 0, nullptr},
        {"cvn/T1/ARP/1/" + a + "/x", std::nullopt, std::nullopt, nullptr, nullptr, 0, nullptr},
        {"cvn//ARP", "1", std::nullopt, nullptr, nullptr, 0, nullptr},
        {"other/T1/ARP", "1", std::nullopt, nullptr, nullptr, 0, nullptr},
    };
    for (const TopicCase& c : cases) {
        SCOPED_TRACE(c.topic);
        // The list has to start as a null pointer: libmosquitto appends to what it points to and
        // creates the list at the first addition.
        mosquitto_property* props = nullptr;
        // An unrelated property stands in front of the others in each case, so the parser has to
        // look at the names and go past the ones it does not know.
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "n", "another property");
        if (c.seqProperty) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", *c.seqProperty);
        if (c.instanceProperty)
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "instance", *c.instanceProperty);
        std::string problem;
        const auto key = cvnreceive::ParseMessageKey(c.topic, props, problem);
        // Freed before the checks, because a failing ASSERT leaves the function and would leak the
        // list. The key is read after this point, so its fields must be copies and not point into
        // the properties.
        mosquitto_property_free_all(&props);
        if (c.terminal == nullptr) {
            EXPECT_FALSE(key);
            EXPECT_NE(problem, "");
            // There is no key to look into after a refusal; the comparisons below would
            // dereference an empty result.
            continue;
        }
        ASSERT_TRUE(key) << problem;
        EXPECT_EQ(key->terminal, c.terminal);
        EXPECT_EQ(key->messageType, c.type);
        EXPECT_EQ(key->sequence, c.sequence);
        EXPECT_EQ(key->instance, c.instance);
    }
    // A property given twice is the publisher's choice of which one counts: refused.
    mosquitto_property* props = nullptr;
    // Either value would be accepted alone with this topic, so it is the repetition that causes
    // the refusal, not a bad number.
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", "1");
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", "2");
    std::string problem;
    EXPECT_FALSE(cvnreceive::ParseMessageKey("cvn/T1/ARP", props, problem));
    mosquitto_property_free_all(&props);
    EXPECT_NE(problem.find("a property given twice"), std::string::npos) << problem;
}

// Mind the order: here the sequence comes second and the instance last, while StoredReport has the
// instance right after the terminal. Type, action and time are fixed, so two calls with the same
// arguments describe the same report and count as a redelivery.
StoredReport Report(const std::string& terminal, int64_t sequence, const std::string& text,
                    const std::string& instance = "") {
    return StoredReport{terminal, instance, sequence, "ARP", "Add", "2024-05-01T08:00:00.000000Z", text, "", 0};
}

// The first store writes, is closed at the end of its block, and a second one opened on the same
// file does the counting. The figures below therefore come from the file and not from anything
// kept in memory.
TEST(ReceiveStore, EachReportOnceAndAnotherTextUnderTheSameKeyKeptApart) {
    fakes::TempDir dir;
    const std::string path = dir.File("received.db");
    {
        std::string error;
        auto store = ReportStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Begin());
        // The second argument is the raw message body. For a good report it is not kept; it is
        // stored when the report has a problem or when the call ends as an anomaly.
        EXPECT_EQ(store->StoreReport(Report("T1", 1, "<a/>"), "p1"), ReportStore::Outcome::kNew);
        EXPECT_EQ(store->StoreReport(Report("T1", 2, "<b/>"), "p2"), ReportStore::Outcome::kNew);
        EXPECT_EQ(store->StoreReport(Report("T2", 1, "<a/>"), "p1"), ReportStore::Outcome::kNew);
        EXPECT_EQ(store->StoreReport(Report("T1", 1, "<a/>"), "p1"), ReportStore::Outcome::kDuplicate);
        EXPECT_EQ(store->StoreReport(Report("T1", 1, "<a/>"), "p1"), ReportStore::Outcome::kDuplicate);
        // The key T1 #2 is taken by "<b/>". A different text neither replaces it nor counts as a
        // duplicate: the first text stays, and the newcomer's bytes "px" go to the anomalies.
        EXPECT_EQ(store->StoreReport(Report("T1", 2, "<other/>"), "px"), ReportStore::Outcome::kAnomaly);
        StoredReport bad = Report("T3", 5, "<a>");
        bad.problem = "not well-formed XML";
        // A body that is no proper report still takes its key and counts as new, since its
        // terminal and sequence are known. Its problem is stored with it.
        EXPECT_EQ(store->StoreReport(bad, "raw bytes"), ReportStore::Outcome::kNew);
        // Without a usable key there is no row in reports to hold the message, so it goes straight
        // to the anomalies. The empty terminal and the absent sequence are stored as NULL.
        EXPECT_EQ(store->StoreAnomaly("2024-05-01T08:00:00.000000Z", "cvn/x", "", std::nullopt, "no seq", "zz"),
                  ReportStore::Outcome::kAnomaly);
        ASSERT_TRUE(store->Commit()) << store->error();
        // A transaction rolled back leaves nothing.
        ASSERT_TRUE(store->Begin());
        // Within its transaction the row counts as new. T9 must then be missing from the counts
        // below, which find 3 terminals and not 4.
        EXPECT_EQ(store->StoreReport(Report("T9", 1, "<a/>"), "p"), ReportStore::Outcome::kNew);
        store->Rollback();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string error;
    auto store = ReportStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    // The sums: the reports are T1 #1, T1 #2, T2 #1 and T3 #5; both duplicates are of T1 #1; the
    // problem is that of T3 #5; the anomalies are the other text for T1 #2 and the message without
    // a sequence. T3 starts at 5, which opens the one gap.
    const auto counts = store->Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->reports, 4);
    EXPECT_EQ(counts->terminals, 3);
    EXPECT_EQ(counts->duplicates, 2);
    EXPECT_EQ(counts->problems, 1);
    EXPECT_EQ(counts->anomalies, 2);
    EXPECT_EQ(counts->openGaps, 1);  // T3: 1-4
    std::vector<std::string> listed;
    ASSERT_TRUE(store->ForEachReport([&](const StoredReport& r) {
        listed.push_back(r.terminal + "#" + std::to_string(r.sequence) + " " + r.text +
                         " dup=" + std::to_string(r.duplicates) + " " + r.problem);
    }));
    // An empty problem leaves the space in front of it, hence the blank at the end of the first
    // three entries. T1 #2 still shows "<b/>" and no duplicate after the conflicting text.
    EXPECT_EQ(listed, (std::vector<std::string>{"T1#1 <a/> dup=2 ", "T1#2 <b/> dup=0 ", "T2#1 <a/> dup=0 ",
                                                "T3#5 <a> dup=0 not well-formed XML"}));
    // The exact bytes are kept where the text is not a report, and for anomalies.
    EXPECT_EQ(fakes::Rows(path, "SELECT terminal, payload FROM reports WHERE payload IS NOT NULL"),
              (std::vector<std::string>{"T3|raw bytes"}));
    // The two kinds of anomaly differ in what they can name. StoreReport is given a key but no
    // topic, so its row has an empty topic; StoreAnomaly was given a topic but no key.
    EXPECT_EQ(
        fakes::Rows(path, "SELECT topic, terminal, sequence, problem, payload FROM anomalies ORDER BY rowid"),
        (std::vector<std::string>{"|T1|2|sequence already stored with another text|px", "cvn/x|NULL|NULL|no seq|zz"}));
}

// Two instances of one terminal (a reinstall, a clone) number their reports each
// from 1: both are stored. Each instance's numbers are consecutive: what is above
// the highest stored + 1 opens a gap, and late reports count it down and close it.
TEST(ReceiveStore, InstancesAndGaps) {
    fakes::TempDir dir;
    const std::string path = dir.File("received.db");
    std::string error;
    auto store = ReportStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    std::vector<std::string> events;
    // Stores one report of T1 and notes the gap changes that the store reports for it. Without a
    // text of its own a report gets one made from its number, so the same number put twice for an
    // instance is a duplicate and not an anomaly.
    const auto put = [&](const std::string& instance, int64_t seq, const std::string& text = "") {
        std::vector<cvnreceive::Gap> gaps;
        const auto outcome = store->StoreReport(
            Report("T1", seq, text.empty() ? "<r" + std::to_string(seq) + "/>" : text, instance), "p", &gaps);
        // An event reads like "0:3-5 open missing=3": the first character of the instance, the
        // range, its state and how many are still missing. The instance "" gives nothing before
        // the colon.
        for (const auto& g : gaps)
            events.push_back(g.instance.substr(0, 1) + ":" + std::to_string(g.first) + "-" + std::to_string(g.last) +
                             (g.closed ? " closed" : " open") + " missing=" + std::to_string(g.missing));
        return outcome;
    };
    // All the puts share one transaction, so each has to see the rows and gaps that earlier ones
    // wrote before anything is committed.
    ASSERT_TRUE(store->Begin());
    EXPECT_EQ(put(kInstanceA, 1), ReportStore::Outcome::kNew);
    EXPECT_EQ(put(kInstanceA, 2), ReportStore::Outcome::kNew);
    EXPECT_EQ(put(kInstanceB, 1, "<other/>"), ReportStore::Outcome::kNew);  // same number, another instance
    EXPECT_EQ(put(kInstanceA, 6), ReportStore::Outcome::kNew);              // 3-5 missing
    EXPECT_EQ(put(kInstanceB, 3), ReportStore::Outcome::kNew);              // 2 missing
    EXPECT_EQ(put(kInstanceA, 4), ReportStore::Outcome::kNew);              // late: 2 of 3 missing
    EXPECT_EQ(put(kInstanceA, 4), ReportStore::Outcome::kDuplicate);        // counts nothing down
    EXPECT_EQ(put(kInstanceA, 3), ReportStore::Outcome::kNew);
    EXPECT_EQ(put(kInstanceA, 5), ReportStore::Outcome::kNew);  // the range is closed
    EXPECT_EQ(put("", 9), ReportStore::Outcome::kNew);          // a spool of before the instance
    ASSERT_TRUE(store->Commit()) << store->error();
    // Gaps are reported when they open and when they close. Late reports in between count down
    // silently: instance A's 4 and 3 lower the count from 3 to 1 without an event, and its 5
    // closes the range.
    EXPECT_EQ(events, (std::vector<std::string>{"0:3-5 open missing=3", "f:2-2 open missing=1",
                                                "0:3-5 closed missing=0", ":1-8 open missing=8"}));
    // A closed gap keeps its row and its original bounds 3 to 5; just the missing count and the
    // closing mark change. Instance "" began at 9, so 1 to 8 are missing there.
    EXPECT_EQ(fakes::Rows(path,
                          "SELECT substr(instance, 1, 1), first, last, missing, closed IS NOT NULL FROM gaps"
                          " ORDER BY rowid"),
              (std::vector<std::string>{"0|3|5|0|1", "f|2|2|1|0", "|1|8|8|0"}));
    // Number 1 of instance B has another text than number 1 of instance A. With a key that left
    // out the instance it would be counted here.
    EXPECT_EQ(fakes::Rows(path, "SELECT count(*) FROM anomalies"), (std::vector<std::string>{"0"}));
    const auto counts = store->Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->terminals, 1);
    EXPECT_EQ(counts->instances, 3);
    // Still open are B's 2 and the range 1 to 8 of the instance ""; A's range was closed.
    EXPECT_EQ(counts->openGaps, 2);
    const auto read = store->ReadReport("T1", kInstanceB, 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "<other/>");
    // A number inside an open gap reads as absent, although its instance has reports on both sides
    // of it.
    EXPECT_FALSE(store->ReadReport("T1", kInstanceB, 2));
}

// A file of schema 1 (keyed by terminal and sequence) is migrated in place when
// opened: its rows keep their order of arrival and get the instance "".
TEST(ReceiveStore, AFileOfSchema1IsMigrated) {
    fakes::TempDir dir;
    const std::string path = dir.File("old.db");
    // T2 is inserted before T1, against the order of the primary key, so a migration that copied
    // the rows in key order would show up as swapped rowids below. The statements set no
    // user_version, which leaves it at SQLite's default of 0.
    mqtttest::ExecWaiting(
        path,
        "CREATE TABLE reports(terminal TEXT NOT NULL, sequence INTEGER NOT NULL, message_type TEXT NOT NULL,"
        " action TEXT NOT NULL, received TEXT NOT NULL, text TEXT NOT NULL, problem TEXT NOT NULL DEFAULT '',"
        " payload BLOB, duplicates INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(terminal, sequence));"
        "CREATE TABLE anomalies(received TEXT NOT NULL, topic TEXT NOT NULL, terminal TEXT, sequence INTEGER,"
        " problem TEXT NOT NULL, payload BLOB NOT NULL);"
        "INSERT INTO reports VALUES('T2', 5, 'ARP', 'Add', 'r1', '<five/>', '', NULL, 2);"
        "INSERT INTO reports VALUES('T1', 7, 'ARP', 'Add', 'r2', '<seven/>', 'odd', x'6f', 0);"
        "INSERT INTO anomalies VALUES('r3', 'cvn/x', NULL, NULL, 'no seq', x'00');");
    {
        std::string error;
        bool migrated = false;
        auto store = ReportStore::Open(path, error, &migrated);
        ASSERT_TRUE(store) << error;
        EXPECT_TRUE(migrated);
        // The old rows are keys of the instance "": a redelivery of one is a duplicate.
        ASSERT_TRUE(store->Begin());
        // The old row came with 2 duplicates, so this redelivery brings it to the 3 expected
        // below.
        EXPECT_EQ(store->StoreReport(Report("T2", 5, "<five/>"), "p"), ReportStore::Outcome::kDuplicate);
        // The same terminal, number and text under a real instance is a different key, and so a
        // new report. The migrated rows are not matched with a terminal's later instances.
        EXPECT_EQ(store->StoreReport(Report("T2", 5, "<five/>", kInstanceA), "p"), ReportStore::Outcome::kNew);
        ASSERT_TRUE(store->Commit());
    }
    // quote() tells an empty instance ('') from a NULL one, which matters because the key uses the
    // empty one. hex() of a NULL payload is an empty string, so the two rows without a payload
    // show nothing between problem and duplicates.
    EXPECT_EQ(fakes::Rows(path,
                          "SELECT rowid, terminal, quote(instance), sequence, text, problem, hex(payload),"
                          " duplicates FROM reports ORDER BY rowid"),
              (std::vector<std::string>{"1|T2|''|5|<five/>|||3", "2|T1|''|7|<seven/>|odd|6F|0",
                                        "3|T2|'" + std::string(kInstanceA) + "'|5|<five/>|||0"}));
    // Unlike the reports, a migrated anomaly gets NULL as its instance: it has no key for the
    // instance to be part of.
    EXPECT_EQ(fakes::Rows(path, "SELECT topic, problem, quote(instance) FROM anomalies"),
              (std::vector<std::string>{"cvn/x|no seq|NULL"}));
    EXPECT_EQ(fakes::Rows(path, "PRAGMA user_version"), (std::vector<std::string>{"2"}));
    // Opened again: nothing more to do.
    std::string error;
    // It starts as true so that the check below fails unless Open itself writes false; a flag left
    // untouched would not pass.
    bool migrated = true;
    ASSERT_TRUE(ReportStore::Open(path, error, &migrated)) << error;
    EXPECT_FALSE(migrated);
    // A file of a later schema is not touched.
    mqtttest::ExecWaiting(path, "PRAGMA user_version = 3");
    // Open must give up on a schema number above its own 2 instead of treating the file as current
    // or migrating it.
    EXPECT_FALSE(ReportStore::Open(path, error));
    EXPECT_NE(error.find("made by a later cvnhost-receive (schema 3"), std::string::npos) << error;
}

TEST(ReceiveStore, TimeIsUtcIso8601WithMicroseconds) {
    const std::string now = cvnreceive::UtcNowIso8601();
    // The width is fixed: 10 for the date, 1 for the T, 8 for the time, 1 for the point, 6 for the
    // microseconds and 1 for the Z make 27. Times of this form sort as text in the order of time.
    ASSERT_EQ(now.size(), 27u) << now;
    for (size_t i : {4u, 7u}) EXPECT_EQ(now[i], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[19], '.');
    EXPECT_EQ(now.back(), 'Z');
}

// ---- cvnhost-receive as a process ----

using clienttest::Process;
using mqtttest::CountRows;
using mqtttest::MosquittoBroker;
using mqtttest::ReceiverArgs;
using mqtttest::TestPublisher;

// Nine messages go in: 5 are new, 1 is a redelivery and 3 become anomalies. Of those, 2 were
// refused outright and 1 had a key already taken by another text. The summary, the tables, the
// printed output and the listing must all agree with that.
TEST(ReceiveProcess, StoresEachReportOnceAndKeepsWhatIsNoReportApart) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    const std::string arp = mqtttest::kArpType;
    // The count is of new reports, not of messages, so the duplicate and the anomalies in between
    // do not end the run early. The time limit ends it if the fifth new report does not come.
    Process receiver(ReceiverArgs(broker.Url(), db, {"--print", "--count", "5", "--for", "30"}));
    // The subscription has to stand before anything is published: a broker drops a message for
    // which it has no subscriber and no session.
    ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
    {
        TestPublisher pub(broker.Port());
        pub.PublishReport("T1", 1, "one");
        pub.PublishReport("T1", 2, "two");
        pub.Publish("cvn/T2/" + arp + "/1", mqtttest::ReportPayload("T2", "one"), std::nullopt);  // the 3.1.1 form
        pub.PublishReport("T1", 2, "two");                                                        // a redelivery
        pub.PublishReport("T1", 1, "not one");  // same key, other text
        pub.Publish("cvn/T1/" + arp, mqtttest::ReportPayload("T1", "no seq"), std::nullopt);
        // Topic and sequence are in order here and just the body is not: 3 bytes cannot be UTF-16.
        // The anomaly can therefore still name T3 and 1.
        pub.Publish("cvn/T3/EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-USB", "odd", std::string("1"));
        // The instance is new and its first number is 2, so 1 counts as missing: this is the one
        // gap in the summary. T2 #1 above does not fill it, as it belongs to the instance "".
        pub.Publish("cvn/T2/" + arp + "/2/" + kInstanceA, mqtttest::ReportPayload("T2", "a1"), std::nullopt);
        pub.PublishReport("T1", 3, "three");  // the fifth new report ends the run
        // These acknowledgements come from the broker. They tell that it has taken the messages,
        // not that the receiver has stored them; for that the test waits until the receiver ends.
        ASSERT_TRUE(pub.WaitAcked());
    }
    const clienttest::ProcessResult r = receiver.Wait(30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("5 new reports (1 duplicates, 3 anomalies of which 2 refused, 1 gaps opened, 0 closed)"),
              std::string::npos)
        << r.err;

    // The types share a prefix of 38 characters, so the part from character 39 is the short name.
    // Rowid order is the order of arrival.
    EXPECT_EQ(fakes::Rows(db,
                          "SELECT terminal, substr(instance, 1, 4), sequence, substr(message_type, 39), action,"
                          " duplicates, problem FROM reports ORDER BY rowid"),
              (std::vector<std::string>{"T1||1|ARP|Add|0|", "T1||2|ARP|Add|1|", "T2||1|ARP|Add|0|",
                                        "T2|0123|2|ARP|Add|0|", "T1||3|ARP|Add|0|"}));
    EXPECT_EQ(fakes::Rows(db, "SELECT text FROM reports WHERE terminal = 'T2' AND instance = ''"),
              (std::vector<std::string>{"<CorvaneTelkin><AssetsReport><ArpType action=\"Add\"><Reporter>T2</Reporter>"
                                        "one</ArpType></AssetsReport></CorvaneTelkin>"}));
    // The first row has a key but an empty topic, the second a topic but no key, and the third
    // both. The payload is the body as received, byte for byte: 6F6464 is "odd".
    EXPECT_EQ(fakes::Rows(db,
                          "SELECT substr(topic, 1, 7), terminal, sequence, problem, hex(payload) FROM anomalies"
                          " ORDER BY rowid"),
              (std::vector<std::string>{"|T1|1|sequence already stored with another text|" +
                                            mqtttest::Hex(mqtttest::ReportPayload("T1", "not one")),
                                        "cvn/T1/|NULL|NULL|not cvn/<terminal>/<type> with a \"seq\" property nor "
                                        "cvn/<terminal>/<type>/<seq>[/<instance>]|" +
                                            mqtttest::Hex(mqtttest::ReportPayload("T1", "no seq")),
                                        "cvn/T3/|T3|1|odd number of bytes (3): not UTF-16|6F6464"}));
    // Each refusal is one line, once committed; the new instance's first number is 2: 1 is missing.
    EXPECT_NE(r.err.find("cvnhost-receive: refused cvn/T3/EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-USB #1: odd number of "
                         "bytes (3): not UTF-16\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cvnhost-receive: terminal T2 instance " + std::string(kInstanceA) + ": 1 missing\n"),
              std::string::npos)
        << r.err;
    // --print shows each new report once, after it was stored.
    EXPECT_NE(r.out.find("[report] T1 #1 " + arp + " instance= action=Add received="), std::string::npos) << r.out;
    // The text that lost its key to an earlier report must not be printed: it was kept as an
    // anomaly and is not a new report.
    EXPECT_EQ(r.out.find("not one"), std::string::npos);
    size_t reports = 0;
    // Searching again from one past the last hit counts the occurrences. Together with the checks
    // above, 5 means that neither the duplicate nor an anomaly was printed.
    for (size_t at = r.out.find("[report] "); at != std::string::npos; at = r.out.find("[report] ", at + 1)) ++reports;
    EXPECT_EQ(reports, 5u);

    // The receiver has ended, so the listing is built from the file alone, by a process that is
    // given no broker.
    const clienttest::ProcessResult list = clienttest::RunProcess({mqtttest::ReceiverPath(), "--db", db, "--list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("[report] T1 #2 " + arp + " instance= action=Add received="), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find(" duplicates=1\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[report] T2 #2 " + arp + " instance=" + kInstanceA + " action=Add received="),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("[gap] T2 instance=" + std::string(kInstanceA) + " 1 missing=1 seen="), std::string::npos)
        << list.out;
    EXPECT_NE(
        list.err.find("5 reports from 2 terminals, 3 instances (1 duplicates received, 3 anomalies, 1 gaps open)"),
        std::string::npos)
        << list.err;
}

// Both signals have to lead to the same orderly end: exit code 0, the closing summary and an MQTT
// DISCONNECT. Both rounds use one broker and one database file, and nothing is published in
// either.
TEST(ReceiveProcess, SigintAndSigtermStopItCleanly) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Process receiver(ReceiverArgs(broker.Url(), dir.File("r.db")));
        ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
        receiver.Signal(sig);
        const clienttest::ProcessResult r = receiver.Wait(10);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_LT(r.seconds, 10);
        EXPECT_NE(r.err.find("0 new reports"), std::string::npos) << r.err;
    }
    // It said goodbye both times: the broker saw a DISCONNECT, not a lost connection.
    const std::string log = broker.Log();
    // The log holds both rounds, so the count must be exactly 2. A receiver that ended without a
    // DISCONNECT would leave it lower.
    size_t goodbyes = 0;
    for (size_t at = log.find("Received DISCONNECT from cvnhost-receive"); at != std::string::npos;
         at = log.find("Received DISCONNECT from cvnhost-receive", at + 1)) {
        ++goodbyes;
    }
    EXPECT_EQ(goodbyes, 2u) << log;
}

// The acknowledgement waits for the commit: while the database refuses the rows
// (a trigger stands for a full disk), nothing is acknowledged, and the messages
// come again - to the same process once it can store them, and to a new process
// after the old one was killed with SIGKILL.
TEST(ReceiveProcess, NothingIsAcknowledgedBeforeItIsCommitted) {
    MosquittoBroker broker;
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    const std::string db = dir.File("received.db");
    // RAISE(ABORT) makes each INSERT into reports fail with this text. The receiver prints it as
    // its database error, and that is how the test knows that a refusal has happened.
    const char* refuse =
        "CREATE TRIGGER refuse BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;";
    // The publisher is declared outside the blocks so that it outlives both receivers and can
    // publish while the second one runs.
    TestPublisher pub(broker.Port());
    {
        Process receiver(ReceiverArgs(broker.Url(), db, {"--count", "10"}));
        ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
        // This has to follow the wait above: the trigger needs the reports table, which the
        // receiver makes when it opens the file.
        mqtttest::ExecWaiting(db, refuse);
        for (int i = 1; i <= 10; ++i) pub.PublishReport("T1", static_cast<uint64_t>(i), "first " + std::to_string(i));
        // The broker acknowledges the publisher whether or not the receiver can store, so this
        // succeeds while the trigger is still refusing.
        ASSERT_TRUE(pub.WaitAcked());
        // The trigger may be dropped only after a refusal has been seen. Dropped sooner, it might
        // have refused nothing, and the run would prove nothing about storing again.
        ASSERT_TRUE(
            receiver.PollUntil([&] { return receiver.Err().find("refused for the test") != std::string::npos; }, 20))
            << receiver.Err();
        mqtttest::ExecWaiting(db, "DROP TRIGGER refuse;");
        const clienttest::ProcessResult r = receiver.Wait(30);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("database: storing again"), std::string::npos) << r.err;
        // Ten new reports from the same process, after their rows had been refused: the messages
        // must have come again, or this run would not have reached its count.
        EXPECT_NE(r.err.find("10 new reports"), std::string::npos) << r.err;
    }
    {
        // Without a count this receiver runs until it is killed, so it cannot end by itself in the
        // middle of the test.
        Process receiver(ReceiverArgs(broker.Url(), db));
        ASSERT_TRUE(mqtttest::WaitReceiving(receiver)) << receiver.Err();
        mqtttest::ExecWaiting(db, refuse);
        for (int i = 11; i <= 20; ++i) pub.PublishReport("T1", static_cast<uint64_t>(i), "second " + std::to_string(i));
        ASSERT_TRUE(pub.WaitAcked());
        ASSERT_TRUE(
            receiver.PollUntil([&] { return receiver.Err().find("refused for the test") != std::string::npos; }, 20))
            << receiver.Err();
        // SIGKILL cannot be caught, so the receiver has no chance to acknowledge or store anything
        // on its way out. Reports 11 to 20 then exist at the broker alone.
        receiver.Signal(SIGKILL);
        EXPECT_EQ(receiver.Wait(10).signal, SIGKILL);
    }
    // The trigger is stored in the database file and outlives the killed process, so it has to be
    // removed before the next receiver starts.
    mqtttest::ExecWaiting(db, "DROP TRIGGER refuse;");
    const clienttest::ProcessResult r =
        clienttest::RunProcess(ReceiverArgs(broker.Url(), db, {"--count", "10"}), {}, {}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountRows(db, "SELECT count(*) FROM reports"), 20);
    // 20 rows in all and 20 different numbers from 1 to 20 together mean that each report is there
    // exactly once, none lost and none stored twice.
    EXPECT_EQ(CountRows(db, "SELECT count(DISTINCT sequence) FROM reports WHERE sequence BETWEEN 1 AND 20"), 20);
}

// One run gets in, one fails at the password and one at the certificate. The failures are told
// apart by the message as well as the exit code, because the certificate case ends with 0 just
// like the successful one.
TEST(ReceiveProcess, PasswordAndTls) {
    MosquittoBroker::Options options;
    options.tls = true;
    options.users = {{"server", "s3cret"}};
    MosquittoBroker broker(options);
    ASSERT_EQ(broker.Start(), "");
    fakes::TempDir dir;
    // The password file ends with a newline that the broker's password does not have. The first
    // case gets in, so the receiver must leave the line end out.
    clienttest::WriteFile(dir.File("right"), "s3cret\n");
    clienttest::WriteFile(dir.File("wrong"), "guess\n");
    chmod(dir.File("right").c_str(), 0600);
    chmod(dir.File("wrong").c_str(), 0600);
    struct Case {
        const char* name;
        std::string ca;
        const char* passwordFile;
        int exitCode;
        const char* says;
    };
    // A refused login ends the run with 1. A certificate that does not verify is reported, but the
    // run still ends with 0.
    const Case cases[] = {
        {"the broker's CA and the password", broker.CaFile(), "right", 0, "receiving cvn/#"},
        {"a wrong password", broker.CaFile(), "wrong", 1, "the broker refused the connection: "},
        {"a CA that did not sign the broker's certificate", broker.OtherCaFile(), "right", 0,
         "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time limit of 2 seconds ends the run that gets in, which would otherwise go on
        // receiving.
        const clienttest::ProcessResult r =
            clienttest::RunProcess(ReceiverArgs(broker.Url(), dir.File("r.db"),
                                                {"--broker-ca", c.ca, "--broker-user", "server",
                                                 "--broker-password-file", dir.File(c.passwordFile), "--for", "2"}),
                                   {}, {}, 20);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The one that got in said goodbye over TLS too.
    EXPECT_NE(broker.Log().find("Received DISCONNECT from cvnhost-receive"), std::string::npos) << broker.Log();
}

// Exit code 2 stands for a mistake on the command line, and 1 for a run that was asked for
// correctly but could not be done, like the missing file at the end.
TEST(ReceiveProcess, CommandLineMistakesExitWithUsage) {
    fakes::TempDir dir;
    const std::string db = dir.File("r.db");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--broker", "mqtt://127.0.0.1"}, "--db FILE is required"},
        {{"--db", db}, "--broker URL is required"},
        {{"--db", db, "--broker", "http://x"}, "--broker: broker URL 'http://x': unknown scheme"},
        {{"--db", db, "--broker", "mqtt://x", "--broker-ca", db}, "--broker-ca: TLS files need an mqtts:// broker"},
        {{"--db", db, "--broker", "mqtts://x", "--broker-password-file", db}, "a password file needs a user name"},
        {{"--db", db, "--broker", "mqtts://x", "--broker-user", "u", "--broker-password-file", dir.File("none")},
         "--broker-password-file"},
        {{"--db", db, "--broker", "mqtt://x", "--count", "0"}, "--count: not a positive number"},
        {{"--db", db, "--broker", "mqtt://x", "--for", "soon"}, "--for: not a number of seconds"},
        {{"--db", db, "--list", "--broker", "mqtt://x"}, "--list reads the database only"},
        {{"--db", db, "--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {mqtttest::ReceiverPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const clienttest::ProcessResult r = clienttest::RunProcess(args);
        EXPECT_EQ(r.exitCode, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // --list reads a database; it makes none.
    const clienttest::ProcessResult missing =
        clienttest::RunProcess({mqtttest::ReceiverPath(), "--db", dir.File("none.db"), "--list"});
    // The command line is correct here, so the code is 1 and not 2.
    EXPECT_EQ(missing.exitCode, 1) << missing.err;
    EXPECT_NE(missing.err.find("none.db: No such file or directory"), std::string::npos) << missing.err;
    // Opening a database with SQLite's defaults creates the file when it is missing, and a
    // mistyped path would then list as an empty database. The file must not be there afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.db")));
}

}  // namespace
