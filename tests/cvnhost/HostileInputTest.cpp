// Whole runs of cvnhost over a collector whose every record is filled, field by
// field and byte by byte, with what a machine may hold and XML may not: control
// bytes, U+FFFE and U+FFFF, encoded surrogates, sequences that do not decode,
// markup, 8-bit bytes. Under the UTF-8 and the GBK code page every pushed report
// must be well-formed XML 1.0, and every audit record's object too.
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <iostream>

#include "hoststate/PowerStateWatch.h"
#include "platform/CodePage.h"
#include "tests/cvnhost/FaultSupport.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest::fault {
namespace {

// No NUL: every text field runs to the end of its width.
const std::string kHostile =
    "a\x01\x08\x0B\x0C\x1F\x7F"                 // controls
    "\xEF\xBF\xBE\xEF\xBF\xBF"                  // U+FFFE, U+FFFF
    "\xED\xA0\x80\xED\xBF\xBF"                  // surrogates written as UTF-8
    "\xC0\x80\xF8\x88\x80\x80\x80\xFF\xFE\x80"  // overlong, five bytes, bytes that never start anything
    "\xE4\xB8"                                  // a cut character
    "<a&b\"c'd>]]><!--"                         // markup
    "\xD6\xD0\xCE\xC4\x81<\x81&\xA1"            // GBK text, GBK lead bytes before specials
    "\xF0\x9F\x98\x80\xE4\xB8\xAD";             // valid UTF-8 beyond and inside the BMP

template <class Record>
Record Hostile(size_t shift) {
    Record r;
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        bytes[i] = static_cast<unsigned char>(kHostile[(i + shift) % kHostile.size()]);
    return r;
}

template <class Record>
void WriteHostile(const std::string& dir, const char* getter, size_t count) {
    std::vector<Record> records;
    for (size_t i = 0; i < count; ++i) records.push_back(Hostile<Record>(i * 7));
    WriteRecords(dir + "/" + getter + ".bin", records);
}

void WriteHostileCollector(const std::string& dir) {
    fs::create_directories(dir);
    WriteHostile<_HostSoftware>(dir, "CvnGetHostSoftwareList", 3);
    WriteHostile<_DeviceInfo>(dir, "CvnGetHostDeviceInfo", 3);
    WriteHostile<_HostAccountInfo>(dir, "CvnGetHostAccountInfo", 3);
    WriteHostile<_HostGroupInfo>(dir, "CvnGetHostGroupInfo", 3);
    WriteHostile<_HostSystemPatch>(dir, "CvnGetHostPatchInstSuccess", 3);
    WriteHostile<_PatchInstLeak>(dir, "CvnGetHostPatchInstLeak", 3);
    WriteHostile<_AutoStartInfo>(dir, "CvnGetHostAutoStartInfo", 3);
    WriteHostile<_DriverInfo>(dir, "CvnGetHostDriverInfo", 3);
    WriteHostile<_JobInfo>(dir, "CvnGetHostPlanInfo", 3);
    WriteHostile<_IEPluginInfo>(dir, "CvnGetHostIEPluginInfo", 3);
    WriteHostile<SPIInfo>(dir, "CvnGetHostSPIInfo", 3);
    WriteHostile<_LoginInfo>(dir, "CvnGetHostLoginInfo", 3);
    WriteHostile<_ServiceInfo>(dir, "CvnGetHostServiceInfo", 3);
    WriteHostile<_NetshareInfo>(dir, "CvnGetHostNetshareInfo", 3);
    WriteHostile<_ArpInfo>(dir, "CvnGetHostArpInfo", 3);
    WriteHostile<_UsbInfo>(dir, "CvnGetHostUsbInfo", 3);
    WriteHostile<_HostHardware>(dir, "CvnGetHostHardwareInfo", 1);
    WriteHostile<_HostBaseInfo>(dir, "CvnGetHostBaseInfo", 1);
    WriteHostile<_SysResource>(dir, "CvnGetHostSysResource", 1);
    WriteHostile<_SafeConfigInfo>(dir, "CvnGetHostSafeConfigInfo", 1);
    WriteHostile<_SafeStrategyInfo>(dir, "CvnGetHostSafeStrategyInfo", 1);
    WriteHostile<_ProcessorInfo>(dir, "CvnGetHostProcessorInfo", 3);
    // Power events, so that the power watch writes its audit records from hostile times.
    std::vector<EventLogRecord> events;
    for (uint32_t i = 0; i < 4; ++i) {
        EventLogRecord e = Hostile<EventLogRecord>(i * 5);
        e.EventID = i % 2 == 0 ? hostres::kPowerOnEventId : hostres::kPowerOffEventId;
        e.RecordNumber = i + 1;
        events.push_back(e);
    }
    WriteRecords(dir + "/CvnGetHostSysLogList.bin", events);
    WriteRecords(dir + "/CvnGetHostAppLogList.bin", events);
}

// Empty when every unit of `text` is a character of XML 1.0 (surrogates in pairs);
// else where the first one is not.
std::string FirstForbidden(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || high || low || u == 0xFFFE || u == 0xFFFF) {
            char where[64];
            std::snprintf(where, sizeof where, "U+%04X at unit %zu", static_cast<unsigned>(u), i);
            return where;
        }
    }
    return "";
}

// Empty when `text` is one well-formed XML element; else the reason.
std::string XmlProblem(std::u16string_view text) {
    if (std::string forbidden = FirstForbidden(text); !forbidden.empty()) return "forbidden character " + forbidden;
    pugi::xml_document doc;
    const std::string utf8 = hostres::Utf16ToUtf8(text);
    const pugi::xml_parse_result parsed =
        doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::string(parsed.description()) + " at byte " + std::to_string(parsed.offset);
    int roots = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) roots += n.type() == pugi::node_element;
    return roots == 1 ? "" : std::to_string(roots) + " root elements";
}

std::u16string FromUtf16Le(const std::string& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

class HostileInput : public ::testing::TestWithParam<const char*> {
protected:
    TempDir tmp;
};

TEST_P(HostileInput, EveryReportAndAuditObjectIsWellFormed) {
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    fs::create_directories(home);
    WriteHostileCollector(collector);
    WriteFile(home + "/CvnHostSysPatch.ini", "[AllPatchsInfo]\nAdded=1\n");

    HostRun run(home, collector, tmp / "debug.txt", {{"CVN_ANSI_CODEPAGE", GetParam()}});
    const bool ended = run.WaitForInventory();
    const ProcessResult r = run.Stop();
    ASSERT_TRUE(ended) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err);

    std::set<std::string> types;
    size_t reports = 0;
    for (const std::string& name : ListDirectory(home + "/mq")) {
        if (!name.ends_with(".xml")) continue;
        const std::u16string text = FromUtf16Le(ReadFile(home + "/mq/" + name));
        const std::string problem = XmlProblem(text);
        EXPECT_EQ(problem, "") << name << ": " << hostres::Utf16ToUtf8(text);
        types.insert(name.substr(name.find('_') + 1));
        ++reports;
    }

    size_t objects = 0;
    std::istringstream log(ReadFile(home + "/audit.log"));
    for (std::string line; std::getline(log, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line;
        if (record["fn"] != "CorvaneWriteLogW") continue;  // the clock-change record carries no object
        const std::string object = record["args"][2].get<std::string>();
        const std::u16string wrapped = u"<o>" + hostres::Utf8ToUtf16(object) + u"</o>";
        EXPECT_EQ(XmlProblem(wrapped), "") << object;
        pugi::xml_document doc;
        doc.load_string(("<o>" + object + "</o>").c_str());
        std::vector<std::string> children;
        for (pugi::xml_node n = doc.child("o").first_child(); n; n = n.next_sibling()) children.push_back(n.name());
        EXPECT_EQ(children, (std::vector<std::string>{"ObjectType", "ObjectName"})) << object;
        ++objects;
    }
    std::cout << "[ hostile ] " << GetParam() << ": " << reports << " reports of " << types.size() << " types, "
              << objects << " audit objects\n";
    // Every message type that these getters feed did arrive: the installed patches
    // report only what the knowledge table (absent here) knows, and the resource
    // usage and process kinds do not collect.
    std::string typeList;
    for (const std::string& type : types) typeList.append(" ").append(type, type.rfind('-') + 1);
    EXPECT_EQ(typeList,
              " ACCOUNT.xml ACCOUNTGROUP.xml ARP.xml AUTORUN.xml BASE.xml DRIVER.xml HARDWARE.xml "
              "IEPLUGIN.xml KEYINFO.xml NETSHARE.xml PROCESSOR.xml SAFECONFIG.xml SAFEPOLICY.xml SERVICE.xml "
              "SOFTWARE.xml SPI.xml SYSTEMUNPATCH.xml USB.xml WINLOGON.xml");
    EXPECT_GE(objects, 6u);
}

INSTANTIATE_TEST_SUITE_P(CodePages, HostileInput, ::testing::Values("UTF-8", "GBK"),
                         [](const auto& info) { return std::string(info.param[0] == 'U' ? "Utf8" : "Gbk"); });

}  // namespace
}  // namespace clienttest::fault
