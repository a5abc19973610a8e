#include "collector/machine/BaseInfo.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "collector/cache/CacheCodec.h"
#include "collector/cache/Memo.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

namespace {

// A shell-style value of os-release: quotes removed, backslash escapes resolved.
std::string Unquote(std::string_view value) {
    value = cfgio::Trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::string ParseOsRelease(std::string_view osRelease) {
    std::string pretty, name, version;
    for (const std::string_view line : cfgio::Lines(osRelease)) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.front() == '#') continue;
        const std::string_view key = cfgio::Trim(line.substr(0, eq));
        const std::string value = Unquote(line.substr(eq + 1));
        if (key == "PRETTY_NAME") pretty = value;
        else if (key == "NAME") name = value;
        else if (key == "VERSION") version = value;
    }
    if (!pretty.empty()) return pretty;
    if (!version.empty()) return name + " " + version;
    return name;
}

std::string DefaultRouteInterface(std::string_view procNetRoute) {
    std::string best;
    std::optional<uint64_t> bestMetric;
    bool header = true;
    for (const std::string_view line : cfgio::Lines(procNetRoute)) {
        if (header) {
            header = false;
            continue;
        }
        const std::vector<std::string_view> w = cfgio::Words(line);
        if (w.size() < 8) continue;
        const auto flags = ParseHex(w[3]);
        const auto metric = ParseUnsigned(w[6]);
        if (w[1] != "00000000" || w[7] != "00000000" || !flags || (*flags & 1) == 0 || !metric) continue;
        if (!bestMetric || *metric < *bestMetric) {
            best = w[0];
            bestMetric = metric;
        }
    }
    return best;
}

std::string WindowsMac(std::string_view address) {
    std::string out(cfgio::Trim(address));
    for (char& c : out) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string ParseClamDbVersion(std::string_view header) {
    if (header.compare(0, 11, "ClamAV-VDB:") != 0) return "";
    const std::vector<std::string_view> parts = Split(header.substr(0, 512), ':');
    // The build time may hold a colon itself ("14 Mar 2024 08:26 +0000"); it
    // ends with the zone, and the version follows it.
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        const std::string_view p = cfgio::Trim(parts[i]);
        const bool zone = p.size() >= 5 && (p[p.size() - 5] == '+' || p[p.size() - 5] == '-') &&
                          ParseUnsigned(p.substr(p.size() - 4));
        if (!zone) continue;
        const std::string_view version = cfgio::Trim(parts[i + 1]);
        return ParseUnsigned(version) ? std::string(version) : std::string();
    }
    return "";
}

std::optional<Antivirus> FindClamAv(const std::vector<packages::InstalledPackage>& packages) {
    const packages::InstalledPackage* engine = nullptr;
    for (const packages::InstalledPackage& p : packages) {
        if (p.name == "clamav" || (engine == nullptr && (p.name == "clamav-daemon" || p.name == "libclamav12" ||
                                                         p.name == "libclamav11" || p.name == "libclamav9")))
            engine = &p;
    }
    if (engine == nullptr) return std::nullopt;
    Antivirus av;
    av.name = "ClamAV";
    av.company = "Cisco Systems, Inc.";
    av.version = engine->version;
    return av;
}

std::string PluginVersionText(uint32_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    return text;
}

void BuildBaseInfoRecord(const BaseFacts& f, _HostBaseInfo& out) {
    out = _HostBaseInfo{};
    SetText(out.HostName, f.hostName);
    SetText(out.SystemVersion, f.systemVersion);
    if (f.installTime) SetText(out.OSInstallTime, LocalDateTime(*f.installTime));
    SetText(out.IP, f.ip);
    SetText(out.MAC, f.mac);
    SetText(out.ClientVer, f.clientVersion);
    if (f.antivirus) {
        SetText(out.AntiVirusDisPlayName, f.antivirus->name);
        SetText(out.AntiVirusCompanyName, f.antivirus->company);
        SetText(out.AntiVirusVer, f.antivirus->version);
        SetText(out.AntiVirusDBVer, f.antivirus->dbVersion);
    }
}

namespace {

std::string FirstLine(const std::optional<std::string>& text) {
    if (!text) return "";
    return std::string(cfgio::Trim(text->substr(0, text->find('\n'))));
}

struct Ipv4Interface {
    std::string name, address;
    bool usable = false;  // up and not the loopback
};

std::vector<Ipv4Interface> Ipv4Interfaces() {
    std::vector<Ipv4Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        out.push_back({a->ifa_name, text, (a->ifa_flags & IFF_LOOPBACK) == 0 && (a->ifa_flags & IFF_UP) != 0});
    }
    freeifaddrs(list);
    // getifaddrs lists in the kernel's order; the first address of each name counts.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// The version word of the plug-in's information record, when the plug-in is
// loaded in this process; the record starts with its size, then the name
// pointer, then the version.
std::string LoadedPluginVersion() {
    void* plugin = dlopen("libCvnHostResPlugin.so", RTLD_LAZY | RTLD_NOLOAD);
    if (plugin == nullptr) return "";
    std::string text;
    using InfoFn = const void* (*)();
    if (auto info = reinterpret_cast<InfoFn>(dlsym(plugin, "TLKTerminalPluginInfoEx"))) {
        if (const void* record = info()) {
            constexpr size_t kNameOffset = (sizeof(uint32_t) + alignof(void*) - 1) / alignof(void*) * alignof(void*);
            constexpr size_t kVersionOffset = kNameOffset + sizeof(void*);
            uint32_t size = 0, version = 0;
            std::memcpy(&size, record, sizeof size);
            if (size >= kVersionOffset + sizeof version) {
                std::memcpy(&version, static_cast<const char*>(record) + kVersionOffset, sizeof version);
                text = PluginVersionText(version);
            }
        }
    }
    dlclose(plugin);
    return text;
}

std::optional<int64_t> BirthTime(const cfgio::Fs& fs, std::string_view path) {
    struct statx st {};
    if (statx(AT_FDCWD, fs.At(path).c_str(), 0, STATX_BTIME, &st) != 0) return std::nullopt;
    if ((st.stx_mask & STATX_BTIME) == 0 || st.stx_btime.tv_sec <= 0) return std::nullopt;
    return static_cast<int64_t>(st.stx_btime.tv_sec);
}

}  // namespace

namespace {

void EncodeAntivirus(const std::optional<Antivirus>& av, std::string& out) {
    cache::Writer w(out);
    w.U8(av ? 1 : 0);
    if (!av) return;
    w.Text(av->name);
    w.Text(av->company);
    w.Text(av->version);
}

bool DecodeAntivirus(std::string_view in, std::optional<Antivirus>& av) {
    cache::Reader r(in);
    uint8_t present = 0;
    if (!r.U8(present) || present > 1) return false;
    if (present == 1) {
        Antivirus found;
        if (!r.Text(found.name) || !r.Text(found.company) || !r.Text(found.version)) return false;
        av = std::move(found);
    }
    return r.AtEnd();
}

}  // namespace

// Kept, also across processes, while the databases are unchanged: a large
// machine's database is tens of megabytes to decode for a few names.
std::optional<Antivirus> InstalledAntivirus(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<std::optional<Antivirus>>(  // outlives every collecting thread
        4, cache::Persistence<std::optional<Antivirus>>{"packaged-antivirus", EncodeAntivirus, DecodeAntivirus});
    return *memo->Get(fs.root, [&](std::optional<Antivirus>& av) {
        for (const packages::PackageDatabase* database : packages::PackageDatabases()) {
            if (av) break;
            if (const auto installed = database->Installed(fs)) av = FindClamAv(*installed);
        }
    });
}

BaseFacts ReadBaseFacts(const cfgio::Fs& fs) {
    BaseFacts f;
    f.hostName = FirstLine(cfgio::ReadFile(fs, "/proc/sys/kernel/hostname", 4096));
    if (f.hostName.empty()) f.hostName = FirstLine(cfgio::ReadFile(fs, "/etc/hostname", 4096));
    auto osRelease = cfgio::ReadFile(fs, "/etc/os-release", 65536);
    if (!osRelease) osRelease = cfgio::ReadFile(fs, "/usr/lib/os-release", 65536);
    if (osRelease) f.systemVersion = ParseOsRelease(*osRelease);
    f.installTime = BirthTime(fs, "/");

    std::string interface;
    if (const auto route = cfgio::ReadFile(fs, "/proc/net/route", 1 << 20)) interface = DefaultRouteInterface(*route);
    const std::vector<Ipv4Interface> addresses = Ipv4Interfaces();
    for (const Ipv4Interface& a : addresses) {
        if (interface.empty() ? a.usable : a.name == interface) {
            f.ip = a.address;
            interface = a.name;
            break;
        }
    }
    if (!interface.empty())
        f.mac = WindowsMac(FirstLine(cfgio::ReadFile(fs, "/sys/class/net/" + interface + "/address", 4096)));

    f.clientVersion = LoadedPluginVersion();
    f.antivirus = InstalledAntivirus(fs);
    if (f.antivirus) {
        for (const char* db : {"/var/lib/clamav/daily.cld", "/var/lib/clamav/daily.cvd"}) {
            if (const auto header = cfgio::ReadRange(fs, db, 0, 512)) {
                f.antivirus->dbVersion = ParseClamDbVersion(*header);
                if (!f.antivirus->dbVersion.empty()) break;
            }
        }
    }
    return f;
}

bool CollectBaseInfoFrom(const cfgio::Fs& fs, _HostBaseInfo& out) {
    const BaseFacts facts = ReadBaseFacts(fs);
    if (facts.hostName.empty()) return false;
    BuildBaseInfoRecord(facts, out);
    return true;
}

}  // namespace cvncollector::inventory
