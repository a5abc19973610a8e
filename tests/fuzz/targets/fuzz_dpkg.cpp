// The dpkg database: the status file (packages, maintainers, the version
// order), the software records built of it, the package index, and the
// common directory of a package's file list.
// Input: status NUL file list.
#include <algorithm>
#include <optional>

#include "collector/files/ConfigFileIo.h"
#include "collector/machine/BaseInfo.h"
#include "collector/packages/DpkgDatabase.h"
#include "collector/packages/DpkgFileLists.h"
#include "collector/packages/InstalledSoftware.h"
#include "collector/packages/PackageOwners.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;
using namespace cvncollector::inventory;

namespace {

// Parses the status part into packages and the file-list part into a common directory, then builds
// software records from both. The version comparison is tested on neighbouring packages for the
// laws of an order, using only the sign of its result, as its magnitude carries no meaning here.
// The common directory is computed a second time by a plain sorted method, and the two answers
// must be equal before the directory goes into the records. The index helpers run last, on the raw
// status and the raw lines.
int Sign(int v) { return (v > 0) - (v < 0); }

// The common directory by its definition: the list sorted, the entries that
// are no directory of the next one are the files, and the answer is what the
// directories of all files share by whole names. CommonDirectory answers
// long lists without sorting; both must agree.
std::string CommonDirectoryByDefinition(std::string_view fileList) {
    std::vector<std::string_view> paths;
    for (const std::string_view raw : cfgio::Lines(fileList)) {
        const std::string_view path = cfgio::Trim(raw);
        // Only absolute paths count, which also guarantees that the search for a slash below finds
        // one. The root entry /. names no file.
        if (path.empty() || path.front() != '/' || path == "/.") continue;
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    std::optional<std::string> common;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string_view p = paths[i];
        // Sorting puts a directory ahead of its contents, so looking at the next entry is enough
        // here. Of /usr, /usr/bin and /usr/bin/ls only the last is taken as a file. The slash test
        // keeps /usr/lib from passing as a directory of /usr/lib32.
        const bool isDirectory = i + 1 < paths.size() && paths[i + 1].size() > p.size() &&
                                 paths[i + 1].substr(0, p.size()) == p && paths[i + 1][p.size()] == '/';
        if (isDirectory) continue;
        const size_t slash = p.rfind('/');
        // A slash at position 0 is kept, so the parent of /vmlinuz is / and not an empty text;
        // /usr/bin/ls gives /usr/bin.
        const std::string parent(p.substr(0, slash == 0 ? 1 : slash));
        if (!common) {
            common = parent;
            continue;
        }
        std::string c = *common;
        // Drops the last name of c until the parent equals it or lies below it. With c = /usr/lib
        // and the parent /usr/lib32 the characters match but the next one is 3, so c becomes /usr.
        // The loop ends at / at the latest, since each parent starts with a slash.
        while (!(parent.compare(0, c.size(), c) == 0 &&
                 (parent.size() == c.size() || c == "/" || parent[c.size()] == '/'))) {
            const size_t cut = c.rfind('/');
            c = c.substr(0, cut == 0 ? 1 : cut);
        }
        common = c;
    }
    // Empty means that no file was listed, which differs from /, the answer for files that share
    // only the root.
    return common.value_or("");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::FixEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto part = fuzz::Parts(fuzz::Text(data, size), 2);
    const std::string_view status = part[0], fileList = part[1];

    const std::vector<DpkgPackage> packages = ParseDpkgStatus(status);
    size_t stanzas = 0;
    ForEachDpkgStanza(status, [&](DpkgPackage&& p) {
        ++stanzas;
        fuzz::Require(!p.name.empty(), "a stanza without a package name was handed out");
    });
    // Only an upper bound: the callback sees each stanza handed out, while the package list may
    // leave some of them out.
    fuzz::Require(packages.size() <= stanzas, "more installed packages than stanzas");

    for (size_t i = 0; i < packages.size(); ++i) {
        const DpkgPackage& p = packages[i];
        fuzz::Require(!p.name.empty() && !p.version.empty(), "a package without name or version", p.name);
        fuzz::Require(HasFiles(p.state), "a package without files was kept", p.state);
        DisplayName(p);
        fuzz::Require(!ListFileNames(p).empty(), "a package without a file-list name", p.name);
        SplitMaintainer(p.maintainer);
        packages::MaintainerName(p.maintainer);

        // The version order is a total order.
        fuzz::Require(CompareDebVersions(p.version, p.version) == 0, "a version differs from itself", p.version);
        if (i + 1 < packages.size()) {
            const std::string& a = p.version;
            const std::string& b = packages[i + 1].version;
            const int ab = Sign(CompareDebVersions(a, b));
            fuzz::Require(ab == -Sign(CompareDebVersions(b, a)), "the version order is not antisymmetric", a + " " + b);
            if (i + 2 < packages.size()) {
                const std::string& c = packages[i + 2].version;
                const int bc = Sign(CompareDebVersions(b, c));
                // Two steps in the same direction settle how a and c compare: 1.0 < 1.1 < 1.2
                // demands 1.0 < 1.2. With opposite signs nothing follows, and cases with equal
                // versions are passed over.
                if (ab == bc && ab != 0)
                    fuzz::Require(Sign(CompareDebVersions(a, c)) == ab, "the version order is not transitive",
                                  a + " " + b + " " + c);
            }
        }
    }

    const std::string common = CommonDirectory(fileList);
    fuzz::Require(common == CommonDirectoryByDefinition(fileList), "the common directory differs from its definition",
                  common);
    // The callback gives each package the same fixed time and the directory found above, so the
    // records depend on the input alone and not on files of the machine.
    const auto records = BuildSoftwareRecords(packages, [&](const DpkgPackage&) {
        return PackageFiles{int64_t{1700000000}, common};
    });
    fuzz::Require(records.size() == packages.size(), "software records lost or added");
    for (const auto& r : records) {
        fuzz::RequireUtf8Field(r.SoftwareName);
        fuzz::RequireUtf8Field(r.InstallPath);
        fuzz::RequireUtf8Field(r.companyName);
        fuzz::RequireUtf8Field(r.version);
        fuzz::RequireUtf8Field(r.remark);
        fuzz::RequireUtf8Field(r.contact);
        fuzz::RequireUtf8Field(r.helpLink);
    }

    FindClamAv(packages);
    packages::InstalledByName(status);
    // The same lines that served as installed paths are now tried as list-file names and index
    // paths; the results are dropped.
    for (const std::string_view line : cfgio::Lines(fileList)) {
        packages::PackageOfListFile(line);
        packages::IsIndexedPath(line);
        packages::MergedUsrAlias(line);
    }
    return 0;
}
