// The audit writer: exact Chinese texts, one record per entry, and the fixed
// level, category, result and mark of every record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/CHostResAudit.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

using hostres::SetFieldText;

// The record starts zeroed, so only the name is set. The text is stored as bytes in the code page
// the audit object converts from: plain ASCII in the fixture tests, GBK in AuditCodePage.
_HostSoftware Soft(const char* name) {
    _HostSoftware r{};
    SetFieldText(r.SoftwareName, name);
    return r;
}

_DeviceInfo Device(const char* name, const char* state) {
    _DeviceInfo r{};
    SetFieldText(r.HardwareName, name);
    SetFieldText(r.HardwareState, state);
    return r;
}

// The two texts that differ between records: texts[1], the escaped object, and texts[2], the plain
// sentence. The defaulted comparison lets EXPECT_EQ compare whole vectors.
struct Written {
    std::u16string object;
    std::u16string message;
    bool operator==(const Written&) const = default;
};

// GoogleTest finds this by argument lookup. Without it a failed comparison would print the raw
// bytes of the struct.
void PrintTo(const Written& w, std::ostream* os) {
    *os << testing::PrintToString(w.object) << " / " << testing::PrintToString(w.message);
}

// The records written, checked for the fields every record shares.
std::vector<Written> Records() {
    std::vector<Written> written;
    for (const fakes::audit::Record& r : fakes::audit::Records()) {
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.level, 6);
        EXPECT_EQ(r.texts.size(), 5u);
        // EXPECT_EQ does not stop the function, so a record with another number of texts is
        // skipped here before texts[0] to texts[4] are read.
        if (r.texts.size() != 5) continue;
        EXPECT_EQ(r.texts[0], u"zjzt");
        EXPECT_EQ(r.texts[3], u"成功");
        EXPECT_EQ(r.texts[4], u"a");
        written.push_back({r.texts[1], r.texts[2]});
    }
    return written;
}

class AuditTest : public ::testing::Test {
protected:
    // The fixture's members are already built when this runs. The reset gives each test an empty
    // record list, since records pile up over several audit calls.
    void SetUp() override { fakes::ResetAll(); }
    fakes::TestEnv testEnv;
    // Must stay below testEnv: members are initialised in declaration order, and this one takes
    // the code page of testEnv.
    CHostResAudit audit{*testEnv.codePage};
};

TEST_F(AuditTest, SoftwareAddedAndRemovedButNotUpdated) {
    const std::vector<_HostSoftware> list{Soft("Editor"), Soft("O'Neil <x>"), Soft("")};
    // Action 2 returns 0 and leaves no record, even for a filled list.
    EXPECT_EQ(audit.AuditSoftware(2, list), 0);
    EXPECT_TRUE(Records().empty());

    // Three records are written but the result is 1, so it is not a count. The empty name gets a
    // record too. Only the object is escaped; the sentence keeps O'Neil <x> as it is.
    EXPECT_EQ(audit.AuditSoftware(0, list), 1);
    EXPECT_EQ(audit.AuditSoftware(1, {Soft("Editor")}), 1);
    EXPECT_EQ(Records(),
              (std::vector<Written>{
                  {u"<ObjectType>主机软件信息</ObjectType><ObjectName>Editor</ObjectName>", u"添加软件：Editor"},
                  {u"<ObjectType>主机软件信息</ObjectType><ObjectName>O&apos;Neil &lt;x&gt;</ObjectName>",
                   u"添加软件：O'Neil <x>"},
                  {u"<ObjectType>主机软件信息</ObjectType><ObjectName></ObjectName>", u"添加软件："},
                  {u"<ObjectType>主机软件信息</ObjectType><ObjectName>Editor</ObjectName>", u"删除软件：Editor"},
              }));
}

TEST_F(AuditTest, HardwareCarriesItsStateForEveryAction) {
    const std::vector<_DeviceInfo> list{Device("Disk", "OK")};
    // Code 9 stands for an unknown action and gets the same sentence as code 2.
    for (uint32_t action : {0u, 1u, 2u, 9u}) EXPECT_EQ(audit.AuditHardware(action, list), 1);
    const std::u16string object = u"<ObjectType>主机硬件信息</ObjectType><ObjectName>Disk</ObjectName>";
    EXPECT_EQ(Records(), (std::vector<Written>{
                             {object, u"添加硬件：Disk。当前状态：OK"},
                             {object, u"删除硬件：Disk。当前状态：OK"},
                             {object, u"硬件状态改变：Disk。当前状态：OK"},
                             {object, u"硬件状态改变：Disk。当前状态：OK"},
                         }));
}

TEST_F(AuditTest, BaseInfoWritesTheSentenceOfTheFirstFlagInItsOrder) {
    _HostBaseInfo r{};
    SetFieldText(r.HostName, "PC-2");
    SetFieldText(r.Department, "HR");
    SetFieldText(r.IP, "10.0.0.2");
    SetFieldText(r.MAC, "CC-DD");
    SetFieldText(r.SystemVersion, "Windows 11");
    SetFieldText(r.Username, "li");
    // One sentence per mask, chosen by a fixed order rather than by bit value: 0x24 is 0x20 and
    // 0x04 and gives the department, 0x1A is 0x10, 0x08 and 0x02 and gives the MAC. The unknown
    // flag 0x40 still writes a record, with an empty sentence.
    const std::vector<std::pair<uint32_t, std::u16string>> cases = {
        {0x05, u"主机名称更改为：PC-2"}, {0x3F, u"主机名称更改为：PC-2"},
        {0x24, u"部门名称更改为：HR"},   {0x04, u"主机IP更改为：10.0.0.2"},
        {0x1A, u"主机MAC更改为：CC-DD"}, {0x12, u"主机操作系统更改为：Windows 11"},
        {0x10, u"主机负责人更改为：li"}, {0x40, u""},
    };
    for (const auto& [mask, sentence] : cases) {
        // Without this reset the records of earlier masks would still be in the list.
        fakes::ResetAll();
        EXPECT_EQ(audit.AuditBaseInfo(mask, &r), 1);
        EXPECT_EQ(Records(),
                  (std::vector<Written>{
                      {u"<ObjectType>主机基本信息</ObjectType><ObjectName>" + sentence + u"</ObjectName>", sentence}}))
            << mask;
    }
}

TEST(AuditCodePage, RecordTextsAreConvertedFromTheAnsiCodePage) {
    fakes::ResetAll();
    fakes::TestEnv gbk("GBK");
    CHostResAudit(*gbk.codePage).AuditSoftware(0, {Soft("\xB0\xEC\xB9\xAB\xC8\xED\xBC\xFE")});  // 办公软件
    ASSERT_EQ(fakes::audit::Records().size(), 1u);
    EXPECT_EQ(fakes::audit::Records()[0].texts[2], u"添加软件：办公软件");
}

TEST(AuditObject, TypeAndNameBackToBackEscaped) {
    const struct {
        std::u16string name;
        std::u16string written;
    } cases[] = {
        {u"a&b", u"a&amp;b"},
        {u"</ObjectName><ObjectType>x", u"&lt;/ObjectName&gt;&lt;ObjectType&gt;x"},
        {u"\"q\" 'a' ]]>", u"&quot;q&quot; &apos;a&apos; ]]&gt;"},
        // Characters XML cannot carry: controls dropped, the rest marked.
        {std::u16string(u"a\x01\tb\x1F") + u'\xFFFE' + u'\xD800' + u"c" + u'\xDC00' + u'\xFFFF',
         u"a\tb\uFFFD\uFFFDc\uFFFD\uFFFD"},
        {u"\U0001F600 kept", u"\U0001F600 kept"},
    };
    // In the fourth case the c keeps D800 and DC00 apart, so each is a lone surrogate and becomes
    // U+FFFD; the proper pair of the last case is kept.
    for (const auto& c : cases) {
        EXPECT_EQ(CHostResAudit::BuildAuditObject(u"杀毒软件监视", c.name),
                  u"<ObjectType>杀毒软件监视</ObjectType><ObjectName>" + c.written + u"</ObjectName>");
    }
}

}  // namespace
