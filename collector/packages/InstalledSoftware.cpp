#include "collector/packages/InstalledSoftware.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/packages/DpkgDatabase.h"

namespace cvncollector::inventory {

namespace {

void SetName(_HostSoftwareFull& r, const std::string& name) {
    SetText(r.Record.SoftwareName, name);
    SetText(r.SoftwareName, name);
}

// The text a field of `N` bytes keeps of a name.
template <size_t N>
std::string FieldOf(const std::string& name) {
    char field[N];
    SetText(field, name);
    return std::string(hostres::FieldText(field));
}

// A record still to be built: its package and the name it will carry. The
// records are ordered and named before any is built, so that the list is
// never whole in its full width (4 KB a record).
struct Planned {
    uint32_t part;   // the database, in the order they are read
    uint32_t index;  // the package in that database's list
    std::string name;
    std::string key;  // the name as the fixed record holds it: the list's order
};

bool ByKey(const Planned& a, const Planned& b) { return a.key < b.key; }

// One database's packages in the order of their names (a database keeps its
// own order; the monitor keys by name, so the first of two records cut to one
// name would win: a stable sort gives a stable list).
std::vector<Planned> PlanPart(uint32_t part, const std::vector<packages::InstalledPackage>& packages) {
    std::vector<Planned> plan;
    plan.reserve(packages.size());
    for (uint32_t i = 0; i < packages.size(); ++i) {
        std::string name = DisplayName(packages[i]);
        std::string key = FieldOf<sizeof(_HostSoftware::SoftwareName)>(name);
        plan.push_back({part, i, std::move(name), std::move(key)});
    }
    std::stable_sort(plan.begin(), plan.end(), ByKey);
    return plan;
}

_HostSoftwareFull BuildRecord(std::string_view source, const packages::InstalledPackage& p, const PackageFiles& files,
                              const std::string& name) {
    _HostSoftwareFull full{};
    _HostSoftware& r = full.Record;
    const Person maintainer = SplitMaintainer(p.maintainer);
    SetName(full, name);
    if (files.listTime) SetText(r.InstallDate, LocalDigits(*files.listTime));
    SetText(r.InstallPath, files.commonDirectory);
    SetText(r.SoftwareState, p.state);
    if (p.installedSizeKiB) SetText(r.SoftwareSize, std::to_string(*p.installedSizeKiB) + " KB");
    SetText(r.companyName, maintainer.name);
    SetText(r.version, p.version);
    SetText(r.dispatcher, p.source.empty() ? p.name : p.source);
    SetText(r.remark, p.summary);
    SetText(r.softID, p.arch.empty() ? p.name : p.name + ":" + p.arch);
    SetText(r.contact, maintainer.mail);
    SetText(r.location, source);
    SetText(r.helpLink, p.homepage);
    SetText(full.Source, source);
    SetText(full.version, p.version);
    return full;
}

// The monitor keys software by name. An app store's names may equal a system
// package's, so its records always carry its name ("firefox (snap)"); a package
// that a second system database names too is qualified the same way there.
void QualifyNames(const packages::PackageDatabase& database, std::unordered_set<std::string>& taken,
                  std::vector<Planned>& part) {
    for (Planned& planned : part) {
        std::string name = FieldOf<sizeof(_HostSoftwareFull::SoftwareName)>(planned.name);
        if (database.QualifiesNames() || taken.count(name) != 0) {
            name += " (" + std::string(database.Name()) + ")";
            planned.name = name;
            planned.key = FieldOf<sizeof(_HostSoftware::SoftwareName)>(name);
        }
        taken.insert(std::move(name));
    }
}

struct ReadDatabase {
    const packages::PackageDatabase* database;
    std::shared_ptr<const std::vector<packages::InstalledPackage>> installed;
};

// Packs the records of every database, one at a time, in the order of their names.
bool ReadSoftware(const cfgio::Fs& fs, cache::RecordPacker<_HostSoftwareFull>& packer) {
    std::vector<ReadDatabase> read;
    std::vector<Planned> plan;
    std::unordered_set<std::string> taken;
    for (const packages::PackageDatabase* database : packages::PackageDatabases()) {
        auto installed = database->Installed(fs);
        if (!installed) continue;
        std::vector<Planned> part = PlanPart(static_cast<uint32_t>(read.size()), *installed);
        QualifyNames(*database, taken, part);
        read.push_back({database, std::move(installed)});
        if (plan.empty()) plan = std::move(part);
        else plan.insert(plan.end(), part.begin(), part.end());
    }
    // Each part is in order, but qualified names and a second part are merged in by name.
    if (read.size() > 1) std::stable_sort(plan.begin(), plan.end(), ByKey);
    for (const Planned& planned : plan) {
        const ReadDatabase& from = read[planned.part];
        const packages::InstalledPackage& p = (*from.installed)[planned.index];
        packer.Add(BuildRecord(from.database->Name(), p, from.database->FilesOf(fs, p), planned.name));
    }
    return !read.empty();
}

// The software list as it is kept: every record with its full texts, packed.
std::shared_ptr<const cache::PackedRecords> KeptSoftware(const cfgio::Fs& fs) {
    // Kept records of another size (the fixed ones of earlier releases) are not taken.
    static const cache::CachedSource<_HostSoftwareFull> software("software");
    return software.Packed(fs,
                           [&](cache::RecordPacker<_HostSoftwareFull>& packer) { return ReadSoftware(fs, packer); });
}

}  // namespace

std::vector<_HostSoftwareFull> BuildFullSoftwareRecords(
    std::string_view source, const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf) {
    std::vector<_HostSoftwareFull> out;
    out.reserve(packages.size());
    for (const Planned& planned : PlanPart(0, packages)) {
        const packages::InstalledPackage& p = packages[planned.index];
        out.push_back(BuildRecord(source, p, filesOf(p), planned.name));
    }
    return out;
}

std::vector<_HostSoftware> BuildSoftwareRecords(
    const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf) {
    std::vector<_HostSoftware> out;
    for (const _HostSoftwareFull& full : BuildFullSoftwareRecords("dpkg", packages, filesOf))
        out.push_back(full.Record);
    return out;
}

bool CollectFullSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& out) {
    return cache::ListLeading<_HostSoftwareFull, _HostSoftwareFull>(*KeptSoftware(fs), out);
}

bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out) {
    return cache::ListLeading<_HostSoftware, _HostSoftwareFull>(*KeptSoftware(fs), out);
}

bool CutSoftwareTexts(const _HostSoftwareFull& r) {
    return hostres::FieldText(r.SoftwareName) != hostres::FieldText(r.Record.SoftwareName) ||
           hostres::FieldText(r.version) != hostres::FieldText(r.Record.version);
}

bool CollectCutSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& out) {
    const auto kept = KeptSoftware(fs);
    if (!kept->ok) return false;
    out.clear();
    size_t at = 0;
    _HostSoftwareFull r;
    for (size_t i = 0; i < kept->count; ++i) {
        cache::UnpackBytes(kept->bytes, at, &r, sizeof r);
        if (CutSoftwareTexts(r)) out.push_back(r);
    }
    return true;
}

}  // namespace cvncollector::inventory
