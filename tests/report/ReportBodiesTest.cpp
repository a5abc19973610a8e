// The body of every report kind, checked as whole pushed texts: each golden
// case sends a small record through the real sink and compares every message
// with the text written out by hand. Record texts are in GBK (the ANSI code
// page of the machines this runs on) and carry an ampersand, a quote and
// Chinese text, so escaping and conversion are checked in every kind.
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
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

#define HEAD u"<CorvaneTelkin><AssetsReport>"
#define TAIL u"</AssetsReport></CorvaneTelkin>"
#define MQ(suffix) u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-" suffix

// GBK bytes of the Chinese texts used below.
#define GBK_ZHONGWEN "\xD6\xD0\xCE\xC4"   // 中文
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

template <size_t N>
void Set(char (&field)[N], std::string_view text) {
    hostres::SetFieldText(field, text);
}

struct Golden {
    const char* kind;
    std::function<void(CHostResReport&)> send;
    const char16_t* type;
    std::vector<std::u16string> texts;  // one per message, in order
};

std::vector<Golden> GoldenCases() {
    return {
        {"Software",
         [](CHostResReport& r) {
             _HostSoftware s{};
             Set(s.SoftwareSize, "12 MB");
             Set(s.SoftwareName, "A&B \"Pro\" " GBK_ZHONGWEN);
             Set(s.InstallDate, "20240102");
             Set(s.InstallPath, "C:\\Program Files\\AB");
             Set(s.SoftwareState, "1");
             Set(s.companyName, "AB 'Co'");
             Set(s.version, "1.0");
             Set(s.useDate, "2024-01-03");
             Set(s.frequency, "5");
             Set(s.runIcon, "not written");
             r.OnHostResChanged(0, std::vector<_HostSoftware>{s});
         },
         MQ(u"SOFTWARE"),
         {HEAD u"<SoftewareInfoType action=\"Add\"><Reporter>T-1</Reporter><SoftwareInfo><Software>"
               u"<Size>12 MB</Size><Name>A&amp;B &quot;Pro&quot; 中文</Name><InstallDate>20240102</InstallDate>"
               u"<InstallPath>C:\\Program Files\\AB</InstallPath><State>1</State>"
               u"<CompanyName>AB &apos;Co&apos;</CompanyName><Version>1.0</Version><UseDate>2024-01-03</UseDate>"
               u"<Frequency>5</Frequency></Software></SoftwareInfo></SoftewareInfoType>" TAIL}},
        {"HardwareDevices",
         [](CHostResReport& r) {
             _DeviceInfo named{}, nameless{}, onlyControlBytes{};
             Set(named.HardwareName, "Disk & \"SSD\" " GBK_ZHONGWEN);
             Set(named.HardwareType, "DiskDrive");
             Set(named.HardwareState, "OK");
             Set(nameless.HardwareType, "Nameless");
             Set(onlyControlBytes.HardwareName, "\x01\x1F");  // empty once escaped
             Set(onlyControlBytes.HardwareType, "Controls");
             r.OnHostResChanged(1, std::vector<_DeviceInfo>{nameless, named, onlyControlBytes});
         },
         MQ(u"HARDWARE"),
         {HEAD u"<DeviceInfoType action=\"Delete\"><Reporter>T-1</Reporter><HardwareInfo><Hardware>"
               u"<DeviceID></DeviceID><Name>Disk &amp; &quot;SSD&quot; 中文</Name><Type>DiskDrive</Type>"
               u"<State>OK</State><CompanyName></CompanyName></Hardware></HardwareInfo></DeviceInfoType>" TAIL}},
        {"InstalledPatches",
         [](CHostResReport& r) {
             _HostSystemPatch p{};
             Set(p.Name, "Update & \"Fix\" " GBK_ZHONGWEN);
             Set(p.PatchName, "5001234");
             Set(p.Information, "info<1>");
             Set(p.Comment, "desc 'x'");
             p.Level = 3;
             Set(p.InstalledOn, "1/2/2024");
             Set(p.PubDate, "12/31/2023");
             Set(p.Msid, "MS24-001");
             Set(p.InstalledBy, "not written");
             r.OnHostResChanged(0, std::vector<_HostSystemPatch>{p});
         },
         MQ(u"SYSTEMPATCH"),
         {HEAD u"<PatchInfoType action=\"Add\"><Reporter>T-1</Reporter><PatchInfo><Patch>"
               u"<PatchName>Update &amp; &quot;Fix&quot; 中文(KB5001234)</PatchName>"
               u"<PatchTitle>Update &amp; &quot;Fix&quot; 中文</PatchTitle><PatchKBID>KB5001234</PatchKBID>"
               u"<PatchInfo>info&lt;1&gt;</PatchInfo><PatchMsid>MS24-001</PatchMsid><PatchLevel>3</PatchLevel>"
               u"<PubDate>2023-12-31</PubDate><PatchSize>0</PatchSize><InstallTime>2024-1-2</InstallTime>"
               u"<PatchDes>desc &apos;x&apos;</PatchDes></Patch></PatchInfo></PatchInfoType>" TAIL}},
        {"Accounts",
         [](CHostResReport& r) {
             _HostAccountInfo a{};
             Set(a.AccountName, "Jo&e");
             Set(a.AccountType, "Admin");
             Set(a.AccountStatus, "\"on\"");
             Set(a.FullName, GBK_ZHANGSAN);
             Set(a.Remark, "<r>");
             Set(a.LoginTime, "2024-01-01 10:00");
             Set(a.PwdExpire, "not written");
             r.OnHostResChanged(2, std::vector<_HostAccountInfo>{a});
         },
         MQ(u"ACCOUNT"),
         {HEAD u"<HostAccountInfoType action=\"Update\"><Reporter>T-1</Reporter><HostAccountInfo><HostAccount>"
               u"<Name>Jo&amp;e</Name><Type>Admin</Type><Status>&quot;on&quot;</Status><FullName>张三</FullName>"
               u"<Remark>&lt;r&gt;</Remark><LastLoginTime>2024-01-01 10:00</LastLoginTime>"
               u"</HostAccount></HostAccountInfo></HostAccountInfoType>" TAIL}},
        {"BaseInformation",
         [](CHostResReport& r) {
             _HostBaseInfo b{};
             Set(b.HostName, "PC&1");
             Set(b.SystemVersion, "Windows 10");
             Set(b.OSInstallTime, "2020-05-06");
             Set(b.IP, "10.0.0.1");
             Set(b.MAC, "00-11-22-33-44-55");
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
             r.OnHostResChanged(5u, &b);  // a change mask, not an action
         },
         MQ(u"BASE"),
         {HEAD u"<BasicAssetsType action=\"Update\"><Reporter>T-1</Reporter><BasicAssetsInfo>"
               u"<HostName>PC&amp;1</HostName><SystemVersion>Windows 10</SystemVersion><IP>10.0.0.1</IP>"
               u"<Mac>00-11-22-33-44-55</Mac><ManageUser>&quot;li&quot;</ManageUser><Department>研发</Department>"
               u"<DeviceType>PC</DeviceType><NetState>1</NetState><ClientVersion>3.0</ClientVersion>"
               u"<SafeLevel>2</SafeLevel><DeviceID></DeviceID><OsVersion></OsVersion><OsType>1</OsType>"
               u"<OsInstTime>2020-05-06</OsInstTime><IEVersion></IEVersion><AntiVirusName>AV</AntiVirusName>"
               u"<AntiVirusCompany>AV Co</AntiVirusCompany><AntiVirusVer>1.2</AntiVirusVer>"
               u"<AntiVirusDBVer>2024</AntiVirusDBVer></BasicAssetsInfo></BasicAssetsType>" TAIL}},
        {"Groups",
         [](CHostResReport& r) {
             _HostGroupInfo g{};
             Set(g.Name, "Admins&");
             Set(g.Desc, "\"" GBK_GUANLI "\"");
             Set(g.Accounts, "not written");
             r.OnHostResChanged(0, std::vector<_HostGroupInfo>{g});
         },
         MQ(u"ACCOUNTGROUP"),
         {HEAD u"<HostAccountInfoType action= \"Update\"><Reporter>T-1</Reporter><HostGroupInfo><HostGroup>"
               u"<Name>Admins&amp;</Name><Desc>&quot;管理&quot;</Desc></HostGroup></HostGroupInfo>"
               u"</HostAccountInfoType>" TAIL}},
        {"NetworkShares",
         [](CHostResReport& r) {
             _NetshareInfo n{};
             Set(n.Name, "share&");
             Set(n.Path, "C:\\" GBK_GONGXIANG);
             Set(n.Mode, "\"rw\"");
             r.OnHostResChanged(0, std::vector<_NetshareInfo>{n});
         },
         MQ(u"NETSHARE"),
         {HEAD u"<NetshareInfoType action=\"Add\"><Reporter>T-1</Reporter><NetshareInfo><Netshare>"
               u"<ShareName>share&amp;</ShareName><SharePath>C:\\共享</SharePath><ShareMode>&quot;rw&quot;</ShareMode>"
               u"</Netshare></NetshareInfo></NetshareInfoType>" TAIL}},
        {"Services",
         [](CHostResReport& r) {
             _ServiceInfo a{}, b{};
             Set(a.DisplayName, "Svc &\"A\"");
             Set(a.Name, "svcA");
             Set(a.Description, GBK_MIAOSHU);
             Set(a.Company, "Co");
             Set(a.Path, "not written");
             a.Type = 16;
             a.StartType = 2;
             a.Status = 4;
             Set(b.DisplayName, "B<");
             Set(b.Name, "svcB");
             b.Type = 272;
             b.StartType = 0;
             b.Status = 1;
             r.OnHostResChanged(0, std::vector<_ServiceInfo>{a, b});
         },
         MQ(u"SERVICE"),
         {HEAD u"<RunTimeServiceType action=\"Add\"><Reporter>T-1</Reporter><ServiceInfo><Service>"
               u"<ServiceName>svcA</ServiceName><Describe>描述</Describe><Company>Co</Company>"
               u"<ServiceStatus>1</ServiceStatus><StartType>自动</StartType>"
               u"<LoginType>Service that runs in its own process</LoginType>"
               u"<DisplayName>Svc &amp;&quot;A&quot;</DisplayName></Service></ServiceInfo></RunTimeServiceType>" TAIL,
          HEAD u"<RunTimeServiceType action=\"Add\"><Reporter>T-1</Reporter><ServiceInfo><Service>"
               u"<ServiceName>svcB</ServiceName><Describe></Describe><Company></Company>"
               u"<ServiceStatus>0</ServiceStatus><StartType>未知类型</StartType>"
               u"<LoginType>The service can interact with the desktop</LoginType>"
               u"<DisplayName>B&lt;</DisplayName></Service></ServiceInfo></RunTimeServiceType>" TAIL}},
        {"ScheduledJobs",
         [](CHostResReport& r) {
             _JobInfo j{};
             Set(j.Name, "job&1");
             Set(j.Icon, "aWNvbg==");
             Set(j.Sign, "\"signed\"");
             Set(j.Path, "C:\\t.exe");
             Set(j.Company, GBK_GONGSI);
             r.OnHostResChanged(0, std::vector<_JobInfo>{j});
         },
         MQ(u"SYSTEMUNPATCH"),
         {HEAD u"<PlanType action=\"Add\"><Reporter>T-1</Reporter><Items><Item><PlanName>job&amp;1</PlanName>"
               u"<IconBase64>aWNvbg==</IconBase64><ProcSign>&quot;signed&quot;</ProcSign><Path>C:\\t.exe</Path>"
               u"<Company>公司</Company></Item></Items></PlanType>" TAIL}},
        {"Drivers",
         [](CHostResReport& r) {
             _DriverInfo d{};
             Set(d.Name, "drv&");
             Set(d.Sign, GBK_QIANMING);
             Set(d.Path, "\"C:\\d.sys\"");
             Set(d.Company, "MS");
             r.OnHostResChanged(0, std::vector<_DriverInfo>{d});
         },
         MQ(u"DRIVER"),
         {HEAD u"<ConfigDriverType action=\"Add\"><Reporter>T-1</Reporter><DriverInfo><Driver>"
               u"<DriverName>drv&amp;</DriverName><DriverSign>签名</DriverSign><Path>&quot;C:\\d.sys&quot;</Path>"
               u"<Company>MS</Company></Driver></DriverInfo></ConfigDriverType>" TAIL}},
        {"NetworkServiceProviders",
         [](CHostResReport& r) {
             SPIInfo s{};
             Set(s.Name, "spi&");
             Set(s.Sign, "s");
             Set(s.Path, GBK_LUJING);
             Set(s.Company, "\"c\"");
             r.OnHostResChanged(0, std::vector<SPIInfo>{s});
         },
         MQ(u"SPI"),
         {HEAD u"<SPIType action=\"Add\"><Reporter>T-1</Reporter><Items><Item><ServerName>spi&amp;</ServerName>"
               u"<ServerSign>s</ServerSign><ServerPath>路径</ServerPath><Company>&quot;c&quot;</Company>"
               u"</Item></Items></SPIType>" TAIL}},
        {"AutorunItems",
         [](CHostResReport& r) {
             _AutoStartInfo a{};
             Set(a.Name, "run&");
             Set(a.Icon, "ICON");
             Set(a.Sign, "\"s\"");
             Set(a.Path, "p");
             Set(a.Company, GBK_GONGSI);
             r.OnHostResChanged(0, std::vector<_AutoStartInfo>{a});
         },
         MQ(u"AUTORUN"),
         {HEAD u"<AutoStartType  action=\"Add\"><Reporter>T-1</Reporter><Items><Item><ProcName>run&amp;</ProcName>"
               u"<ProcSign>&quot;s&quot;</ProcSign><Path>p</Path><Company>公司</Company></Item></Items>"
               u"</AutoStartType>" TAIL}},
        {"Processes",
         [](CHostResReport& r) {
             _ProcessInfo p{};
             Set(p.Name, "p&q");
             r.OnHostResChanged(0, std::vector<_ProcessInfo>{p});
         },
         MQ(u"PROCESS"),
         {HEAD u"<RunTimeProcessType action=\"Add\"><Reporter>T-1</Reporter><ProcessInfo></ProcessInfo>"
               u"</RunTimeProcessType>" TAIL}},
        {"ArpTable",
         [](CHostResReport& r) {
             _ArpInfo a{};
             Set(a.IP, "10.0.0.2");
             Set(a.MAC, "aa&bb");
             Set(a.State, "\"" GBK_DONGTAI "\"");
             r.OnHostResChanged(0, std::vector<_ArpInfo>{a});
         },
         MQ(u"ARP"),
         {HEAD u"<ArpType action=\"Add\"><Reporter>T-1</Reporter><Items><Item><IP>10.0.0.2</IP>"
               u"<MAC>aa&amp;bb</MAC><State>&quot;动态&quot;</State></Item></Items></ArpType>" TAIL}},
        {"SecurityConfiguration",
         [](CHostResReport& r) {
             _SafeConfigInfo first{}, second{};
             Set(first.AccountOutDate, "never&");
             Set(first.LastPwdSetTime, "\"t\"");
             Set(first.PwdOutDate, GBK_CONGBU);
             Set(first.PwdChg, "1");
             first.PwdState = -1;
             Set(second.AccountOutDate, "ignored");
             r.OnHostResChanged(2, std::vector<_SafeConfigInfo>{first, second});
         },
         MQ(u"SAFECONFIG"),
         {HEAD u"<SafeConfigType action=\"Update\"><Reporter>T-1</Reporter><Item>"
               u"<AccountOutDate>never&amp;</AccountOutDate><LastPwdSetTime>&quot;t&quot;</LastPwdSetTime>"
               u"<PwdOutDate>从不</PwdOutDate><PwdChg>1</PwdChg><PwdState>-1</PwdState></Item>"
               u"</SafeConfigType>" TAIL}},
        {"SecurityPolicyOfTwoRecords",
         [](CHostResReport& r) {
             const _SafeStrategyInfo first{1, 30, 8, 5, -2};
             const _SafeStrategyInfo second{9, 9, 9, 9, 9};
             r.OnHostResChanged(2, std::vector<_SafeStrategyInfo>{first, second});
         },
         MQ(u"SAFEPOLICY"),
         {HEAD u"<SafePolicyType action=\"Update\"><Reporter>T-1</Reporter><Item><CheckLevel>1</CheckLevel>"
               u"<PwdChgInterval>30</PwdChgInterval><PwdMinLen>8</PwdMinLen><PwdHistoryNum>5</PwdHistoryNum>"
               u"<UseGuest>-2</UseGuest></Item></SafePolicyType>" TAIL}},
        {"UsbMedia",
         [](CHostResReport& r) {
             _UsbInfo u{};
             Set(u.FirstUsedTime, "not written");
             Set(u.SN, "SN&1");
             Set(u.Name, "U" GBK_PAN "&");
             Set(u.Type, "\"Removable\"");
             u.UsedTimes = 3;
             Set(u.PID_VID, "1234_5678");
             r.OnHostResChanged(0, std::vector<_UsbInfo>{u});
         },
         MQ(u"USB"),
         {HEAD u"<USBDeviceType  action=\"Add\"><Reporter>T-1</Reporter><USBDevice><Item><Name>U盘&amp;</Name>"
               u"<Type>&quot;Removable&quot;</Type><PIDVID>1234_5678(SN&amp;1)</PIDVID></Item></USBDevice>"
               u"</USBDeviceType>" TAIL}},
        {"BrowserPlugins",
         [](CHostResReport& r) {
             _IEPluginInfo p{};
             Set(p.Name, "plug&");
             Set(p.Company, GBK_GONGSI);
             Set(p.Path, "p");
             Set(p.Sign, "\"s\"");
             r.OnHostResChanged(0, std::vector<_IEPluginInfo>{p});
         },
         MQ(u"IEPLUGIN"),
         {HEAD u"<IEPluginType  action=\"Add\"><Reporter>T-1</Reporter><Items><Item><Name>plug&amp;</Name>"
               u"<Sign>&quot;s&quot;</Sign><Path>p</Path><Company>公司</Company></Item></Items>"
               u"</IEPluginType>" TAIL}},
        {"ResourceUsage",
         [](CHostResReport& r) {
             _SysResource s{};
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
             r.OnHostResChanged(0, std::vector<_SysResource>{s, _SysResource{}});
         },
         MQ(u"SYSRESOURCE"),
         {HEAD u"<SysResourceType action=\"Add\"><Reporter>T-1</Reporter><SysResourceInfo><CpuUsage>5%&amp;</CpuUsage>"
               u"<MemTotal>&quot;8G&quot;</MemTotal><MemFree>中文</MemFree><DiskTotal>100</DiskTotal>"
               u"<DiskFree>50</DiskFree><SysDiskTotal>40</SysDiskTotal><SysDiskFree>20</SysDiskFree>"
               u"<NetworkUsage>1</NetworkUsage><Bandwidth>100M</Bandwidth></SysResourceInfo>"
               u"</SysResourceType>" TAIL}},
        {"MissingPatches",
         [](CHostResReport& r) {
             _PatchInstLeak a{}, b{};
             Set(a.PatchKBID, "4012345");
             Set(a.PatchName, "Fix & \"X\" " GBK_ZHONGWEN);
             Set(a.PubDate, "1/2/2023");  // written as it stands
             a.Level = 2;
             Set(a.PatchAffect, "<affect>");
             Set(a.Detail, "detail");
             Set(a.Suggestion, "not written");
             a.Size = 5000000000;  // needs all 64 bits
             Set(a.Msid, "MS-1");
             Set(b.PatchKBID, "1");
             Set(b.PatchName, "T");
             b.Level = -1;
             b.Size = -1;
             r.OnHostResChanged(0, std::vector<_PatchInstLeak>{a, b});
         },
         MQ(u"SYSTEMUNPATCH"),
         {HEAD u"<LeakInfoType action=\"Add\"><Reporter>T-1</Reporter><LeakInfo><Leak>"
               u"<LeakName>Fix &amp; &quot;X&quot; 中文(KB4012345)</LeakName>"
               u"<LeakTitle>Fix &amp; &quot;X&quot; 中文</LeakTitle><LeakKBID>KB4012345</LeakKBID>"
               u"<LeakInfo>&lt;affect&gt;</LeakInfo><LeakSize>5000000000</LeakSize><PubDate>1/2/2023</PubDate>"
               u"<Msid>MS-1</Msid><LeakDescript>detail</LeakDescript><LeakLevel>2</LeakLevel></Leak></LeakInfo>"
               u"</LeakInfoType>" TAIL,
          HEAD u"<LeakInfoType action=\"Add\"><Reporter>T-1</Reporter><LeakInfo><Leak><LeakName>T(KB1)</LeakName>"
               u"<LeakTitle>T</LeakTitle><LeakKBID>KB1</LeakKBID><LeakInfo></LeakInfo><LeakSize>-1</LeakSize>"
               u"<PubDate></PubDate><Msid></Msid><LeakDescript></LeakDescript><LeakLevel>-1</LeakLevel></Leak>"
               u"</LeakInfo></LeakInfoType>" TAIL}},
        {"HardwareSummary",
         [](CHostResReport& r) {
             _HostHardware h{};
             Set(h.CPU, "Intel&");
             Set(h.CPUText, "\"GenuineIntel\"");
             Set(h.Mem, "8GB");
             Set(h.MemText, "DDR4");
             h.MemNumber = 8589934592;
             Set(h.MainBord, "MB");
             Set(h.MainBordText, "ASUS");
             Set(h.HardDiskText1, "WD");
             Set(h.HardDiskText2, "500G");
             Set(h.HDSN, "SN1");
             Set(h.DisplayCard, "NV");
             Set(h.DisplayCardText, "1GB");
             Set(h.Display, "Dell");
             Set(h.DisplayText, "24in");
             Set(h.Bios, "AMI");
             Set(h.BiosText, "v1");
             Set(h.NetCard, "Realtek");
             Set(h.NetCardText, "1G");
             Set(h.ComputerText1, GBK_LIANXIANG);
             Set(h.ComputerText2, "T");
             Set(h.Computer, "PC");
             _HostHardware ignored{};
             Set(ignored.CPU, "ignored");
             r.OnHostResChanged(0, std::vector<_HostHardware>{h, ignored});
         },
         MQ(u"KEYINFO"),
         {HEAD u"<HardwareInfoType action=\"Add\"><Reporter>T-1</Reporter><HardwareInfo>"
               u"<CPU><Item>型号：Intel&amp; 厂商：&quot;GenuineIntel&quot;</Item></CPU>"
               u"<Memory><Item>8GBDDR48589934592</Item></Memory><MainBoard><Item>MBASUS</Item></MainBoard>"
               u"<HardDisk><Item>WD500G 序列号：SN1</Item></HardDisk><DisplayCard><Item>NV1GB</Item></DisplayCard>"
               u"<Display><Item>Dell24in</Item></Display><Bios><Item>AMIv1</Item></Bios>"
               u"<NetCard><Item>Realtek1G</Item></NetCard><Computer><Item>联想TPC</Item></Computer>"
               u"</HardwareInfo></HardwareInfoType>" TAIL}},
        {"LogonItems",
         [](CHostResReport& r) {
             _LoginInfo l{};
             Set(l.Name, "logon&");
             Set(l.Company, GBK_GONGSI);
             Set(l.Path, "\"p\"");
             r.OnHostResChanged(0, std::vector<_LoginInfo>{l});
         },
         MQ(u"WINLOGON"),
         {HEAD u"<LoginType action=\"Add\"><Reporter>T-1</Reporter><Items><Item><LoginName>logon&amp;</LoginName>"
               u"<LoginPath>&quot;p&quot;</LoginPath><Company>公司</Company></Item></Items></LoginType>" TAIL}},
        {"History",
         [](CHostResReport& r) {
             fakes::host::SetAppInfo(u"Machine/Owner", u"王&\"五\"");
             r.ReportHistoryInfo(u"WD-123", u"Windows 10 Pro", u"2020-05-06 10:00:00");
         },
         MQ(u"HARDWARE"),
         {HEAD u"<HistoryInfoType action=\"Add\"><Reporter>T-1</Reporter><HistoryInfo>"
               u"<UserName>王&amp;&quot;五&quot;</UserName><OSInstallTime>2020-05-06 10:00:00</OSInstallTime>"
               u"<OSVersion>Windows 10 Pro</OSVersion><HDSerial>WD-123</HDSerial></HistoryInfo>"
               u"</HistoryInfoType>" TAIL}},
        {"UserAssets",
         [](CHostResReport& r) { r.ReportUserAssets(u"R-1", u"00-11", u"张三&"); },
         MQ(u"KEYINFO"),
         {HEAD u"<UserAssetsType action=\"Add\"><Reporter>R-1</Reporter><UserInfo><Mac>00-11</Mac>"
               u"<UserIdentity>张三&amp;</UserIdentity></UserInfo></UserAssetsType>" TAIL}},
    };
}

class ReportBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        g_HostResChangedFuncs.ResetForTest();
    }

    // The pushed messages, checked for type and length along the way.
    static std::vector<std::u16string> Pushed(const char16_t* type) {
        std::vector<std::u16string> texts;
        for (const fakes::mq::Message& m : fakes::mq::Messages()) {
            EXPECT_EQ(m.type, type);
            EXPECT_EQ(m.byteLength, m.text.size() * 2);
            texts.push_back(m.text);
        }
        return texts;
    }

    // Sends into a fresh sink over the given code page; returns the messages pushed.
    static std::vector<std::u16string> Send(const std::function<void(CHostResReport&)>& send, const char16_t* type,
                                            const std::string& codePage = "GBK") {
        fakes::TestEnv env(codePage);
        CHostResReport report(env.env);
        send(report);
        return Pushed(type);
    }

    // The text of the first <element>...</element> of a report.
    static std::u16string Element(const std::u16string& text, const std::u16string& element) {
        const std::u16string open = u"<" + element + u">";
        const std::u16string close = u"</" + element + u">";
        const size_t begin = text.find(open);
        if (begin == std::u16string::npos) return u"(missing)";
        const size_t end = text.find(close, begin);
        return text.substr(begin + open.size(), end - begin - open.size());
    }
};

TEST_F(ReportBodiesTest, EveryKindWritesItsGoldenText) {
    for (const Golden& c : GoldenCases()) {
        SCOPED_TRACE(c.kind);
        fakes::ResetAll();
        fakes::util::SetTerminalId(u"T-1");
        const std::vector<std::u16string> texts = Send(c.send, c.type);
        ASSERT_EQ(texts.size(), c.texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i], c.texts[i]) << "message " << i;
            EXPECT_EQ(fakes::mq::Messages()[i].byteLength, c.texts[i].size() * 2);
        }
    }
}

// The service words are the same whatever the ANSI code page.
TEST_F(ReportBodiesTest, ServiceWordsForEveryCode) {
    struct Case {
        uint32_t type, startType, status;
        const char16_t* loginType;
        const char16_t* startWord;
        const char16_t* statusWord;
    };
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
        [&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_DeviceInfo>{nameless, nameless}); },
        MQ(u"HARDWARE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<DeviceInfoType action=\"Add\"><Reporter>T-1</Reporter><HardwareInfo></HardwareInfo>"
                             u"</DeviceInfoType>" TAIL);
}

// A composite longer than its 260-byte buffer keeps its first 259 bytes.
TEST_F(ReportBodiesTest, CompositesAreCutToTheirBuffer) {
    const std::string longTitle(255, 'a');
    const std::u16string wideTitle(255, u'a');

    _HostSystemPatch patch{};
    Set(patch.Name, longTitle);
    Set(patch.PatchName, "5001234");
    auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_HostSystemPatch>{patch}); },
                      MQ(u"SYSTEMPATCH"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"PatchName"), wideTitle + u"(KB5");
    EXPECT_EQ(Element(texts[0], u"PatchKBID"), u"KB5001234");

    fakes::ResetAll();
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
    const auto texts =
        Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_ArpInfo>{arp}); }, MQ(u"ARP"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Element(texts[0], u"IP"), std::u16string(32, u'1'));
    EXPECT_EQ(Element(texts[0], u"MAC"), std::u16string(32, u'm'));
    EXPECT_EQ(Element(texts[0], u"State"), std::u16string(32, u's'));

    fakes::ResetAll();
    _HostSystemPatch patch{};
    std::memset(patch.PatchName, '7', sizeof patch.PatchName);
    std::memset(patch.InstalledOn, '8', sizeof patch.InstalledOn);  // no "/": copied, cut to 19
    const auto patchTexts =
        Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_HostSystemPatch>{patch}); },
             MQ(u"SYSTEMPATCH"));
    ASSERT_EQ(patchTexts.size(), 1u);
    EXPECT_EQ(Element(patchTexts[0], u"PatchKBID"), u"KB" + std::u16string(16, u'7'));
    EXPECT_EQ(Element(patchTexts[0], u"InstallTime"), std::u16string(19, u'8'));
}

TEST_F(ReportBodiesTest, RecordTextsFollowTheAnsiCodePage) {
    _NetshareInfo share{};
    Set(share.Name, "共享&");  // UTF-8 bytes
    Set(share.Path, "C:\\");
    const auto texts = Send([&](CHostResReport& r) { r.OnHostResChanged(0, std::vector<_NetshareInfo>{share}); },
                            MQ(u"NETSHARE"), "UTF-8");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<NetshareInfoType action=\"Add\"><Reporter>T-1</Reporter><NetshareInfo><Netshare>"
                             u"<ShareName>共享&amp;</ShareName><SharePath>C:\\</SharePath><ShareMode></ShareMode>"
                             u"</Netshare></NetshareInfo></NetshareInfoType>" TAIL);
}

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
    ASSERT_EQ(lines.size(), 3u);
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
        const auto texts =
            Send([](CHostResReport& r) { r.ReportHistoryInfo(u"HD", u"OS", u"T"); }, MQ(u"HARDWARE"));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], HEAD u"<HistoryInfoType action=\"Add\"><Reporter>T-1</Reporter><HistoryInfo><UserName>" +
                                c.written +
                                u"</UserName><OSInstallTime>T</OSInstallTime><OSVersion>OS</OSVersion>"
                                u"<HDSerial>HD</HDSerial></HistoryInfo></HistoryInfoType>" TAIL);
        EXPECT_EQ(fakes::host::OutstandingAllocations(), 0);
    }
}

TEST_F(ReportBodiesTest, NullArgumentsOfTheDirectReportsGiveEmptyElements) {
    auto texts = Send([](CHostResReport& r) { r.ReportHistoryInfo(nullptr, nullptr, nullptr); }, MQ(u"HARDWARE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<HistoryInfoType action=\"Add\"><Reporter>T-1</Reporter><HistoryInfo>"
                             u"<UserName></UserName><OSInstallTime></OSInstallTime><OSVersion></OSVersion><HDSerial></HDSerial>"
                             u"</HistoryInfo></HistoryInfoType>" TAIL);
    fakes::ResetAll();
    texts = Send([](CHostResReport& r) { r.ReportUserAssets(u"R", nullptr, nullptr); }, MQ(u"KEYINFO"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<UserAssetsType action=\"Add\"><Reporter>R</Reporter><UserInfo><Mac></Mac>"
                             u"<UserIdentity></UserIdentity></UserInfo></UserAssetsType>" TAIL);
}

TEST_F(ReportBodiesTest, BaseInformationWithoutRecordWritesTheContainerAlone) {
    const auto texts =
        Send([](CHostResReport& r) { r.OnHostResChanged(0u, static_cast<const _HostBaseInfo*>(nullptr)); },
             MQ(u"BASE"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], HEAD u"<BasicAssetsType action=\"Update\"><Reporter>T-1</Reporter><BasicAssetsInfo>"
                             u"</BasicAssetsInfo></BasicAssetsType>" TAIL);
}

}  // namespace
