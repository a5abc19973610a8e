#include "collector/startup/SystemdServices.h"

#include <cstring>
#include <set>
#include <string>

#include "collector/RecordOrder.h"
#include "collector/cache/CacheCodec.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"
#include "collector/startup/SystemdUnits.h"

namespace cvncollector::services {

namespace {

bool IsService(const std::string& name) { return name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0; }

// "Getty on %I" of getty@tty1.service reads "Getty on tty1", as the service manager shows it.
std::string WithInstance(std::string text, const std::string& unit) {
    const size_t at = unit.find('@');
    const size_t dot = unit.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot <= at + 1) return text;
    const std::string instance = unit.substr(at + 1, dot - at - 1);
    for (size_t pos = 0; (pos = text.find('%', pos)) != std::string::npos;) {
        if (pos + 1 < text.size() && (text[pos + 1] == 'i' || text[pos + 1] == 'I')) {
            text.replace(pos, 2, instance);
            pos += instance.size();
        } else {
            pos += 2;
        }
    }
    return text;
}

// What the unit files say of the services: everything but whether they run.
struct ServiceFiles {
    bool ok = false;
    cache::PackedRecords records;        // Status not set
    std::vector<std::string> canonical;  // the name of each record's unit behind aliases
};

void ReadServiceFiles(const cfgio::Fs& fs, ServiceFiles& into) {
    const systemd::UnitTree tree = systemd::ReadUnitTree(fs, systemd::SystemUnitDirs());
    if (!tree.anyDirectory) return;
    into.ok = true;
    std::set<std::string> names;
    for (const auto& [name, file] : tree.units) {
        if (IsService(name) && !systemd::IsTemplate(name)) names.insert(name);
    }
    // Instances exist only where something enables them (getty@tty1.service).
    for (const auto& [name, from] : tree.wantedFrom) {
        if (IsService(name) && !systemd::TemplateOf(name).empty() && !tree.FragmentOf(name).empty()) {
            names.insert(name);
        }
    }
    std::vector<_ServiceInfo> records;
    for (const auto& name : names) {
        systemd::UnitSettings settings = systemd::LoadUnit(fs, tree, name);
        settings.description = WithInstance(settings.description, name);
        const std::string fragment = tree.FragmentOf(name);
        const std::string shortName = name.substr(0, name.size() - 8);
        const std::string program = systemd::ProgramOf(fs, tree, name, settings);
        const auto owner = fragment.empty() ? std::nullopt : packages::OwnerOf(fs, fragment);

        _ServiceInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, shortName);
        SetText(record.DisplayName, settings.description.empty() ? shortName : settings.description);
        // The unit says what it does; the package's summary is shared by all of its units.
        SetText(record.Description, !settings.description.empty() ? settings.description
                                    : owner                       ? owner->summary
                                                                  : std::string());
        SetText(record.Company, owner ? owner->maintainer : std::string());
        SetText(record.Path, program);
        record.Type = kOwnProcess;
        record.StartType = tree.IsMasked(name) ? kDisabled : tree.IsEnabled(name) ? kAutoStart : kDemandStart;
        records.push_back(record);
        into.canonical.push_back(tree.Canonical(name));
    }
    cache::Pack(records, into.records);
}

void EncodeServiceFiles(const ServiceFiles& files, std::string& out) {
    cache::EncodePacked(files.records, sizeof(_ServiceInfo), out);
    cache::Writer w(out);
    w.U8(files.ok ? 1 : 0);
    w.Count(files.canonical.size());
    for (const std::string& name : files.canonical) w.Text(name);
}

bool DecodeServiceFiles(std::string_view in, ServiceFiles& files) {
    // The packed records first, then what follows them.
    cache::Reader r(in);
    uint8_t ok = 0;
    uint64_t size = 0, count = 0;
    std::string_view bytes;
    if (!r.U8(ok) || !r.Count(size) || !r.Count(count) || !r.Text(bytes)) return false;
    const size_t packedEnd = in.size() - r.Left();
    if (!cache::DecodePacked(in.substr(0, packedEnd), sizeof(_ServiceInfo), files.records)) return false;
    uint8_t filesOk = 0;
    uint64_t names = 0;
    if (!r.U8(filesOk) || filesOk > 1 || !r.Items(names, 1) || names != files.records.count) return false;
    files.canonical.resize(static_cast<size_t>(names));
    for (std::string& name : files.canonical)
        if (!r.Text(name)) return false;
    files.ok = filesOk == 1;
    return r.AtEnd();
}

// A shell or a launcher runs for many reasons; only the service's own program counts.
bool RunsAsProcess(const _ServiceInfo& record, const std::set<std::string>& programs) {
    const std::string path(hostres::FieldText(record.Path));
    if (path.empty() || path.front() != '/' || programs.empty()) return false;
    static const std::set<std::string> kLaunchers{"sh", "bash", "dash", "env", "busybox", "systemd-run"};
    if (kLaunchers.count(cfgio::BaseName(path)) != 0) return false;
    return programs.count(systemd::ProgramKey(path)) != 0;
}

}  // namespace

bool CollectServicesFrom(const cfgio::Fs& fs, std::vector<_ServiceInfo>& out) {
    // The unit files are kept while they are unchanged; the control groups that
    // tell which units run are read on every call.
    static auto* memo = new cache::Memo<ServiceFiles>(  // outlives every collecting thread
        4, cache::Persistence<ServiceFiles>{"service-units", EncodeServiceFiles, DecodeServiceFiles});
    const auto files = memo->Get(cache::SourceKey(fs), [&](ServiceFiles& into) { ReadServiceFiles(fs, into); });
    if (!files->ok) return false;
    std::vector<_ServiceInfo> records;
    cache::Unpack(files->records, records);
    const std::set<std::string> running = systemd::RunningUnits(fs);
    // Without systemd as PID 1 no unit has a control group of its own; a
    // service whose program runs as a process is running.
    std::set<std::string> programs;
    if (!systemd::Pid1IsSystemd(fs)) programs = systemd::RunningPrograms(fs);
    for (size_t i = 0; i < records.size(); ++i) {
        const bool inGroup = running.count(files->canonical[i]) != 0;
        records[i].Status = inGroup || RunsAsProcess(records[i], programs) ? kRunning : kStopped;
    }
    SortUniqueByName(records);
    out = std::move(records);
    return true;
}

}  // namespace cvncollector::services
