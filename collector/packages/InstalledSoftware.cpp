#include "collector/packages/InstalledSoftware.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <unordered_set>

#include "collector/cache/HandOut.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/packages/DpkgDatabase.h"

namespace cvncollector::inventory {

namespace {

bool SoftwareByName(const _HostSoftwareFull& a, const _HostSoftwareFull& b) {
    return hostres::FieldText(a.Record.SoftwareName) < hostres::FieldText(b.Record.SoftwareName);
}

void SetName(_HostSoftwareFull& r, const std::string& name) {
    SetText(r.Record.SoftwareName, name);
    SetText(r.SoftwareName, name);
}

// A stable sort by name through an index: a record is 4 KB, and sorting the
// records themselves would take a buffer of half the list besides it.
void SortByName(std::vector<_HostSoftwareFull>& records) {
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return SoftwareByName(records[a], records[b]); });
    // Position i takes the record at order[i], cycle by cycle; a placed position points at itself.
    for (uint32_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        const _HostSoftwareFull first = records[i];
        uint32_t at = i;
        while (order[at] != i) {
            const uint32_t from = order[at];
            records[at] = records[from];
            order[at] = at;
            at = from;
        }
        records[at] = first;
        order[at] = at;
    }
}

}  // namespace

std::vector<_HostSoftwareFull> BuildFullSoftwareRecords(
    std::string_view source, const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf) {
    std::vector<_HostSoftwareFull> out;
    out.reserve(packages.size());
    for (const DpkgPackage& p : packages) {
        _HostSoftwareFull full{};
        _HostSoftware& r = full.Record;
        const PackageFiles files = filesOf(p);
        const Person maintainer = SplitMaintainer(p.maintainer);
        SetName(full, DisplayName(p));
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
        out.push_back(full);
    }
    // A database keeps its own order; the monitor keys by name, so the first of two
    // records cut to one name would win: sort for a stable list.
    SortByName(out);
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

namespace {

// The monitor keys software by name. An app store's names may equal a system
// package's, so its records always carry its name ("firefox (snap)"); a package
// that a second system database names too is qualified the same way there.
void QualifyNames(const packages::PackageDatabase& database, std::unordered_set<std::string>& taken,
                  std::vector<_HostSoftwareFull>& part) {
    for (_HostSoftwareFull& r : part) {
        std::string name(hostres::FieldText(r.SoftwareName));
        if (database.QualifiesNames() || taken.count(name) != 0) {
            name += " (" + std::string(database.Name()) + ")";
            SetName(r, name);
        }
        taken.insert(std::move(name));
    }
}

bool ReadSoftware(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& records) {
    size_t databases = 0;
    std::unordered_set<std::string> taken;
    for (const packages::PackageDatabase* database : packages::PackageDatabases()) {
        const auto installed = database->Installed(fs);
        if (!installed) continue;
        ++databases;
        std::vector<_HostSoftwareFull> part =
            BuildFullSoftwareRecords(database->Name(), *installed,
                                     [&](const packages::InstalledPackage& p) { return database->FilesOf(fs, p); });
        QualifyNames(*database, taken, part);
        if (records.empty()) records = std::move(part);
        else records.insert(records.end(), part.begin(), part.end());
    }
    // Each part is sorted, but qualified names and a second part are merged in by name.
    if (databases > 1) SortByName(records);
    return databases > 0;
}

}  // namespace

bool CollectFullSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftwareFull>& out) {
    // Kept records of another size (the fixed ones of earlier releases) are not taken.
    static const cache::CachedSource<_HostSoftwareFull> software("software");
    return software.List(fs, out, [&](std::vector<_HostSoftwareFull>& records) { return ReadSoftware(fs, records); });
}

bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out) {
    std::vector<_HostSoftwareFull> full;
    // A fixed record is the first bytes of its full one: a getter's list is
    // unpacked straight from the kept full records, without either vector.
    if (cache::HandOut* direct = cache::HandOut::For(&out, sizeof(_HostSoftware))) {
        static_assert(offsetof(_HostSoftwareFull, Record) == 0);
        direct->Redirect(&full, sizeof(_HostSoftwareFull));
        const bool ok = CollectFullSoftwareFrom(fs, full);
        direct->Redirect(&out, sizeof(_HostSoftware));
        if (!ok) return false;
        if (direct->Filled()) return true;
    } else if (!CollectFullSoftwareFrom(fs, full)) {
        return false;
    }
    out.clear();
    out.reserve(full.size());
    for (const _HostSoftwareFull& r : full) out.push_back(r.Record);
    return true;
}

}  // namespace cvncollector::inventory
