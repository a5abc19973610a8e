#include "collector/packages/InstalledSoftware.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/packages/DpkgDatabase.h"

namespace cvncollector::inventory {

namespace {

bool SoftwareByName(const _HostSoftware& a, const _HostSoftware& b) {
    return hostres::FieldText(a.SoftwareName) < hostres::FieldText(b.SoftwareName);
}

// A stable sort by name through an index: a record is 3 KB, and sorting the
// records themselves would take a buffer of half the list besides it.
void SortByName(std::vector<_HostSoftware>& records) {
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return SoftwareByName(records[a], records[b]); });
    // Position i takes the record at order[i], cycle by cycle; a placed position points at itself.
    for (uint32_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        const _HostSoftware first = records[i];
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

std::vector<_HostSoftware> BuildSoftwareRecords(
    const std::vector<packages::InstalledPackage>& packages,
    const std::function<PackageFiles(const packages::InstalledPackage&)>& filesOf) {
    std::vector<_HostSoftware> out;
    out.reserve(packages.size());
    for (const DpkgPackage& p : packages) {
        _HostSoftware r{};
        const std::string name = DisplayName(p);
        const PackageFiles files = filesOf(p);
        const Person maintainer = SplitMaintainer(p.maintainer);
        SetText(r.SoftwareName, name);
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
        SetText(r.helpLink, p.homepage);
        out.push_back(r);
    }
    // A database keeps its own order; the monitor keys by name, so the first of two
    // records cut to one name would win: sort for a stable list.
    SortByName(out);
    return out;
}

namespace {

bool ReadSoftware(const cfgio::Fs& fs, std::vector<_HostSoftware>& records) {
    size_t databases = 0;
    for (const packages::PackageDatabase* database : packages::PackageDatabases()) {
        const auto installed = database->Installed(fs);
        if (!installed) continue;
        ++databases;
        std::vector<_HostSoftware> part = BuildSoftwareRecords(
            *installed, [&](const packages::InstalledPackage& p) { return database->FilesOf(fs, p); });
        if (records.empty())
            records = std::move(part);
        else
            records.insert(records.end(), part.begin(), part.end());
    }
    // Each part is sorted; a second one is merged in by name.
    if (databases > 1) SortByName(records);
    return databases > 0;
}

}  // namespace

bool CollectSoftwareFrom(const cfgio::Fs& fs, std::vector<_HostSoftware>& out) {
    static const cache::CachedSource<_HostSoftware> software("software");
    return software.List(fs, out, [&](std::vector<_HostSoftware>& records) { return ReadSoftware(fs, records); });
}

}  // namespace cvncollector::inventory
