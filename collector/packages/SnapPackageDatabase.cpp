// snap behind the seam: one package per mounted snap (/snap/NAME/current).
#include <memory>

#include "collector/cache/Memo.h"
#include "collector/packages/AppStoreDatabases.h"
#include "collector/packages/ListedPackages.h"

namespace cvncollector::packages {

std::string SnapYamlValue(std::string_view yaml, std::string_view key) {
    for (std::string_view line : cfgio::Lines(yaml)) {
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        std::string_view value = cfgio::Trim(line.substr(key.size() + 1));
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

namespace {

using Snaps = ListedPackages;
using MaybeSnaps = std::optional<Snaps>;

void ReadSnaps(const cfgio::Fs& fs, MaybeSnaps& out) {
    if (!cfgio::IsDirectory(fs, "/snap")) return;
    Snaps s;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/snap")) {
        const std::string dir = "/snap/" + e.name + "/current";
        const auto yaml = cfgio::ReadFile(fs, dir + "/meta/snap.yaml");
        if (!yaml) continue;
        InstalledPackage p;
        p.name = SnapYamlValue(*yaml, "name");
        if (p.name.empty()) p.name = e.name;
        p.version = SnapYamlValue(*yaml, "version");
        p.state = "installed";
        p.summary = SnapYamlValue(*yaml, "summary");
        p.homepage = SnapYamlValue(*yaml, "website");
        s.packages.push_back(std::move(p));
        PackageFiles files;
        files.listTime = cfgio::ModifiedTime(fs, dir + "/meta/snap.yaml");
        files.commonDirectory = "/snap/" + e.name;
        s.files.push_back(std::move(files));
    }
    out = std::move(s);
}

}  // namespace

const PackageDatabase& SnapPackageDatabase() {
    static const auto* snap = new AppStoreDatabase<ReadSnaps>("snap");  // outlives every collecting thread
    return *snap;
}

}  // namespace cvncollector::packages
