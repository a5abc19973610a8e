// Support of the fault-injection test (FaultInjectionTest.cpp): an inventory
// written as the test collector's files, what a home holds after runs (the
// spool's reports and the audit log's records as comparable tuples), progress
// counters that pick the moment of a kill, and one cvnhost run that ends when
// the plug-in reports the end of its first inventory.
#pragma once

#include <sqlite3.h>
#include <stdio.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/CollectorRecords.h"
#include "platform/Utf8.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest::fault {

// A run's first inventory ends with "scan state 2"; this bounds the wait for it
// (a plug-in without scan states still checks its accounts about 60 s after Load).
constexpr double kInventorySeconds = 66;
constexpr double kStopSeconds = 30;  // SIGTERM to exit: Unload takes about a second

// ---- inventory ------------------------------------------------------------------------

struct Inventory {
    std::vector<_HostSoftware> software;
    std::vector<_HostGroupInfo> groups;
    std::vector<_HostAccountInfo> accounts;
    std::vector<_ServiceInfo> services;
    std::vector<_DriverInfo> drivers;
    std::vector<_ArpInfo> arp;
    std::vector<_DeviceInfo> devices;
    std::vector<_PatchInstLeak> missingPatches;
    _HostHardware hardware{};
    _HostBaseInfo base{};
    _SafeConfigInfo safeConfig{};
    _SafeStrategyInfo safePolicy{};
    _SysResource resources{};
};

inline std::string Numbered(const char* prefix, int i, int width = 3) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%0*d", prefix, width, i);
    return buffer;
}

inline _HostSoftware Software(const std::string& name, const std::string& version) {
    _HostSoftware r{};
    hostres::SetFieldText(r.SoftwareName, name);
    hostres::SetFieldText(r.InstallDate, "20240115");
    hostres::SetFieldText(r.InstallPath, "/opt/" + name);
    hostres::SetFieldText(r.SoftwareState, "installed");
    hostres::SetFieldText(r.SoftwareSize, "2048");
    hostres::SetFieldText(r.companyName, "Fault Vendor");
    hostres::SetFieldText(r.version, version);
    return r;
}

inline _HostGroupInfo Group(const std::string& name, const std::string& members) {
    _HostGroupInfo r{};
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.Desc, "group " + name);
    hostres::SetFieldText(r.Accounts, members);
    return r;
}

inline _HostAccountInfo Account(const std::string& name, const std::string& status) {
    _HostAccountInfo r{};
    hostres::SetFieldText(r.AccountName, name);
    hostres::SetFieldText(r.AccountType, "user");
    hostres::SetFieldText(r.AccountStatus, status);
    hostres::SetFieldText(r.PwdExpire, "2030-01-01");
    return r;
}

inline _ServiceInfo Service(const std::string& name, uint32_t status) {
    _ServiceInfo r{};
    hostres::SetFieldText(r.DisplayName, "Service " + name);
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.Description, "does " + name);
    hostres::SetFieldText(r.Company, "Fault Vendor");
    hostres::SetFieldText(r.Path, "/usr/sbin/" + name);
    r.Type = 16;
    r.StartType = 2;
    r.Status = status;
    return r;
}

inline _DriverInfo Driver(const std::string& name) {
    _DriverInfo r{};
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.Sign, "signed");
    hostres::SetFieldText(r.Path, "/lib/modules/" + name + ".ko");
    hostres::SetFieldText(r.Company, "Fault Vendor");
    return r;
}

inline _ArpInfo Arp(int i) {
    _ArpInfo r{};
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:5e:00:01:%02x", i);
    hostres::SetFieldText(r.IP, "10.20.0." + std::to_string(i + 1));
    hostres::SetFieldText(r.MAC, mac);
    hostres::SetFieldText(r.State, "reachable");
    return r;
}

inline _DeviceInfo Device(const std::string& name) {
    _DeviceInfo r{};
    hostres::SetFieldText(r.HardwareName, name);
    hostres::SetFieldText(r.HardwareType, "PCI");
    hostres::SetFieldText(r.HardwareState, "ok");
    return r;
}

inline _PatchInstLeak MissingPatch(int i) {
    _PatchInstLeak r{};
    hostres::SetFieldText(r.PatchKBID, std::to_string(5030000 + i));
    hostres::SetFieldText(r.PatchName, "Security update " + std::to_string(i));
    hostres::SetFieldText(r.PubDate, "2024-03-12");
    r.Level = 2;
    hostres::SetFieldText(r.PatchAffect, "libfault");
    hostres::SetFieldText(r.Detail, "fixes fault " + std::to_string(i));
    hostres::SetFieldText(r.Suggestion, "upgrade");
    r.Size = 100000 + i;
    hostres::SetFieldText(r.Msid, "FLT-" + std::to_string(i));
    return r;
}

// A few hundred records over several kinds; a few names need escaping in XML and SQL.
inline Inventory FirstInventory() {
    Inventory inv;
    for (int i = 0; i < 300; ++i) {
        std::string name = Numbered("pkg-", i);
        if (i == 7) name = "pkg-007 R&D <tools> 'pro'";
        if (i == 8) name = "pkg-008 办公套件";
        inv.software.push_back(Software(name, "1.0." + std::to_string(i)));
    }
    for (int i = 0; i < 47; ++i) inv.groups.push_back(Group(Numbered("group", i, 2), "user01,user02"));
    for (int i = 0; i < 20; ++i) inv.accounts.push_back(Account(Numbered("user", i, 2), "enabled"));
    for (int i = 0; i < 60; ++i) inv.services.push_back(Service(Numbered("svc", i, 2), i % 3 == 0 ? 1 : 4));
    for (int i = 0; i < 40; ++i) inv.drivers.push_back(Driver(Numbered("drv", i, 2)));
    for (int i = 0; i < 30; ++i) inv.arp.push_back(Arp(i));
    for (int i = 0; i < 20; ++i) inv.devices.push_back(Device(Numbered("Fault device ", i, 2)));
    for (int i = 0; i < 12; ++i) inv.missingPatches.push_back(MissingPatch(i));

    hostres::SetFieldText(inv.hardware.CPU, "Fault CPU");
    hostres::SetFieldText(inv.hardware.CPUText, "FaultChips");
    hostres::SetFieldText(inv.hardware.Mem, "16 GB");
    inv.hardware.MemNumber = 17179869184;
    hostres::SetFieldText(inv.hardware.MainBord, "FB-1");
    hostres::SetFieldText(inv.hardware.HDSN, "FLT0001");
    hostres::SetFieldText(inv.base.HostName, "fault-host");
    hostres::SetFieldText(inv.base.SystemVersion, "Fault Linux 1");
    hostres::SetFieldText(inv.base.OSInstallTime, "2024-01-01 08:00:00");
    hostres::SetFieldText(inv.base.IP, "10.20.0.100");
    hostres::SetFieldText(inv.base.MAC, "02:00:5e:00:00:01");
    hostres::SetFieldText(inv.base.ClientVer, "1.0");
    hostres::SetFieldText(inv.safeConfig.AccountOutDate, "never");
    hostres::SetFieldText(inv.safeConfig.PwdChg, "yes");
    inv.safeConfig.PwdState = 1;
    inv.safePolicy = {2, 90, 8, 5, 0};
    hostres::SetFieldText(inv.resources.cpuUsage, "3");
    return inv;
}

// The keys that a pass with changes adds, removes and changes, per kind.
struct Changes {
    std::vector<std::string> addedSoftware, removedSoftware;
    std::vector<std::string> addedServices, removedServices, restartedServices;
    std::vector<std::string> addedGroups, removedGroups, regroupedGroups;
    std::vector<std::string> addedAccounts, removedAccounts, disabledAccounts;
};

template <class Record, class KeyFn>
void RemoveKeys(std::vector<Record>& records, const std::vector<std::string>& keys, KeyFn key) {
    std::erase_if(records, [&](const Record& r) {
        return std::find(keys.begin(), keys.end(), std::string(key(r))) != keys.end();
    });
}

// Adds, removes and changes compared fields of some software, services, groups and accounts.
inline Inventory ChangedInventory(const Inventory& before, Changes& c) {
    Inventory inv = before;
    for (int i = 0; i < 15; ++i) c.addedSoftware.push_back(Numbered("new-pkg-", i, 2));
    for (int i = 0; i < 10; ++i) c.removedSoftware.push_back(Numbered("pkg-", 20 + 25 * i));
    RemoveKeys(inv.software, c.removedSoftware,
               [](const _HostSoftware& r) { return hostres::FieldText(r.SoftwareName); });
    for (const std::string& name : c.addedSoftware) inv.software.push_back(Software(name, "2.0"));
    for (int i = 0; i < 10; ++i) hostres::SetFieldText(inv.software[static_cast<size_t>(30 + 20 * i)].version, "1.1");

    for (int i = 0; i < 5; ++i) c.addedServices.push_back(Numbered("new-svc", i, 2));
    for (int i = 0; i < 4; ++i) c.removedServices.push_back(Numbered("svc", 5 + 13 * i, 2));
    RemoveKeys(inv.services, c.removedServices, [](const _ServiceInfo& r) { return hostres::FieldText(r.Name); });
    for (const std::string& name : c.addedServices) inv.services.push_back(Service(name, 4));
    for (_ServiceInfo& s : inv.services) {
        const std::string name(hostres::FieldText(s.Name));
        if (c.restartedServices.size() < 8 && name.rfind("svc", 0) == 0 && std::stoi(name.substr(3)) % 7 == 3) {
            s.Status = s.Status == 4 ? 1 : 4;
            c.restartedServices.push_back(name);
        }
    }

    for (int i = 0; i < 3; ++i) c.addedGroups.push_back(Numbered("new-group", i, 2));
    for (int i = 0; i < 3; ++i) c.removedGroups.push_back(Numbered("group", 10 + 15 * i, 2));
    RemoveKeys(inv.groups, c.removedGroups, [](const _HostGroupInfo& r) { return hostres::FieldText(r.Name); });
    for (const std::string& name : c.addedGroups) inv.groups.push_back(Group(name, "user03"));
    for (int i = 0; i < 5; ++i) {
        _HostGroupInfo& g = inv.groups[static_cast<size_t>(2 + 7 * i)];
        hostres::SetFieldText(g.Accounts, "user01,user02,user19");
        c.regroupedGroups.emplace_back(hostres::FieldText(g.Name));
    }

    for (int i = 0; i < 3; ++i) c.addedAccounts.push_back(Numbered("new-user", i, 2));
    for (int i = 0; i < 2; ++i) c.removedAccounts.push_back(Numbered("user", 4 + 9 * i, 2));
    RemoveKeys(inv.accounts, c.removedAccounts,
               [](const _HostAccountInfo& r) { return hostres::FieldText(r.AccountName); });
    for (const std::string& name : c.addedAccounts) inv.accounts.push_back(Account(name, "enabled"));
    for (int i = 0; i < 4; ++i) {
        _HostAccountInfo& a = inv.accounts[static_cast<size_t>(1 + 4 * i)];
        hostres::SetFieldText(a.AccountStatus, "disabled");
        c.disabledAccounts.emplace_back(hostres::FieldText(a.AccountName));
    }
    return inv;
}

template <class Record>
void WriteRecords(const std::string& path, const std::vector<Record>& records) {
    std::string bytes;
    for (const Record& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    WriteFile(path, bytes);
}

// Every getter answers: the kinds without records of their own with an empty list,
// so that every monitor completes its scan.
inline void WriteCollector(const std::string& dir, const Inventory& inv) {
    fs::create_directories(dir);
    auto file = [&](const char* getter) { return dir + "/" + getter + ".bin"; };
    WriteRecords(file("CvnGetHostSoftwareList"), inv.software);
    WriteRecords(file("CvnGetHostGroupInfo"), inv.groups);
    WriteRecords(file("CvnGetHostAccountInfo"), inv.accounts);
    WriteRecords(file("CvnGetHostServiceInfo"), inv.services);
    WriteRecords(file("CvnGetHostDriverInfo"), inv.drivers);
    WriteRecords(file("CvnGetHostArpInfo"), inv.arp);
    WriteRecords(file("CvnGetHostDeviceInfo"), inv.devices);
    WriteRecords(file("CvnGetHostPatchInstLeak"), inv.missingPatches);
    for (const char* empty :
         {"CvnGetHostPatchInstSuccess", "CvnGetHostAutoStartInfo", "CvnGetHostPlanInfo", "CvnGetHostIEPluginInfo",
          "CvnGetHostSPIInfo", "CvnGetHostLoginInfo", "CvnGetHostNetshareInfo", "CvnGetHostUsbInfo",
          "CvnGetHostSysLogList", "CvnGetHostAppLogList"}) {
        WriteFile(file(empty), "");
    }
    WriteRecords(file("CvnGetHostHardwareInfo"), std::vector<_HostHardware>{inv.hardware});
    WriteRecords(file("CvnGetHostBaseInfo"), std::vector<_HostBaseInfo>{inv.base});
    WriteRecords(file("CvnGetHostSafeConfigInfo"), std::vector<_SafeConfigInfo>{inv.safeConfig});
    WriteRecords(file("CvnGetHostSafeStrategyInfo"), std::vector<_SafeStrategyInfo>{inv.safePolicy});
    WriteRecords(file("CvnGetHostSysResource"), std::vector<_SysResource>{inv.resources});
}

// ---- what a home holds ----------------------------------------------------------------

// One record of one report: its kind, the report's action, the record's key and,
// for kinds whose updates change a state, that state.
struct Tuple {
    std::string label, action, key, value;
    auto operator<=>(const Tuple&) const = default;
    std::string Text() const {
        std::string text = label + " " + action;
        if (!key.empty()) text += " '" + key + "'";
        if (!value.empty()) text += " (" + value + ")";
        return text;
    }
};

struct Report {
    std::string file;
    std::string label;  // the kind, "unknown <type element>" when the test does not know it
    std::string action;
    std::vector<Tuple> tuples;
    // The report as a whole: kind, action and the records' keys in order.
    std::string Signature() const {
        std::string s = label + " " + action;
        for (const Tuple& t : tuples)
            s +=
                (t.key.empty() ? std::string(" -") : " '" + t.key + "'") + (t.value.empty() ? "" : "(" + t.value + ")");
        return s;
    }
};

// An audit record as (object text, message), with the object's type and name for messages.
struct AuditTuple {
    std::string objectText, message;
    auto operator<=>(const AuditTuple&) const = default;
    std::string ObjectType() const { return Between("<ObjectType>", "</ObjectType>"); }
    std::string ObjectName() const { return Between("<ObjectName>", "</ObjectName>"); }
    // The message without the object's name and what follows it: the kind of record.
    std::string Sentence() const {
        const std::string name = ObjectName();
        const size_t at = name.empty() ? std::string::npos : message.find(name);
        return at == std::string::npos ? message : message.substr(0, at) + "…";
    }

private:
    std::string Between(const std::string& open, const std::string& close) const {
        const size_t a = objectText.find(open);
        if (a == std::string::npos) return {};
        const size_t b = objectText.find(close, a + open.size());
        return b == std::string::npos ? std::string() : objectText.substr(a + open.size(), b - a - open.size());
    }
};

// How each kind is read: its type element (and container where two kinds share it),
// the item element and the element of the key. No item element: one record per report.
struct KindLayout {
    const char* typeElement;
    const char* container;  // null: any
    const char* item;       // null: the report holds one record, without a key
    const char* key;
    const char* value;  // null: none
    const char* label;
};

inline const std::vector<KindLayout>& Kinds() {
    static const std::vector<KindLayout> kinds = {
        {"SoftewareInfoType", nullptr, "Software", "Name", nullptr, "software"},
        {"DeviceInfoType", nullptr, "Hardware", "Name", "State", "hardware device"},
        {"PatchInfoType", nullptr, "Patch", "PatchKBID", nullptr, "installed patch"},
        {"HostAccountInfoType", "HostAccountInfo", "HostAccount", "Name", "Status", "account"},
        {"HostAccountInfoType", "HostGroupInfo", "HostGroup", "Name", nullptr, "group"},
        {"BasicAssetsType", nullptr, nullptr, nullptr, nullptr, "base information"},
        {"NetshareInfoType", nullptr, "Netshare", "ShareName", nullptr, "network share"},
        {"RunTimeServiceType", nullptr, "Service", "ServiceName", "ServiceStatus", "service"},
        {"PlanType", nullptr, "Item", "PlanName", nullptr, "scheduled job"},
        {"ConfigDriverType", nullptr, "Driver", "DriverName", nullptr, "driver"},
        {"SPIType", nullptr, "Item", "ServerName", nullptr, "network service provider"},
        {"AutoStartType", nullptr, "Item", "ProcName", nullptr, "autorun item"},
        {"ArpType", nullptr, "Item", "MAC", nullptr, "ARP entry"},
        {"SafeConfigType", nullptr, nullptr, nullptr, nullptr, "security configuration"},
        {"SafePolicyType", nullptr, nullptr, nullptr, nullptr, "security policy"},
        {"USBDeviceType", nullptr, "Item", "PIDVID", nullptr, "USB medium"},
        {"IEPluginType", nullptr, "Item", "Name", nullptr, "browser plug-in"},
        {"LeakInfoType", nullptr, "Leak", "LeakKBID", nullptr, "missing patch"},
        {"HardwareInfoType", nullptr, nullptr, nullptr, nullptr, "hardware summary"},
        {"LoginType", nullptr, "Item", "LoginName", nullptr, "logon item"},
        {"SysResourceType", nullptr, nullptr, nullptr, nullptr, "resource usage"},
        {"HistoryInfoType", nullptr, nullptr, nullptr, nullptr, "history"},
        {"UserAssetsType", nullptr, nullptr, nullptr, nullptr, "user assets"},
    };
    return kinds;
}

inline std::optional<Report> ParseReport(const std::string& file, const std::string& bytes) {
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf16_le)) return std::nullopt;
    const pugi::xml_node type = doc.child("CorvaneTelkin").child("AssetsReport").first_child();
    if (type.type() != pugi::node_element) return std::nullopt;
    pugi::xml_node container;
    for (pugi::xml_node n = type.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && std::string_view(n.name()) != "Reporter") {
            container = n;
            break;
        }
    }
    Report report{file, std::string("unknown ") + type.name(), type.attribute("action").value(), {}};
    const KindLayout* layout = nullptr;
    for (const KindLayout& k : Kinds()) {
        if (std::string_view(k.typeElement) == type.name() &&
            (k.container == nullptr || (container && std::string_view(k.container) == container.name()))) {
            layout = &k;
            break;
        }
    }
    if (layout == nullptr || layout->item == nullptr) {
        if (layout != nullptr) report.label = layout->label;
        report.tuples.push_back({report.label, report.action, "", ""});
        return report;
    }
    report.label = layout->label;
    for (pugi::xml_node item = container.child(layout->item); item; item = item.next_sibling(layout->item)) {
        report.tuples.push_back({report.label, report.action, item.child(layout->key).text().get(),
                                 layout->value ? item.child(layout->value).text().get() : ""});
    }
    return report;
}

// One line of the stand-in's audit log: {"fn":"NAME","args":[...]}; numbers are
// kept as their text, null as an absent value.
struct AuditLine {
    std::string time;  // local, ISO 8601 with the offset
    std::string fn;
    std::vector<std::optional<std::string>> args;
};

inline std::optional<std::string> JsonString(std::string_view text, size_t& i) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                if (i + 4 >= text.size()) return std::nullopt;
                const auto unit = std::stoul(std::string(text.substr(i + 1, 4)), nullptr, 16);
                hostres::utf8::Append(out, static_cast<char32_t>(unit));
                i += 4;
                break;
            }
            default:
                out.push_back(text[i]);
        }
    }
    return std::nullopt;
}

inline std::optional<AuditLine> ParseAuditLine(std::string_view line) {
    constexpr std::string_view timeHead = "{\"time\":";
    constexpr std::string_view head = ",\"fn\":";
    constexpr std::string_view argsHead = ",\"args\":[";
    if (!line.starts_with(timeHead)) return std::nullopt;
    size_t i = timeHead.size();
    AuditLine out;
    const auto time = JsonString(line, i);
    if (!time || line.substr(i, head.size()) != head) return std::nullopt;
    out.time = *time;
    i += head.size();
    const auto fn = JsonString(line, i);
    if (!fn || line.substr(i, argsHead.size()) != argsHead) return std::nullopt;
    out.fn = *fn;
    i += argsHead.size();
    while (i < line.size() && line[i] != ']') {
        if (line[i] == '"') {
            const auto s = JsonString(line, i);
            if (!s) return std::nullopt;
            out.args.emplace_back(*s);
        } else if (line.substr(i, 4) == "null") {
            out.args.emplace_back(std::nullopt);
            i += 4;
        } else {
            const size_t start = i;
            while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
            if (i == start) return std::nullopt;
            out.args.emplace_back(std::string(line.substr(start, i - start)));
        }
        if (i < line.size() && line[i] == ',') ++i;
    }
    if (line.substr(i) != "]}") return std::nullopt;
    return out;
}

inline bool IsSpoolName(const std::string& name) {
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && name.find('_') != std::string::npos &&
           name.ends_with(".xml");
}

inline int64_t CountSpoolFiles(const std::string& spoolDir) {
    int64_t n = 0;
    for (const std::string& name : ListDirectory(spoolDir)) n += IsSpoolName(name) ? 1 : 0;
    return n;
}

// Everything that reached the host in one home: reports in spool order, audit records in log order.
struct Observation {
    std::vector<Report> reports;
    std::vector<AuditTuple> audits;
    std::vector<std::string> unreadable;  // spool files and audit lines that could not be read

    std::set<Tuple> ReportTuples() const {
        std::set<Tuple> all;
        for (const Report& r : reports) all.insert(r.tuples.begin(), r.tuples.end());
        return all;
    }
    std::set<AuditTuple> AuditTuples() const { return {audits.begin(), audits.end()}; }
};

inline Observation ReadSpoolAndAudit(const std::string& spoolDir, const std::string& auditLog) {
    Observation o;
    for (const std::string& name : ListDirectory(spoolDir)) {  // six-digit numbers: sorted is pushed order
        if (!IsSpoolName(name)) continue;
        auto report = ParseReport(name, ReadFile(spoolDir + "/" + name));
        if (report) {
            o.reports.push_back(std::move(*report));
        } else {
            o.unreadable.push_back("spool file " + name);
        }
    }
    // A record cut by a kill (the kernel ends a killed process's write at a page
    // boundary) is not a fault when a later run delivered it whole: the part after
    // its time is the start of a whole record's.
    auto afterTime = [](const std::string& line) {
        const size_t fn = line.find("\"fn\":");
        return fn == std::string::npos ? line : line.substr(fn);
    };
    std::vector<std::string> lines, whole;
    {
        std::istringstream in(ReadFile(auditLog));
        for (std::string line; std::getline(in, line);) {
            if (ParseAuditLine(line)) whole.push_back(afterTime(line));
            lines.push_back(std::move(line));
        }
    }
    for (const std::string& line : lines) {
        const auto parsed = ParseAuditLine(line);
        if (!parsed) {
            const std::string cut = afterTime(line);
            const bool onlyItsTime = cut.rfind("{\"time\":", 0) == 0 && cut.find("\"fn\"") == std::string::npos;
            const bool deliveredWhole = onlyItsTime || std::any_of(whole.begin(), whole.end(), [&](const auto& w) {
                                            return w.size() > cut.size() && w.compare(0, cut.size(), cut) == 0;
                                        });
            if (!deliveredWhole) o.unreadable.push_back("audit line " + line);
        } else if (parsed->fn == "CorvaneWriteLogW" && parsed->args.size() == 6) {
            o.audits.push_back({parsed->args[2].value_or(""), parsed->args[3].value_or("")});
        }
        // The clock watcher's three-part records depend on the clock, not on the inventory.
    }
    return o;
}

inline Observation Observe(const std::string& home) { return ReadSpoolAndAudit(home + "/mq", home + "/audit.log"); }

// "'a', 'b', 'c' … 'y', 'z'" for long lists.
inline std::string KeyList(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys.size() > 12 && i == 8) {
            out += ", …";
            i = keys.size() - 3;
            continue;
        }
        out += (i ? ", '" : "'") + keys[i] + "'";
    }
    return out;
}

// What of `expected` is missing from `got`, grouped by kind and action, with counts of the expected.
inline std::string DescribeLostReports(const std::set<Tuple>& expected, const std::set<Tuple>& got) {
    std::map<std::string, std::pair<size_t, std::vector<std::string>>> groups;  // group -> (expected, lost keys)
    for (const Tuple& t : expected) {
        auto& g = groups[t.label + " " + t.action];
        ++g.first;
        if (!got.count(t)) g.second.push_back(t.value.empty() ? t.key : t.key + " (" + t.value + ")");
    }
    std::string out;
    for (const auto& [name, g] : groups) {
        if (g.second.empty()) continue;
        out += "\n    " + name + ": " + std::to_string(g.second.size()) + " of " + std::to_string(g.first) + " lost" +
               (g.second.front().empty() ? std::string() : ": " + KeyList(g.second));
    }
    return out;
}

inline std::string DescribeLostAudits(const std::set<AuditTuple>& expected, const std::set<AuditTuple>& got) {
    std::map<std::string, std::pair<size_t, std::vector<std::string>>> groups;
    for (const AuditTuple& t : expected) {
        auto& g = groups[t.ObjectType() + " \"" + t.Sentence() + "\""];
        ++g.first;
        if (!got.count(t)) g.second.push_back(t.ObjectName());
    }
    std::string out;
    for (const auto& [name, g] : groups) {
        if (g.second.empty()) continue;
        out += "\n    audit " + name + ": " + std::to_string(g.second.size()) + " of " + std::to_string(g.first) +
               " lost: " + KeyList(g.second);
    }
    return out;
}

// ---- progress counters ----------------------------------------------------------------

enum class Counter { Rows, SpoolFiles, AuditLines };

// A kill point: the moment a counter of the run's progress first reaches k.
struct KillPoint {
    const char* name;  // of the test case
    Counter counter;
    const char* sql;  // Counter::Rows: a count over the snapshot database
    int64_t k;
    const char* what;  // for messages
};

// gtest names a kill point by its name, not by its bytes.
inline void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

// Reads a run's progress while it runs: the database read-only (never holding a
// read transaction between polls), the spool's and the audit log's sizes.
class ProgressReader {
public:
    explicit ProgressReader(std::string home) : home_(std::move(home)) {}
    ~ProgressReader() { Close(); }
    ProgressReader(const ProgressReader&) = delete;
    ProgressReader& operator=(const ProgressReader&) = delete;

    std::optional<int64_t> Value(const KillPoint& p) {
        switch (p.counter) {
            case Counter::SpoolFiles:
                return SpoolFiles();
            case Counter::AuditLines:
                return AuditLines();
            case Counter::Rows:
                return Rows(p.sql);
        }
        return std::nullopt;
    }

    int64_t SpoolFiles() const { return CountSpoolFiles(home_ + "/mq"); }

    int64_t AuditLines() const {
        const std::string text = ReadFile(home_ + "/audit.log");
        return std::count(text.begin(), text.end(), '\n');
    }

    // Absent while the database or the table does not exist yet.
    std::optional<int64_t> Rows(const char* sql) {
        if (db_ == nullptr) {
            const std::string path = home_ + "/HostResource.db";
            if (access(path.c_str(), F_OK) != 0) return std::nullopt;
            if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
                Close();
                return std::nullopt;
            }
            // Short: a poll that meets a writer's lock is simply repeated, and a
            // reader that waits would hold the writer up in rollback-journal mode.
            sqlite3_busy_timeout(db_, 2);
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            Close();  // no such table yet: the next poll reads the schema afresh
            return std::nullopt;
        }
        std::optional<int64_t> value;
        if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

    std::string Summary() {
        std::string out =
            std::to_string(SpoolFiles()) + " spool messages, " + std::to_string(AuditLines()) + " audit lines";
        for (const auto& [table, label] : {std::pair{"tlkTerminalSoftware", "software"},
                                           {"tlkTerminalHostGroup", "group"},
                                           {"tlkHostAccountInfo", "account"},
                                           {"tlkHostService", "service"}}) {
            const auto n = Rows((std::string("SELECT count(*) FROM ") + table).c_str());
            out += ", " + (n ? std::to_string(*n) : std::string("no")) + " " + label + " rows";
        }
        return out;
    }

    void Close() {
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    std::string home_;
    sqlite3* db_ = nullptr;
};

// "ok", or what PRAGMA integrity_check (or opening) found.
inline std::string IntegrityCheck(const std::string& dbPath) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return "cannot open: " + error;
    }
    sqlite3_busy_timeout(db, 5000);
    std::string result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) != SQLITE_OK) {
        result = std::string("cannot check: ") + sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (!result.empty()) result += "; ";
            result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        if (rc != SQLITE_DONE) result += std::string(" (") + sqlite3_errmsg(db) + ")";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// The check on a copy of the database files as a kill left them, so that the
// restart still finds them untouched (the check itself recovers the copy).
inline std::string IntegrityOfCopy(const std::string& home, const std::string& scratch) {
    fs::create_directories(scratch);
    bool any = false;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const fs::path from = home + "/HostResource.db" + suffix;
        std::error_code ec;
        if (!fs::exists(from, ec)) continue;
        fs::copy_file(from, scratch + "/HostResource.db" + suffix, fs::copy_options::overwrite_existing, ec);
        any = any || std::string(suffix).empty();
    }
    return any ? IntegrityCheck(scratch + "/HostResource.db") : "ok";  // killed before the database existed
}

// The state a home keeps between runs, without what reached the host (spool, audit log).
inline void CopyHomeState(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        if (name == "mq" || name == "audit.log") continue;
        fs::copy(entry.path(), fs::path(to) / name, fs::copy_options::recursive);
    }
}

// ---- one run of cvnhost -----------------------------------------------------------------

// cvnhost with the test collector, its first pass at once ("Runtime/HostResInventoryNow").
class HostRun {
public:
    HostRun(const std::string& home, const std::string& collector, const std::string& debugFile,
            const std::map<std::string, std::string>& moreEnvironment = {})
        : process_({CVNHOST_PATH, "--home", home, "--plugin", PLUGIN_PATH, "--set", "Runtime/HostResInventoryNow=1"},
                   Environment(collector, debugFile, moreEnvironment)) {}

    Process& process() { return process_; }

    bool InventoryEnded() const { return process_.Err().find("cvnhost: scan state 2 ") != std::string::npos; }
    bool TablesFailed() const { return process_.Err().find("cvnhost: scan state 3 ") != std::string::npos; }

    // Until the first inventory ended (true), or the plug-in failed, ended or ran out of time.
    bool WaitForInventory(double seconds = kInventorySeconds) {
        process_.PollUntil([&] { return InventoryEnded() || TablesFailed() || process_.OutputClosed(); }, seconds, 50);
        return InventoryEnded();
    }

    ProcessResult Stop() {
        process_.Signal(SIGTERM);
        return process_.Wait(kStopSeconds);
    }

    ProcessResult Kill() {
        process_.Signal(SIGKILL);
        return process_.Wait(kStopSeconds);
    }

private:
    static std::map<std::string, std::string> Environment(const std::string& collector, const std::string& debugFile,
                                                          std::map<std::string, std::string> environment) {
        environment.insert({{"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
                            {"CVN_TEST_COLLECTOR_DIR", collector},
                            {"CVN_DEBUG_OUTPUT", debugFile}});
        return environment;
    }

    Process process_;
};

// The last lines of a run's standard error, for messages.
inline std::string Tail(const std::string& text, size_t lines = 12) {
    if (text.empty()) return "(nothing)";
    size_t at = text.size();
    for (size_t n = 0; n <= lines; ++n) {
        if (at == 0) return text;
        const size_t newline = text.rfind('\n', at - 1);
        if (newline == std::string::npos) return text;
        at = newline;
    }
    return text.substr(at + 1);
}

}  // namespace clienttest::fault
