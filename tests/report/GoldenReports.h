// The golden report of every kind: a small record (texts in GBK, each kind with an
// ampersand, a quote and Chinese text) and the exact report text it must give.
// Shared by the in-process body test, which sends the records into the sink, and
// the end-to-end test, which hands them to cvnhost through a test collector: both
// compare against these same literals.
//
// Two parts of a text are placeholders that each test fills in: the reporter (the
// terminal identifier of the host at hand) and, for the kinds whose action text
// follows the action code, the action word (the in-process case notifies with its
// own code; a first inventory end to end arrives as "Add").
//
// The records are chosen so that the monitors hand them over unchanged: the
// software's frequency is already the word of its usage count, and the installed
// patch is meant to meet a knowledge row holding its own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/CollectorRecords.h"
#include "report/ChangeListeners.h"  // the process record

// These are macros because adjacent literals are joined at compile time, so a whole report stays
// one constant. The suffix of GOLDEN_MQ must therefore be a literal as well.
#define GOLDEN_HEAD u"<CorvaneTelkin><AssetsReport>"
#define GOLDEN_TAIL u"</AssetsReport></CorvaneTelkin>"
#define GOLDEN_MQ(suffix) u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-" suffix
// Fill replaces each occurrence of these two words, so no record text may contain them.
#define GOLDEN_REPORTER u"{reporter}"
#define GOLDEN_ACTION u"{action}"

// GBK bytes of the Chinese texts used below.
#define GBK_ZHONGWEN "\xD6\xD0\xCE\xC4"   // 中文
// Each Chinese character takes two bytes. The text after a macro sits in a literal of its own, so
// a leading hex digit there cannot be swallowed by the last \x escape.
#define GBK_ZHANGSAN "\xD5\xC5\xC8\xFD"   // 张三
#define GBK_YANFA "\xD1\xD0\xB7\xA2"      // 研发
#define GBK_GUANLI "\xB9\xDC\xC0\xED"     // 管理
#define GBK_GONGXIANG "\xB9\xB2\xCF\xED"  // 共享
#define GBK_MIAOSHU "\xC3\xE8\xCA\xF6"    // 描述
#define GBK_GONGSI "\xB9\xAB\xCB\xBE"     // 公司
#define GBK_DONGTAI "\xB6\xAF\xCC\xAC"    // 动态
#define GBK_CONGBU "\xB4\xD3\xB2\xBB"     // 从不
#define GBK_PAN "\xC5\xCC"                // 盘
#define GBK_LIANXIANG "\xC1\xAA\xCF\xEB"  // 联想
#define GBK_QIANMING "\xC7\xA9\xC3\xFB"   // 签名
#define GBK_LUJING "\xC2\xB7\xBE\xB6"     // 路径
#define GBK_YOUSHI "\xD3\xD0\xCA\xB1"     // 有时

namespace golden {

// Taking the field as an array reference keeps its size N known; a plain pointer does not compile
// here.
template <size_t N>
void Set(char (&field)[N], std::string_view text) {
    hostres::SetFieldText(field, text);
}

// What a kind's report looks like: its message type and one text per message.
struct Expected {
    // Points at a string literal, so it stays valid however often the case is copied.
    const char16_t* type;
    std::vector<std::u16string> texts;  // in order, with the placeholders
};

// A list kind: the records of one notification and the action code that the
// in-process case notifies them with.
template <class Record>
struct ListCase {
    // ActionWord turns this into the word for the placeholder. Kinds whose text holds a fixed
    // action word are not affected by it.
    uint32_t action;
    // The order matters: some kinds report only the first record, and others give one message per
    // record in this order.
    std::vector<Record> records;
    Expected expected;
};

// Base information has one record and no list. Its text already holds the action word, so Fill has
// only the reporter to put in.
struct BaseInfoCase {
    uint32_t mask;  // a change mask, not an action
    _HostBaseInfo record;
    Expected expected;
};

// This kind has no record struct. Its values are UTF-16 already, unlike the GBK bytes in the
// record fields.
struct HistoryCase {
    const char16_t* owner;  // the AppInfo value of "Machine/Owner"
    const char16_t* hdSerial;
    const char16_t* osVersion;
    const char16_t* osInstallTime;
    Expected expected;
};

// The values are UTF-16 here too, and the reporter stands written out in the expected text, so
// Fill changes nothing in it.
struct UserAssetsCase {
    const char16_t* reporter;  // "Machine/OwnerID" "|" "Machine/OwnerKeyID" when it comes from the host
    const char16_t* mac;
    const char16_t* identity;
    Expected expected;
};

// The action word of an action code, as the envelope writes it.
inline std::u16string_view ActionWord(uint32_t action) {
    switch (action) {
        case 0:
            return u"Add";
        case 1:
            return u"Delete";
        case 2:
            return u"Update";
        // An unknown code gives an empty word, which leaves an empty action attribute in the
        // filled text.
        default:
            return u"";
    }
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. In a{action}b the match is at 1; with Add put in, the search resumes at 4, the
// b. The pattern must not be empty, or the loop would find a match at every step and not end.
inline void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
    for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The texts with the placeholders filled in.
inline std::vector<std::u16string> Fill(const Expected& expected, std::u16string_view reporter,
                                        std::u16string_view action) {
    // Works on a copy, so one case can be filled again with another reporter or action.
    std::vector<std::u16string> texts = expected.texts;
    for (std::u16string& text : texts) {
        // Both values go in exactly as given, without escaping, so the caller passes the reporter
        // as it stands in the report. The reporter goes first, so it must not contain the action
        // placeholder.
        ReplaceAll(text, GOLDEN_REPORTER, reporter);
        ReplaceAll(text, GOLDEN_ACTION, action);
    }
    return texts;
}

// A text as the spool files hold it: UTF-16LE bytes.
inline std::string Utf16LeBytes(std::u16string_view text) {
    std::string bytes;
    // Low byte first, whatever the byte order of the machine: U+4E2D becomes 2D 4E. No byte order
    // mark is added, and a surrogate pair is simply written as its two units.
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// Shows the basic mapping: each text field is converted from GBK, escaped and put into its
// element. The ampersand and the quotes of the name become entities while the Chinese text stays
// readable.
inline ListCase<_HostSoftware> Software() {
    _HostSoftware s{};
    Set(s.SoftwareSize, "12 MB");
    Set(s.SoftwareName, "A&B \"Pro\" " GBK_ZHONGWEN);
    Set(s.InstallDate, "20240102");
    Set(s.InstallPath, "C:\\Program Files\\AB");
    Set(s.SoftwareState, "1");
    // Apostrophes are escaped too, as &apos;, although element content would not require it.
    Set(s.companyName, "AB 'Co'");
    Set(s.version, "1.0");
    Set(s.useDate, "2024-01-03");
    Set(s.frequency, GBK_YOUSHI);  // the word of 5 uses
    // The count has no element of its own; it only has to agree with the frequency word above.
    s.usageCount = 5;
    // A field marked like this has no element in the report. If it were ever written, the marker
    // would show up in the comparison.
    Set(s.runIcon, "not written");
    return {
        0,
        {s},
        {GOLDEN_MQ(u"SOFTWARE"),
         {GOLDEN_HEAD u"<SoftewareInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><SoftwareInfo><Software><Size>12 MB</Size>"
                      u"<Name>A&amp;B &quot;Pro&quot; 中文</Name><InstallDate>20240102</InstallDate>"
                      u"<InstallPath>C:\\Program Files\\AB</InstallPath><State>1</State>"
                      u"<CompanyName>AB &apos;Co&apos;</CompanyName><Version>1.0</Version>"
                      u"<UseDate>2024-01-03</UseDate><Frequency>有时</Frequency></Software></SoftwareInfo>"
                      u"</SoftewareInfoType>" GOLDEN_TAIL}}};
}

// A nameless device and one whose name is only control bytes (empty once escaped) are skipped.
inline ListCase<_DeviceInfo> HardwareDevices() {
    // The named device sits between the two that are left out, so skipping has to work both before
    // and after a reported one. HardwareDevicesFull relies on this order.
    _DeviceInfo named{}, nameless{}, onlyControlBytes{};
    Set(named.HardwareName, "Disk & \"SSD\" " GBK_ZHONGWEN);
    Set(named.HardwareType, "DiskDrive");
    Set(named.HardwareState, "OK");
    Set(nameless.HardwareType, "Nameless");
    // The field is not empty, but escaping drops both bytes. A check of the raw field alone would
    // let this device through with an empty name.
    Set(onlyControlBytes.HardwareName, "\x01\x1F");
    Set(onlyControlBytes.HardwareType, "Controls");
    // Code 1 gives the word Delete in process. The fixed record has neither slot nor vendor, so
    // DeviceID and CompanyName are written as empty elements instead of being left out.
    return {
        1,
        {nameless, named, onlyControlBytes},
        {GOLDEN_MQ(u"HARDWARE"),
         {GOLDEN_HEAD u"<DeviceInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HardwareInfo><Hardware><DeviceID></DeviceID>"
                      u"<Name>Disk &amp; &quot;SSD&quot; 中文</Name><Type>DiskDrive</Type><State>OK</State>"
                      u"<CompanyName></CompanyName></Hardware></HardwareInfo></DeviceInfoType>" GOLDEN_TAIL}}};
}

// The same devices with their details: the slot in DeviceID, the vendor in CompanyName.
inline ListCase<_DeviceInfoFull> HardwareDevicesFull() {
    const ListCase<_DeviceInfo> fixed = HardwareDevices();
    // The vector value-initialises its elements, so details that are not set below are empty
    // texts.
    std::vector<_DeviceInfoFull> records(fixed.records.size());
    for (size_t i = 0; i < records.size(); ++i) records[i].Record = fixed.records[i];
    // Index 1 is the named device of HardwareDevices; a change of the order there must be followed
    // here.
    Set(records[1].DeviceID, "0000:00:03.0");
    // Neither this nor the driver below has an element in the report, so the expected text shows
    // only the slot and the vendor of the details.
    Set(records[1].VendorProductID, "1af4:1001");
    Set(records[1].Vendor, "Red Hat & \"Co\" " GBK_GONGSI);
    Set(records[1].Driver, "virtio-pci");
    Set(records[0].DeviceID, "0000:00:04.0");  // nameless: left out all the same
    return {
        1,
        records,
        {GOLDEN_MQ(u"HARDWARE"),
         {GOLDEN_HEAD u"<DeviceInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HardwareInfo><Hardware><DeviceID>0000:00:03.0</DeviceID>"
                      u"<Name>Disk &amp; &quot;SSD&quot; 中文</Name><Type>DiskDrive</Type><State>OK</State>"
                      u"<CompanyName>Red Hat &amp; &quot;Co&quot; 公司</CompanyName></Hardware></HardwareInfo>"
                      u"</DeviceInfoType>" GOLDEN_TAIL}}};
}

inline ListCase<_HostSystemPatch> InstalledPatches() {
    // Several elements are put together from two fields. Name alone is PatchTitle, PatchName with
    // KB in front is PatchKBID, and both together give the PatchName element: the title followed
    // by (KB5001234).
    _HostSystemPatch p{};
    Set(p.Name, "Update & \"Fix\" " GBK_ZHONGWEN);
    Set(p.PatchName, "5001234");
    // Information goes to PatchInfo and the comment below to PatchDes. The name PatchInfo occurs
    // twice in the text, once as the list around the patches and once as this inner element.
    Set(p.Information, "info<1>");
    Set(p.Comment, "desc 'x'");
    p.Level = 3;
    // Month/day/year is turned into year-month-day without padding: 1/2/2024 becomes 2024-1-2. The
    // two-digit parts of the next date, 12/31/2023, show that the month and the day are swapped in
    // correctly.
    Set(p.InstalledOn, "1/2/2024");
    Set(p.PubDate, "12/31/2023");
    Set(p.Msid, "MS24-001");
    Set(p.InstalledBy, "not written");
    // PatchSize is 0 in the text although no size is set on the record.
    return {
        0,
        {p},
        {GOLDEN_MQ(u"SYSTEMPATCH"),
         {GOLDEN_HEAD u"<PatchInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><PatchInfo><Patch>"
                      u"<PatchName>Update &amp; &quot;Fix&quot; 中文(KB5001234)</PatchName>"
                      u"<PatchTitle>Update &amp; &quot;Fix&quot; 中文</PatchTitle><PatchKBID>KB5001234</PatchKBID>"
                      u"<PatchInfo>info&lt;1&gt;</PatchInfo><PatchMsid>MS24-001</PatchMsid>"
                      u"<PatchLevel>3</PatchLevel><PubDate>2023-12-31</PubDate><PatchSize>0</PatchSize>"
                      u"<InstallTime>2024-1-2</InstallTime><PatchDes>desc &apos;x&apos;</PatchDes></Patch>"
                      u"</PatchInfo></PatchInfoType>" GOLDEN_TAIL}}};
}

inline ListCase<_HostAccountInfo> Accounts() {
    // The record's LoginTime is written as LastLoginTime, without a change of format. The action
    // code 2 covers the word Update for a list kind.
    _HostAccountInfo a{};
    Set(a.AccountName, "Jo&e");
    Set(a.AccountType, "Admin");
    // Quotes at both ends of a value must come out as entities, not be taken for delimiters and
    // dropped.
    Set(a.AccountStatus, "\"on\"");
    Set(a.FullName, GBK_ZHANGSAN);
    Set(a.Remark, "<r>");
    Set(a.LoginTime, "2024-01-01 10:00");
    Set(a.PwdExpire, "not written");
    return {
        2,
        {a},
        {GOLDEN_MQ(u"ACCOUNT"),
         {GOLDEN_HEAD u"<HostAccountInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HostAccountInfo><HostAccount><Name>Jo&amp;e</Name><Type>Admin</Type>"
                      u"<Status>&quot;on&quot;</Status><FullName>张三</FullName><Remark>&lt;r&gt;</Remark>"
                      u"<LastLoginTime>2024-01-01 10:00</LastLoginTime></HostAccount></HostAccountInfo>"
                      u"</HostAccountInfoType>" GOLDEN_TAIL}}};
}

// The action text is always "Update", whatever the mask.
inline BaseInfoCase BaseInformation() {
    // The text lists all fields, not only those flagged in the mask: the mask is 5, yet the
    // antivirus fields and the department are there as well.
    _HostBaseInfo b{};
    Set(b.HostName, "PC&1");
    Set(b.SystemVersion, "Windows 10");
    Set(b.OSInstallTime, "2020-05-06");
    Set(b.IP, "10.0.0.1");
    Set(b.MAC, "00-11-22-33-44-55");
    // Written as ManageUser. The elements keep an order of their own, so DeviceType comes before
    // NetState although the fields are set the other way round.
    Set(b.Username, "\"li\"");
    Set(b.Department, GBK_YANFA);
    Set(b.Netstate, "1");
    Set(b.DeviceType, "PC");
    Set(b.ClientVer, "3.0");
    Set(b.SafeLevel, "2");
    Set(b.AntiVirusDisPlayName, "AV");
    Set(b.AntiVirusCompanyName, "AV Co");
    Set(b.AntiVirusVer, "1.2");
    Set(b.AntiVirusDBVer, "2024");
    // OsType reads 1, while DeviceID, OsVersion and IEVersion are empty; none of the four has a
    // field of that name set above.
    return {
        5u,
        b,
        {GOLDEN_MQ(u"BASE"),
         {GOLDEN_HEAD u"<BasicAssetsType action=\"Update\"><Reporter>" GOLDEN_REPORTER u"</Reporter><BasicAssetsInfo><HostName>PC&amp;1</HostName>"
                      u"<SystemVersion>Windows 10</SystemVersion><IP>10.0.0.1</IP><Mac>00-11-22-33-44-55</Mac>"
                      u"<ManageUser>&quot;li&quot;</ManageUser><Department>研发</Department>"
                      u"<DeviceType>PC</DeviceType><NetState>1</NetState><ClientVersion>3.0</ClientVersion>"
                      u"<SafeLevel>2</SafeLevel><DeviceID></DeviceID><OsVersion></OsVersion><OsType>1</OsType>"
                      u"<OsInstTime>2020-05-06</OsInstTime><IEVersion></IEVersion><AntiVirusName>AV</AntiVirusName>"
                      u"<AntiVirusCompany>AV Co</AntiVirusCompany><AntiVirusVer>1.2</AntiVirusVer>"
                      u"<AntiVirusDBVer>2024</AntiVirusDBVer></BasicAssetsInfo></BasicAssetsType>" GOLDEN_TAIL}}};
}

// The opening, action included, is one fixed literal.
inline ListCase<_HostGroupInfo> Groups() {
    // The outer element is the one of the accounts, so only the message type and the inner
    // HostGroupInfo tell the two kinds apart. The space behind the equals sign belongs to the
    // literal and has to stay for the comparison to hold.
    _HostGroupInfo g{};
    Set(g.Name, "Admins&");
    Set(g.Desc, "\"" GBK_GUANLI "\"");
    Set(g.Accounts, "not written");
    // Code 0 would give Add, but the text holds no action placeholder, so the word remains Update
    // for any code.
    return {
        0,
        {g},
        {GOLDEN_MQ(u"ACCOUNTGROUP"),
         {GOLDEN_HEAD u"<HostAccountInfoType action= \"Update\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HostGroupInfo><HostGroup><Name>Admins&amp;</Name>"
                      u"<Desc>&quot;管理&quot;</Desc></HostGroup></HostGroupInfo></HostAccountInfoType>" GOLDEN_TAIL}}};
}

inline ListCase<_NetshareInfo> NetworkShares() {
    // Backslashes need no escaping in XML, so the path differs from the record only by its
    // conversion from GBK. The share's fields get the element names ShareName, SharePath and
    // ShareMode.
    _NetshareInfo n{};
    Set(n.Name, "share&");
    Set(n.Path, "C:\\" GBK_GONGXIANG);
    Set(n.Mode, "\"rw\"");
    return {
        0,
        {n},
        {GOLDEN_MQ(u"NETSHARE"),
         {GOLDEN_HEAD u"<NetshareInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><NetshareInfo><Netshare><ShareName>share&amp;</ShareName>"
                      u"<SharePath>C:\\共享</SharePath><ShareMode>&quot;rw&quot;</ShareMode></Netshare>"
                      u"</NetshareInfo></NetshareInfoType>" GOLDEN_TAIL}}};
}

// One message per service.
inline ListCase<_ServiceInfo> Services() {
    // The two services differ in each coded field, so both messages together show two outcomes for
    // the status, the start type and the login type.
    _ServiceInfo a{}, b{};
    Set(a.DisplayName, "Svc &\"A\"");
    Set(a.Name, "svcA");
    Set(a.Description, GBK_MIAOSHU);
    Set(a.Company, "Co");
    Set(a.Path, "not written");
    // 16 is the Windows code of a service with its own process. Start type 2 is written as 自动, and
    // status 4, running, becomes 1.
    a.Type = 16;
    a.StartType = 2;
    a.Status = 4;
    Set(b.DisplayName, "B<");
    Set(b.Name, "svcB");
    // 272 is 256 + 16. The text for desktop interaction is written, so the 256 part decides over
    // the 16 that service a has alone.
    b.Type = 272;
    // Start type 0 has no word of its own here and gives 未知类型.
    b.StartType = 0;
    // Status 1, stopped, is written as 0, so the status in the report is not the number from the
    // record.
    b.Status = 1;
    // The texts follow the records: svcA first, then svcB. Each message is a complete document
    // with its own head, reporter and tail.
    return {
        0,
        {a, b},
        {GOLDEN_MQ(u"SERVICE"),
         {GOLDEN_HEAD u"<RunTimeServiceType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><ServiceInfo><Service><ServiceName>svcA</ServiceName><Describe>描述</Describe>"
                      u"<Company>Co</Company><ServiceStatus>1</ServiceStatus><StartType>自动</StartType>"
                      u"<LoginType>Service that runs in its own process</LoginType>"
                      u"<DisplayName>Svc &amp;&quot;A&quot;</DisplayName></Service></ServiceInfo>"
                      u"</RunTimeServiceType>" GOLDEN_TAIL,
          GOLDEN_HEAD u"<RunTimeServiceType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><ServiceInfo><Service><ServiceName>svcB</ServiceName><Describe></Describe>"
                      u"<Company></Company><ServiceStatus>0</ServiceStatus><StartType>未知类型</StartType>"
                      u"<LoginType>The service can interact with the desktop</LoginType>"
                      u"<DisplayName>B&lt;</DisplayName></Service></ServiceInfo></RunTimeServiceType>" GOLDEN_TAIL}}};
}

inline ListCase<_JobInfo> ScheduledJobs() {
    // Jobs go out under the same message type as the missing patches, so a reader has to tell them
    // apart by the element PlanType or LeakInfoType.
    _JobInfo j{};
    Set(j.Name, "job&1");
    // Passed on as it is into IconBase64; the report does not encode it again.
    Set(j.Icon, "aWNvbg==");
    Set(j.Sign, "\"signed\"");
    Set(j.Path, "C:\\t.exe");
    Set(j.Company, GBK_GONGSI);
    return {
        0,
        {j},
        {GOLDEN_MQ(u"SYSTEMUNPATCH"),
         {GOLDEN_HEAD u"<PlanType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><PlanName>job&amp;1</PlanName><IconBase64>aWNvbg==</IconBase64>"
                      u"<ProcSign>&quot;signed&quot;</ProcSign><Path>C:\\t.exe</Path><Company>公司</Company>"
                      u"</Item></Items></PlanType>" GOLDEN_TAIL}}};
}

inline ListCase<_DriverInfo> Drivers() {
    // The quotes around the path are part of the value and are escaped, while the backslash stays.
    // Name and Sign become DriverName and DriverSign, but Path and Company keep their names.
    _DriverInfo d{};
    Set(d.Name, "drv&");
    Set(d.Sign, GBK_QIANMING);
    Set(d.Path, "\"C:\\d.sys\"");
    Set(d.Company, "MS");
    return {
        0,
        {d},
        {GOLDEN_MQ(u"DRIVER"),
         {GOLDEN_HEAD u"<ConfigDriverType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><DriverInfo><Driver><DriverName>drv&amp;</DriverName>"
                      u"<DriverSign>签名</DriverSign><Path>&quot;C:\\d.sys&quot;</Path><Company>MS</Company>"
                      u"</Driver></DriverInfo></ConfigDriverType>" GOLDEN_TAIL}}};
}

inline ListCase<SPIInfo> NetworkServiceProviders() {
    // The elements are called ServerName, ServerSign and ServerPath. The outer list uses the
    // general Items and Item, not names of this kind.
    SPIInfo s{};
    Set(s.Name, "spi&");
    Set(s.Sign, "s");
    Set(s.Path, GBK_LUJING);
    Set(s.Company, "\"c\"");
    return {
        0,
        {s},
        {GOLDEN_MQ(u"SPI"),
         {GOLDEN_HEAD u"<SPIType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><ServerName>spi&amp;</ServerName><ServerSign>s</ServerSign>"
                      u"<ServerPath>路径</ServerPath><Company>&quot;c&quot;</Company></Item></Items>"
                      u"</SPIType>" GOLDEN_TAIL}}};
}

// No Icon element.
inline ListCase<_AutoStartInfo> AutorunItems() {
    _AutoStartInfo a{};
    Set(a.Name, "run&");
    // Set on purpose: the text would differ if the icon were written, which an empty field might
    // not show as clearly.
    Set(a.Icon, "ICON");
    Set(a.Sign, "\"s\"");
    Set(a.Path, "p");
    Set(a.Company, GBK_GONGSI);
    // The outer element has two spaces before the action attribute. The comparison is exact, so
    // they must not be tidied to one.
    return {
        0,
        {a},
        {GOLDEN_MQ(u"AUTORUN"),
         {GOLDEN_HEAD u"<AutoStartType  action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><ProcName>run&amp;</ProcName><ProcSign>&quot;s&quot;</ProcSign>"
                      u"<Path>p</Path><Company>公司</Company></Item></Items></AutoStartType>" GOLDEN_TAIL}}};
}

// The process kind has no body; no monitor produces it.
inline ListCase<_ProcessInfo> Processes() {
    _ProcessInfo p{};
    // The name must not appear in the text: ProcessInfo stays empty even for a filled record.
    Set(p.Name, "p&q");
    return {
        0,
        {p},
        {GOLDEN_MQ(u"PROCESS"),
         {GOLDEN_HEAD u"<RunTimeProcessType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><ProcessInfo></ProcessInfo></RunTimeProcessType>" GOLDEN_TAIL}}};
}

inline ListCase<_ArpInfo> ArpTable() {
    _ArpInfo a{};
    Set(a.IP, "10.0.0.2");
    // Not a real address: the report escapes the value like any other text and does not check its
    // form.
    Set(a.MAC, "aa&bb");
    // The quotes around the Chinese bytes show that escaping and conversion work side by side in
    // one field.
    Set(a.State, "\"" GBK_DONGTAI "\"");
    return {
        0,
        {a},
        {GOLDEN_MQ(u"ARP"),
         {GOLDEN_HEAD u"<ArpType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><IP>10.0.0.2</IP><MAC>aa&amp;bb</MAC>"
                      u"<State>&quot;动态&quot;</State></Item></Items></ArpType>" GOLDEN_TAIL}}};
}

// Only the first record is reported.
inline ListCase<_SafeConfigInfo> SecurityConfiguration() {
    _SafeConfigInfo first{}, second{};
    Set(first.AccountOutDate, "never&");
    Set(first.LastPwdSetTime, "\"t\"");
    Set(first.PwdOutDate, GBK_CONGBU);
    Set(first.PwdChg, "1");
    // The state is signed and must come out as -1, not as a large unsigned number.
    first.PwdState = -1;
    // A second record that is easy to spot, should it ever get into the text.
    Set(second.AccountOutDate, "ignored");
    return {
        2,
        {first, second},
        {GOLDEN_MQ(u"SAFECONFIG"),
         {GOLDEN_HEAD u"<SafeConfigType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Item><AccountOutDate>never&amp;</AccountOutDate>"
                      u"<LastPwdSetTime>&quot;t&quot;</LastPwdSetTime><PwdOutDate>从不</PwdOutDate>"
                      u"<PwdChg>1</PwdChg><PwdState>-1</PwdState></Item></SafeConfigType>" GOLDEN_TAIL}}};
}

// Only the first of the two records is reported.
inline ListCase<_SafeStrategyInfo> SecurityPolicyOfTwoRecords() {
    // Filled by position, so the numbers depend on the field order of the struct. Each value is
    // different and lands in its own element: 1, 30, 8, 5 and -2, from CheckLevel to UseGuest.
    const _SafeStrategyInfo first{1, 30, 8, 5, -2};
    // Uses a number that the first record does not have, so a mix-up of the two is visible.
    const _SafeStrategyInfo second{9, 9, 9, 9, 9};
    return {
        2,
        {first, second},
        {GOLDEN_MQ(u"SAFEPOLICY"),
         {GOLDEN_HEAD u"<SafePolicyType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Item><CheckLevel>1</CheckLevel><PwdChgInterval>30</PwdChgInterval>"
                      u"<PwdMinLen>8</PwdMinLen><PwdHistoryNum>5</PwdHistoryNum><UseGuest>-2</UseGuest></Item>"
                      u"</SafePolicyType>" GOLDEN_TAIL}}};
}

inline ListCase<_UsbInfo> UsbMedia() {
    // Two fields share one element: PIDVID is PID_VID followed by the serial number in brackets,
    // so 1234_5678 and SN&1 give 1234_5678(SN&amp;1).
    _UsbInfo u{};
    Set(u.FirstUsedTime, "not written");
    Set(u.SN, "SN&1");
    Set(u.Name, "U" GBK_PAN "&");
    Set(u.Type, "\"Removable\"");
    // Neither the number of uses nor the first use has an element, so changing them must leave the
    // report as it is.
    u.UsedTimes = 3;
    Set(u.PID_VID, "1234_5678");
    // As with the autorun items, the two spaces before the action attribute are part of the exact
    // text.
    return {
        0,
        {u},
        {GOLDEN_MQ(u"USB"),
         {GOLDEN_HEAD u"<USBDeviceType  action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><USBDevice><Item><Name>U盘&amp;</Name><Type>&quot;Removable&quot;</Type>"
                      u"<PIDVID>1234_5678(SN&amp;1)</PIDVID></Item></USBDevice></USBDeviceType>" GOLDEN_TAIL}}};
}

inline ListCase<_IEPluginInfo> BrowserPlugins() {
    // The elements come as Name, Sign, Path and Company, which is not the order of the lines
    // below; the report fixes the order.
    _IEPluginInfo p{};
    Set(p.Name, "plug&");
    Set(p.Company, GBK_GONGSI);
    Set(p.Path, "p");
    Set(p.Sign, "\"s\"");
    return {
        0,
        {p},
        {GOLDEN_MQ(u"IEPLUGIN"),
         {GOLDEN_HEAD u"<IEPluginType  action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><Name>plug&amp;</Name><Sign>&quot;s&quot;</Sign><Path>p</Path>"
                      u"<Company>公司</Company></Item></Items></IEPluginType>" GOLDEN_TAIL}}};
}

// Only the first record is reported.
inline ListCase<_SysResource> ResourceUsage() {
    _SysResource s{};
    // The sizes and the usage are texts, so the report passes them on without calculating or
    // adding units. The percent sign stays as it is and only the ampersand is escaped.
    Set(s.cpuUsage, "5%&");
    Set(s.memTotal, "\"8G\"");
    Set(s.memFree, GBK_ZHONGWEN);
    Set(s.diskTotal, "100");
    Set(s.diskFree, "50");
    Set(s.sysDiskTotal, "40");
    Set(s.sysDiskFree, "20");
    Set(s.networkUsage, "1");
    Set(s.bandwidth, "100M");
    Set(s.logicdisknum, "not written");
    // The second record is empty. If it were reported, a second set of empty elements would follow
    // the first.
    return {
        0,
        {s, _SysResource{}},
        {GOLDEN_MQ(u"SYSRESOURCE"),
         {GOLDEN_HEAD u"<SysResourceType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><SysResourceInfo><CpuUsage>5%&amp;</CpuUsage>"
                      u"<MemTotal>&quot;8G&quot;</MemTotal><MemFree>中文</MemFree><DiskTotal>100</DiskTotal>"
                      u"<DiskFree>50</DiskFree><SysDiskTotal>40</SysDiskTotal><SysDiskFree>20</SysDiskFree>"
                      u"<NetworkUsage>1</NetworkUsage><Bandwidth>100M</Bandwidth></SysResourceInfo>"
                      u"</SysResourceType>" GOLDEN_TAIL}}};
}

// One message per missing patch; the size needs all 64 bits.
inline ListCase<_PatchInstLeak> MissingPatches() {
    _PatchInstLeak a{}, b{};
    // Stored without the prefix; the report adds KB and builds LeakName from the title and this
    // number, as for the installed patches.
    Set(a.PatchKBID, "4012345");
    Set(a.PatchName, "Fix & \"X\" " GBK_ZHONGWEN);
    Set(a.PubDate, "1/2/2023");  // written as it stands
    a.Level = 2;
    // The affected products go to LeakInfo and the detail to LeakDescript. As with PatchInfo, the
    // name LeakInfo is used for the list and for the inner element.
    Set(a.PatchAffect, "<affect>");
    Set(a.Detail, "detail");
    Set(a.Suggestion, "not written");
    // More than 4294967296, the range of 32 bits; cut to 32 bits it would read 705032704.
    a.Size = 5000000000;
    Set(a.Msid, "MS-1");
    Set(b.PatchKBID, "1");
    Set(b.PatchName, "T");
    // Negative values are written with their sign, for the level as well as for the size. The
    // texts left unset here give empty elements, so each message has the same set of elements.
    b.Level = -1;
    b.Size = -1;
    return {
        0,
        {a, b},
        {GOLDEN_MQ(u"SYSTEMUNPATCH"),
         {GOLDEN_HEAD u"<LeakInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><LeakInfo><Leak><LeakName>Fix &amp; &quot;X&quot; 中文(KB4012345)</LeakName>"
                      u"<LeakTitle>Fix &amp; &quot;X&quot; 中文</LeakTitle><LeakKBID>KB4012345</LeakKBID>"
                      u"<LeakInfo>&lt;affect&gt;</LeakInfo><LeakSize>5000000000</LeakSize>"
                      u"<PubDate>1/2/2023</PubDate><Msid>MS-1</Msid><LeakDescript>detail</LeakDescript>"
                      u"<LeakLevel>2</LeakLevel></Leak></LeakInfo></LeakInfoType>" GOLDEN_TAIL,
          GOLDEN_HEAD u"<LeakInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><LeakInfo><Leak><LeakName>T(KB1)</LeakName><LeakTitle>T</LeakTitle>"
                      u"<LeakKBID>KB1</LeakKBID><LeakInfo></LeakInfo><LeakSize>-1</LeakSize><PubDate></PubDate>"
                      u"<Msid></Msid><LeakDescript></LeakDescript><LeakLevel>-1</LeakLevel></Leak></LeakInfo>"
                      u"</LeakInfoType>" GOLDEN_TAIL}}};
}

// Only the first record is reported: nine groups, the memory number among them.
inline ListCase<_HostHardware> HardwareSummary() {
    // Each group is one Item that joins its fields without a separator, so MB and ASUS give
    // MBASUS. Only the processor and the hard disk have labels within their text.
    _HostHardware h{};
    Set(h.CPU, "Intel&");
    Set(h.CPUText, "\"GenuineIntel\"");
    Set(h.Mem, "8GB");
    Set(h.MemText, "DDR4");
    // 2 to the power of 33, too large for 32 bits. It is put straight behind the texts: 8GB, DDR4
    // and the number give 8GBDDR48589934592.
    h.MemNumber = 8589934592;
    Set(h.MainBord, "MB");
    Set(h.MainBordText, "ASUS");
    Set(h.HardDiskText1, "WD");
    Set(h.HardDiskText2, "500G");
    // The serial number follows the two disk texts after a space and its label: WD500G 序列号：SN1.
    Set(h.HDSN, "SN1");
    Set(h.DisplayCard, "NV");
    Set(h.DisplayCardText, "1GB");
    Set(h.Display, "Dell");
    Set(h.DisplayText, "24in");
    Set(h.Bios, "AMI");
    Set(h.BiosText, "v1");
    Set(h.NetCard, "Realtek");
    Set(h.NetCardText, "1G");
    // The two computer texts come before the Computer field, the other way round from the groups
    // above: 联想, T and PC give 联想TPC.
    Set(h.ComputerText1, GBK_LIANXIANG);
    Set(h.ComputerText2, "T");
    Set(h.Computer, "PC");
    _HostHardware ignored{};
    Set(ignored.CPU, "ignored");
    return {
        0,
        {h, ignored},
        {GOLDEN_MQ(u"KEYINFO"),
         {GOLDEN_HEAD u"<HardwareInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HardwareInfo><CPU><Item>型号：Intel&amp; 厂商：&quot;GenuineIntel&quot;</Item>"
                      u"</CPU><Memory><Item>8GBDDR48589934592</Item></Memory><MainBoard><Item>MBASUS</Item>"
                      u"</MainBoard><HardDisk><Item>WD500G 序列号：SN1</Item></HardDisk>"
                      u"<DisplayCard><Item>NV1GB</Item></DisplayCard><Display><Item>Dell24in</Item></Display>"
                      u"<Bios><Item>AMIv1</Item></Bios><NetCard><Item>Realtek1G</Item></NetCard>"
                      u"<Computer><Item>联想TPC</Item></Computer></HardwareInfo></HardwareInfoType>" GOLDEN_TAIL}}};
}

inline ListCase<_LoginInfo> LogonItems() {
    // Name and path are written as LoginName and LoginPath, the company under its plain name, and
    // the path comes before the company.
    _LoginInfo l{};
    Set(l.Name, "logon&");
    Set(l.Company, GBK_GONGSI);
    Set(l.Path, "\"p\"");
    return {
        0,
        {l},
        {GOLDEN_MQ(u"WINLOGON"),
         {GOLDEN_HEAD u"<LoginType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Items><Item><LoginName>logon&amp;</LoginName><LoginPath>&quot;p&quot;</LoginPath>"
                      u"<Company>公司</Company></Item></Items></LoginType>" GOLDEN_TAIL}}};
}

inline ListCase<_NetInterfaceInfo> NetInterfaces() {
    // Both interfaces go into one message, unlike services, which get a message each. The first
    // has all fields set and the second almost none.
    _NetInterfaceInfo a{}, b{};
    Set(a.Name, "eth0&");
    Set(a.MAC, "02-FC-00-00-00-01");
    // Several addresses are one text joined by a comma; the report does not split them into
    // elements.
    Set(a.Addresses, "192.0.2.2/24,fd00::2/64");
    Set(a.Gateway, "192.0.2.1");
    Set(a.DNS, "10.0.0.53");
    Set(a.State, "up");
    // The sign is kept: -1 is written as a number and not turned into an empty element.
    a.Speed = -1;
    a.MTU = 1400;
    Set(a.Driver, "\"virtio_net\"");
    Set(a.Type, "physical");
    Set(b.Name, GBK_ZHONGWEN);
    // With only name and speed set, the other texts give empty elements but the MTU gives 0: an
    // unset number is still written.
    b.Speed = 1000;
    return {
        2,
        {a, b},
        {GOLDEN_MQ(u"NETINTERFACE"),
         {GOLDEN_HEAD u"<NetInterfaceType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><NetInterfaceInfo><NetInterface><Name>eth0&amp;</Name>"
                      u"<MAC>02-FC-00-00-00-01</MAC><Addresses>192.0.2.2/24,fd00::2/64</Addresses>"
                      u"<Gateway>192.0.2.1</Gateway><DNS>10.0.0.53</DNS><State>up</State><Speed>-1</Speed>"
                      u"<MTU>1400</MTU><Driver>&quot;virtio_net&quot;</Driver><Type>physical</Type></NetInterface>"
                      u"<NetInterface><Name>中文</Name><MAC></MAC><Addresses></Addresses><Gateway></Gateway>"
                      u"<DNS></DNS><State></State><Speed>1000</Speed><MTU>0</MTU><Driver></Driver><Type></Type>"
                      u"</NetInterface></NetInterfaceInfo></NetInterfaceType>" GOLDEN_TAIL}}};
}

inline ListCase<_FileSystemInfo> FileSystems() {
    _FileSystemInfo f{};
    Set(f.Device, "/dev/sdb1");
    // The Chinese text stands between plain path parts, so conversion has to handle mixed bytes
    // within one field.
    Set(f.MountPoint, "/media/" GBK_PAN " & \"usb\"");
    Set(f.Type, "ext4");
    f.ReadOnly = 1;
    // Far above the 32-bit range, so the size has to stay a 64-bit number all the way to the text.
    f.TotalSize = 5'000'000'000'000;
    // Zero is a real value for a full file system and is written as 0, not left out.
    f.FreeSize = 0;
    return {
        0,
        {f},
        {GOLDEN_MQ(u"FILESYSTEM"),
         {GOLDEN_HEAD u"<FileSystemType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><FileSystemInfo><FileSystem><Device>/dev/sdb1</Device>"
                      u"<MountPoint>/media/盘 &amp; &quot;usb&quot;</MountPoint><Type>ext4</Type>"
                      u"<TotalSize>5000000000000</TotalSize><FreeSize>0</FreeSize><ReadOnly>1</ReadOnly>"
                      u"</FileSystem></FileSystemInfo></FileSystemType>" GOLDEN_TAIL}}};
}

inline ListCase<_ListenPortInfo> ListenPorts() {
    // Pid, ProcessName and ExePath become ProcId, ProcName and ProcPath. Code 1 makes this a
    // Delete in process, and the full record is written for it all the same.
    _ListenPortInfo p{};
    Set(p.Protocol, "tcp6");
    Set(p.Address, "::");
    p.Port = 22;
    p.Pid = 812;
    // Angle brackets from a process name must be escaped, or they would open an element inside the
    // report.
    Set(p.ProcessName, "sshd<" GBK_GUANLI ">");
    Set(p.ExePath, "/usr/sbin/sshd's");
    return {
        1,
        {p},
        {GOLDEN_MQ(u"LISTENPORT"),
         {GOLDEN_HEAD u"<ListenPortType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><ListenPortInfo><ListenPort><Protocol>tcp6</Protocol><Address>::</Address>"
                      u"<Port>22</Port><ProcId>812</ProcId><ProcName>sshd&lt;管理&gt;</ProcName>"
                      u"<ProcPath>/usr/sbin/sshd&apos;s</ProcPath></ListenPort></ListenPortInfo></ListenPortType>" GOLDEN_TAIL}}};
}

// Only the first record is reported.
inline ListCase<_VirtualizationInfo> Virtualization() {
    _VirtualizationInfo first{}, second{};
    Set(first.Virtualization, "docker");
    Set(first.Type, "container");
    Set(first.Container, "docker");
    // The host's side is a value of its own next to the container, so both can be filled at once.
    // This field also carries the characters to be escaped and the Chinese text.
    Set(first.Hypervisor, "kvm&" GBK_YOUSHI);
    // Must not appear in the text; the report holds a single Item without a list around it.
    Set(second.Virtualization, "ignored");
    return {
        2,
        {first, second},
        {GOLDEN_MQ(u"VIRTUALIZATION"),
         {GOLDEN_HEAD u"<VirtualizationType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><Item><Virtualization>docker</Virtualization><Type>container</Type>"
                      u"<Container>docker</Container><Hypervisor>kvm&amp;有时</Hypervisor></Item>"
                      u"</VirtualizationType>" GOLDEN_TAIL}}};
}

// Two packages in one report, for each action.
inline ListCase<_ProcessorInfo> Processors(uint32_t action) {
    // The action is only stored in the case, while the text keeps its placeholder. One set of
    // literals therefore serves each action a test asks for.
    _ProcessorInfo a{}, b{};
    // Socket 0 is a valid number and is written, not treated as missing.
    a.SocketId = 0;
    a.Cores = 14;
    a.Threads = 28;
    // Taken from its own field and not from the name, which says 2.40GHz. SpeedSource goes with it
    // as a separate element.
    a.SpeedMHz = 3300;
    Set(a.Name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    Set(a.Vendor, "Intel");
    Set(a.Architecture, "x86_64");
    Set(a.Family, "6");
    Set(a.Model, "79");
    Set(a.Stepping, "1");
    Set(a.SpeedSource, "max");
    // The second package leaves several fields unset: the speed is then written as 0, and the
    // architecture, family, model and speed source as empty elements.
    b.SocketId = 1;
    b.Cores = 1;
    b.Threads = 1;
    Set(b.Name, "\"Cortex\" & " GBK_ZHONGWEN);
    Set(b.Vendor, "<ARM>");
    Set(b.Stepping, "r0p3");
    return {
        action,
        {a, b},
        {GOLDEN_MQ(u"PROCESSOR"),
         {GOLDEN_HEAD u"<ProcessorInfoType action=\"" GOLDEN_ACTION u"\"><Reporter>" GOLDEN_REPORTER u"</Reporter><ProcessorInfo><Processor><SocketId>0</SocketId>"
                      u"<Name>Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz</Name><Vendor>Intel</Vendor>"
                      u"<Architecture>x86_64</Architecture><Cores>14</Cores><Threads>28</Threads><Family>6</Family>"
                      u"<Model>79</Model><Stepping>1</Stepping><SpeedMHz>3300</SpeedMHz><SpeedSource>max</SpeedSource>"
                      u"</Processor><Processor><SocketId>1</SocketId><Name>&quot;Cortex&quot; &amp; 中文</Name>"
                      u"<Vendor>&lt;ARM&gt;</Vendor><Architecture></Architecture><Cores>1</Cores><Threads>1</Threads>"
                      u"<Family></Family><Model></Model><Stepping>r0p3</Stepping><SpeedMHz>0</SpeedMHz>"
                      u"<SpeedSource></SpeedSource></Processor></ProcessorInfo></ProcessorInfoType>" GOLDEN_TAIL}}};
}

// The action text is always "Add"; the owner comes from AppInfo.
inline HistoryCase History() {
    // By position these are the owner, the disk serial, the system version and its install time;
    // the text has them in another order. The message type is the one of the hardware devices, so
    // HistoryInfoType is what marks this report.
    return {
        u"王&\"五\"",
        u"WD-123",
        u"Windows 10 Pro",
        u"2020-05-06 10:00:00",
        {GOLDEN_MQ(u"HARDWARE"),
         {GOLDEN_HEAD u"<HistoryInfoType action=\"Add\"><Reporter>" GOLDEN_REPORTER u"</Reporter><HistoryInfo><UserName>王&amp;&quot;五&quot;</UserName>"
                      u"<OSInstallTime>2020-05-06 10:00:00</OSInstallTime><OSVersion>Windows 10 Pro</OSVersion>"
                      u"<HDSerial>WD-123</HDSerial></HistoryInfo></HistoryInfoType>" GOLDEN_TAIL}}};
}

// The reporter is the first argument, not the terminal identifier.
inline UserAssetsCase UserAssets() {
    // The reporter holds two parts joined by a bar and is already written out in the text below.
    // The message type is shared with the hardware summary; UserAssetsType tells them apart.
    return {u"R-1|K-2",
            u"00-11-22-33-44-55",
            u"张三&",
            {GOLDEN_MQ(u"KEYINFO"),
             {GOLDEN_HEAD u"<UserAssetsType action=\"Add\"><Reporter>R-1|K-2</Reporter><UserInfo>"
                          u"<Mac>00-11-22-33-44-55</Mac><UserIdentity>张三&amp;</UserIdentity></UserInfo>"
                          u"</UserAssetsType>" GOLDEN_TAIL}}};
}

}  // namespace golden
