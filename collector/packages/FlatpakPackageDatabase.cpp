// flatpak behind the seam: the apps of the system installation, each deployed
// below /var/lib/flatpak/app/ID/current/active (metadata, files/share/metainfo).
#include <memory>

#include "collector/cache/Memo.h"
#include "collector/packages/AppStoreDatabases.h"
#include "collector/packages/ListedPackages.h"

namespace cvncollector::packages {

// The value of `key` inside `[group]`, trimmed, or "" when the group or the key is absent. The
// first match wins, and lines above the first header belong to no group. The split is at the first
// '=', so a value may itself hold one: "a = b=c" gives "b=c" for the key "a".
std::string KeyFileValue(std::string_view text, std::string_view group, std::string_view key) {
    bool inGroup = false;
    for (std::string_view line : cfgio::Lines(text)) {
        line = cfgio::Trim(line);
        if (!line.empty() && line.front() == '[') {
            // Every header line sets the flag anew, so the next group ends this one. The size test
            // makes the match exact: "[Application]" has 11 + 2 characters, while a longer header
            // that merely begins with the same word fails.
            inGroup = line.size() == group.size() + 2 && line.back() == ']' && line.substr(1, group.size()) == group;
            continue;
        }
        const size_t eq = line.find('=');
        if (inGroup && eq != std::string_view::npos && cfgio::Trim(line.substr(0, eq)) == key)
            return std::string(cfgio::Trim(line.substr(eq + 1)));
    }
    return {};
}

// A plain text search, not an XML parse. The space in "<release " keeps the enclosing "<releases>"
// element from matching.
std::string MetainfoVersion(std::string_view xml) {
    // Releases are listed newest first.
    const size_t release = xml.find("<release ");
    if (release == std::string_view::npos) return {};
    // The search for the attribute stays inside this one tag; otherwise a release without a
    // version would take that of a later element.
    const size_t end = xml.find('>', release);
    const std::string_view tag =
        xml.substr(release, end == std::string_view::npos ? std::string_view::npos : end - release);
    const size_t at = tag.find("version=");
    // "version=" has 8 characters, so the quote is at `at + 8` and the value starts at `at + 9`;
    // the size test keeps both in range. In `<release version="1.2"`, `at` is 9, the value starts
    // at 18, the closing quote is at 21, and 21 - 9 - 9 leaves 3 characters.
    if (at == std::string_view::npos || at + 9 > tag.size()) return {};
    const char quote = tag[at + 8];
    const size_t close = tag.find(quote, at + 9);
    if (close == std::string_view::npos) return {};
    return std::string(tag.substr(at + 9, close - at - 9));
}

namespace {

using Apps = ListedPackages;
using MaybeApps = std::optional<Apps>;

// Takes the first match, as written in the file: entities are not decoded. An opening tag with
// attributes, such as a translated summary, does not equal `open` and is passed over.
std::string Between(std::string_view xml, std::string_view open, std::string_view close) {
    const size_t a = xml.find(open);
    if (a == std::string_view::npos) return {};
    const size_t b = xml.find(close, a + open.size());
    return b == std::string_view::npos ? std::string() : std::string(xml.substr(a + open.size(), b - a - open.size()));
}

// `out` stays as it was without the app directory, which tells "no flatpak" from a flatpak with no
// apps (an empty list).
void ReadApps(const cfgio::Fs& fs, MaybeApps& out) {
    constexpr std::string_view kApps = "/var/lib/flatpak/app";
    if (!cfgio::IsDirectory(fs, kApps)) return;
    Apps a;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, kApps)) {
        const std::string dir = std::string(kApps) + "/" + e.name;
        const std::string active = dir + "/current/active";
        const auto metadata = cfgio::ReadFile(fs, active + "/metadata");
        if (!metadata) continue;
        InstalledPackage p;
        p.name = KeyFileValue(*metadata, "Application", "name");
        if (p.name.empty()) p.name = e.name;
        // "current" points at ARCH/BRANCH.
        const std::string ref = cfgio::ReadLink(fs, dir + "/current").value_or("");
        // "x86_64/stable" gives the architecture "x86_64" and the branch "stable". A link without
        // a slash is all branch, and a missing link leaves both empty.
        const size_t slash = ref.find('/');
        const std::string arch = slash == std::string::npos ? "" : ref.substr(0, slash);
        const std::string branch = slash == std::string::npos ? ref : ref.substr(slash + 1);
        p.arch = arch == "x86_64" ? "amd64" : arch == "aarch64" ? "arm64" : arch;
        const auto metainfo =
            cfgio::ReadFile(fs, active + "/files/share/metainfo/" + p.name + ".metainfo.xml")
                .value_or(cfgio::ReadFile(fs, active + "/files/share/appdata/" + p.name + ".appdata.xml").value_or(""));
        p.version = MetainfoVersion(metainfo);
        // The branch, such as "stable", stands in when the metainfo names no release.
        if (p.version.empty()) p.version = branch;
        p.state = "installed";
        p.summary = Between(metainfo, "<summary>", "</summary>");
        p.maintainer = Between(metainfo, "<developer_name>", "</developer_name>");
        p.homepage = Between(metainfo, "<url type=\"homepage\">", "</url>");
        a.packages.push_back(std::move(p));
        // Pushed once for each package pushed: FilesAt() finds the files by the package's
        // position, so the two lists must stay equally long and in the same order.
        PackageFiles files;
        files.listTime = cfgio::ModifiedTime(fs, active + "/deploy");
        files.commonDirectory = dir;
        a.files.push_back(std::move(files));
    }
    out = std::move(a);
}

}  // namespace

const PackageDatabase& FlatpakPackageDatabase() {
    static const auto* flatpak = new AppStoreDatabase<ReadApps>("flatpak");  // outlives every collecting thread
    return *flatpak;
}

}  // namespace cvncollector::packages
