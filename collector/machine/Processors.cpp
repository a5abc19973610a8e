#include "collector/machine/Processors.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "collector/Collector.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/machine/HardwareSummary.h"

namespace cvncollector::cpu {

namespace {

// More CPUs than any kernel is built for: a list that names them is not believed.
constexpr uint64_t kMaxCpus = 65536;
constexpr const char* kCpuDir = "/sys/devices/system/cpu";

std::optional<int64_t> NumberIn(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return inventory::LeadingNumber(*text);
}

std::string FirstLine(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(cfgio::Trim(std::string_view(*text).substr(0, text->find('\n'))));
}

std::string_view Field(const CpuEntry& entry, std::string_view key) {
    const auto it = entry.fields.find(key);
    return it == entry.fields.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<double> Decimal(std::string_view text) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data() || !std::isfinite(value)) return std::nullopt;
    return value;
}

int32_t RoundedMHz(double mhz) { return mhz > 0 && mhz < 1e6 ? static_cast<int32_t>(std::lround(mhz)) : 0; }

// The configured CPUs, as the C library finds them.
std::vector<int> ConfiguredCpus(const cfgio::Fs& fs, const CpuInfo& info) {
    if (const auto possible = cfgio::ReadFile(fs, std::string(kCpuDir) + "/possible", 4096)) {
        std::vector<int> cpus = ParseCpuList(FirstLine(possible));
        if (!cpus.empty()) return cpus;
    }
    std::vector<int> cpus;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, kCpuDir)) {
        if (e.name.size() <= 3 || e.name.compare(0, 3, "cpu") != 0) continue;
        const auto number = inventory::ParseUnsigned(std::string_view(e.name).substr(3));
        if (number && *number < kMaxCpus) cpus.push_back(static_cast<int>(*number));
    }
    if (cpus.empty())
        for (const CpuEntry& entry : info.entries)
            if (entry.processor >= 0) cpus.push_back(entry.processor);
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

struct Package {
    int threads = 0;
    std::set<std::string> cores;  // the keys of the cores seen
    int threadsWithoutCore = 0;   // CPUs whose core nothing tells
    const CpuEntry* first = nullptr;
    int64_t maxKHz = 0;
};

// A core's key: its CPUs (the same text for every thread of the core, also
// where core ids repeat in each cluster), else its core id.
std::string CoreKey(const cfgio::Fs& fs, const std::string& topology, const CpuEntry* entry) {
    for (const char* file : {"/core_cpus_list", "/thread_siblings_list"}) {
        const std::string siblings = FirstLine(cfgio::ReadFile(fs, topology + file, 4096));
        if (!siblings.empty()) return "cpus " + siblings;
    }
    if (const auto id = NumberIn(cfgio::ReadFile(fs, topology + "/core_id", 64))) return "id " + std::to_string(*id);
    if (entry != nullptr && !Field(*entry, "core id").empty()) return "id " + std::string(Field(*entry, "core id"));
    return {};
}

void Speed(const Package& p, int32_t& mhz, std::string& source) {
    if (p.maxKHz > 0) {
        mhz = RoundedMHz(static_cast<double>(p.maxKHz) / 1000.0);
        source = "max";
        return;
    }
    if (p.first == nullptr) return;
    if (const int32_t nominal = SpeedInModelName(Field(*p.first, "model name")); nominal > 0) {
        mhz = nominal;
        source = "nominal";
        return;
    }
    if (const auto current = Decimal(Field(*p.first, "cpu MHz")); current && RoundedMHz(*current) > 0) {
        mhz = RoundedMHz(*current);
        source = "current";
    }
}

}  // namespace

std::vector<int> ParseCpuList(std::string_view list) {
    std::vector<int> cpus;
    list = cfgio::Trim(list);
    if (list.empty()) return cpus;
    for (const std::string_view part : inventory::Split(list, ',')) {
        const size_t dash = part.find('-');
        const auto low = inventory::ParseUnsigned(cfgio::Trim(part.substr(0, dash)));
        const auto high =
            dash == std::string_view::npos ? low : inventory::ParseUnsigned(cfgio::Trim(part.substr(dash + 1)));
        if (!low || !high || *low > *high || *high >= kMaxCpus || cpus.size() + (*high - *low) >= kMaxCpus) return {};
        for (uint64_t cpu = *low; cpu <= *high; ++cpu) cpus.push_back(static_cast<int>(cpu));
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

CpuInfo ParseCpuInfoEntries(std::string_view cpuinfo) {
    CpuInfo info;
    CpuEntry* open = nullptr;
    for (const std::string_view line : cfgio::Lines(cpuinfo)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (cfgio::Trim(line).empty()) open = nullptr;
            continue;
        }
        const std::string_view key = cfgio::Trim(line.substr(0, colon));
        const std::string_view value = cfgio::Trim(line.substr(colon + 1));
        if (key == "processor") {
            CpuEntry& entry = info.entries.emplace_back();
            const auto number = inventory::ParseUnsigned(value);
            entry.processor = number && *number < kMaxCpus ? static_cast<int>(*number) : -1;
            open = &entry;
        }
        std::string& text = open != nullptr ? open->text : info.machineText;
        text.append(line).push_back('\n');
        if (open != nullptr) open->fields.emplace(std::string(key), std::string(value));
    }
    return info;
}

std::string ArmCoreName(std::string_view implementer, std::string_view part) {
    struct Known {
        uint64_t implementer, part;
        const char* name;
    };
    // The cores lscpu names most often: ARM's own, and the server cores of others.
    static constexpr Known kKnown[] = {
        {0x41, 0xd03, "Cortex-A53"},   {0x41, 0xd04, "Cortex-A35"},  {0x41, 0xd05, "Cortex-A55"},
        {0x41, 0xd07, "Cortex-A57"},   {0x41, 0xd08, "Cortex-A72"},  {0x41, 0xd09, "Cortex-A73"},
        {0x41, 0xd0a, "Cortex-A75"},   {0x41, 0xd0b, "Cortex-A76"},  {0x41, 0xd0c, "Neoverse-N1"},
        {0x41, 0xd0d, "Cortex-A77"},   {0x41, 0xd40, "Neoverse-V1"}, {0x41, 0xd41, "Cortex-A78"},
        {0x41, 0xd44, "Cortex-X1"},    {0x41, 0xd46, "Cortex-A510"}, {0x41, 0xd47, "Cortex-A710"},
        {0x41, 0xd48, "Cortex-X2"},    {0x41, 0xd49, "Neoverse-N2"}, {0x41, 0xd4f, "Neoverse-V2"},
        {0x48, 0xd01, "Kunpeng-920"},  {0xc0, 0xac3, "Ampere-1"},    {0x61, 0x022, "Icestorm-M1"},
        {0x61, 0x023, "Firestorm-M1"},
    };
    const auto i = inventory::ParseHex(implementer);
    const auto p = inventory::ParseHex(part);
    if (!i || !p) return {};
    for (const Known& k : kKnown)
        if (k.implementer == *i && k.part == *p) return k.name;
    return {};
}

int32_t SpeedInModelName(std::string_view modelName) {
    const size_t at = modelName.rfind('@');
    if (at == std::string_view::npos) return 0;
    std::string_view rest = cfgio::Trim(modelName.substr(at + 1));
    double value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || ptr == rest.data()) return 0;
    const std::string unit = cfgio::Lower(cfgio::Trim(rest.substr(static_cast<size_t>(ptr - rest.data()))));
    if (unit.rfind("ghz", 0) == 0) return RoundedMHz(value * 1000.0);
    if (unit.rfind("mhz", 0) == 0) return RoundedMHz(value);
    return 0;
}

Identity IdentityOf(const CpuEntry& entry, std::string_view machineText) {
    // The hardware summary's reading of the same lines: the vendor's short name, the model's fallbacks.
    const inventory::CpuFacts facts = inventory::ParseCpuInfo(entry.text + std::string(machineText));
    Identity id;
    id.vendor = facts.vendor;
    id.name = inventory::CollapseBlanks(Field(entry, "model name"));
    if (id.name.empty()) id.name = ArmCoreName(Field(entry, "CPU implementer"), Field(entry, "CPU part"));
    if (id.name.empty()) id.name = facts.model;
    id.family = Field(entry, "cpu family");
    const std::string_view revision = Field(entry, "CPU revision");
    if (!revision.empty()) {
        // ARM: lscpu's model is the revision, its stepping "r<variant>p<revision>".
        id.model = revision;
        if (const auto variant = inventory::ParseHex(Field(entry, "CPU variant"))) {
            char stepping[64];
            std::snprintf(stepping, sizeof stepping, "r%llup%.*s", static_cast<unsigned long long>(*variant),
                          static_cast<int>(std::min<size_t>(revision.size(), 32)), revision.data());
            id.stepping = stepping;
        }
    } else {
        id.model = Field(entry, "model");
        id.stepping = Field(entry, "stepping");
    }
    return id;
}

bool CollectProcessorsFrom(const cfgio::Fs& fs, std::string_view architecture, std::vector<_ProcessorInfo>& out) {
    const auto text = cfgio::ReadFile(fs, "/proc/cpuinfo", size_t{8} << 20);
    const CpuInfo info = text ? ParseCpuInfoEntries(*text) : CpuInfo{};
    std::map<int, const CpuEntry*> byProcessor;
    for (const CpuEntry& entry : info.entries)
        if (entry.processor >= 0) byProcessor.emplace(entry.processor, &entry);

    const std::vector<int> cpus = ConfiguredCpus(fs, info);
    if (cpus.empty()) return false;
    std::map<int, Package> packages;
    int unplaced = 0;  // offline CPUs: neither topology nor an entry tells their package
    for (const int cpu : cpus) {
        const std::string base = std::string(kCpuDir) + "/cpu" + std::to_string(cpu);
        const std::string topology = base + "/topology";
        const auto found = byProcessor.find(cpu);
        const CpuEntry* entry = found == byProcessor.end() ? nullptr : found->second;
        std::optional<int64_t> package = NumberIn(cfgio::ReadFile(fs, topology + "/physical_package_id", 64));
        if (!package && entry != nullptr) {
            // Without "physical id" (ARM) the machine is taken as one package.
            package = Field(*entry, "physical id").empty() ? 0 : inventory::LeadingNumber(Field(*entry, "physical id"));
        }
        if (!package) {
            ++unplaced;
            continue;
        }
        Package& p = packages[*package < 0 || *package > INT32_MAX ? 0 : static_cast<int>(*package)];
        ++p.threads;
        if (p.first == nullptr) p.first = entry;
        const std::string core = CoreKey(fs, topology, entry);
        if (core.empty()) ++p.threadsWithoutCore;
        else p.cores.insert(core);
        if (const auto khz = NumberIn(cfgio::ReadFile(fs, base + "/cpufreq/cpuinfo_max_freq", 64)))
            p.maxKHz = std::max(p.maxKHz, *khz);
    }
    // Counted with the first package, so that the threads add up to the machine's CPUs.
    if (packages.empty()) packages[0];
    packages.begin()->second.threads += unplaced;

    for (auto& [socket, p] : packages) {
        if (p.first == nullptr && !info.entries.empty()) p.first = &info.entries.front();
        _ProcessorInfo r{};
        r.SocketId = socket;
        r.Threads = p.threads;
        r.Cores = static_cast<int32_t>(p.cores.size()) + p.threadsWithoutCore;
        if (p.cores.empty() && p.first != nullptr) {
            // No core ids anywhere: the entry's own count of cores, where it gives one.
            const auto stated = inventory::LeadingNumber(Field(*p.first, "cpu cores"));
            if (stated && *stated > 0 && *stated <= p.threads) r.Cores = static_cast<int32_t>(*stated);
        }
        std::string source;
        Speed(p, r.SpeedMHz, source);
        const Identity id = p.first != nullptr ? IdentityOf(*p.first, info.machineText) : Identity{};
        SetText(r.Name, id.name);
        SetText(r.Vendor, id.vendor);
        SetText(r.Architecture, architecture);
        SetText(r.Family, id.family);
        SetText(r.Model, id.model);
        SetText(r.Stepping, id.stepping);
        SetText(r.SpeedSource, source);
        out.push_back(r);
    }
    return true;
}

}  // namespace cvncollector::cpu

namespace cvncollector {

template <>
bool CollectList(std::vector<_ProcessorInfo>& out) {
    struct utsname names {};
    const std::string machine = uname(&names) == 0 ? std::string(names.machine) : std::string();
    return cpu::CollectProcessorsFrom(cfgio::ThisMachine(), machine, out);
}

}  // namespace cvncollector
