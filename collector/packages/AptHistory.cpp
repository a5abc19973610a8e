/*
 * Turns apt's history logs into records of the upgrades still in effect. ReadAptHistory goes from
 * the oldest rotation to the current log, ParseAptHistory splits each log into transactions, and
 * ParseUpgradeList takes their Upgrade lines apart. BuildInstalledPatches then joins the upgrades
 * with the packages dpkg has installed. The order carries meaning: a later upgrade replaces an
 * earlier one in that join, so logs and entries must stay oldest first. Parsed logs and finished
 * records are held in function-local statics that live across calls.
 */
#include "collector/packages/AptHistory.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "collector/cache/SourceCache.h"
#include "collector/files/Decompress.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

// Entries are found by their parentheses, since commas stand both between entries and between
// versions. After "libc6:amd64 (1, 2)" the next piece is ", git", whose comma is taken off to
// leave "git".
std::vector<AptUpgrade> ParseUpgradeList(std::string_view list) {
    std::vector<AptUpgrade> out;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t open = list.find(" (", pos);
        if (open == std::string_view::npos) break;
        const size_t close = list.find(')', open);
        if (close == std::string_view::npos) break;  // cut short
        std::string_view package = cfgio::Trim(list.substr(pos, open - pos));
        if (!package.empty() && package.front() == ',') package = cfgio::Trim(package.substr(1));
        const std::vector<std::string_view> versions = Split(list.substr(open + 2, close - open - 2), ',');
        // Moves on before the checks below, so a skipped entry cannot be met again in an endless
        // loop.
        pos = close + 1;
        if (versions.size() < 2 || package.empty()) continue;
        AptUpgrade u;
        // Without a colon, npos as a length takes the whole text as the name and the architecture
        // stays empty. BuildInstalledPatches looks for such entries under "name:".
        const size_t colon = package.find(':');
        u.name = package.substr(0, colon);
        if (colon != std::string_view::npos) u.arch = package.substr(colon + 1);
        u.oldVersion = cfgio::Trim(versions[0]);
        u.newVersion = cfgio::Trim(versions[1]);
        if (u.name.empty() || u.oldVersion.empty() || u.newVersion.empty()) continue;
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<AptUpgrade> ParseAptHistory(std::string_view log) {
    std::vector<AptUpgrade> out;
    std::optional<int64_t> time;
    std::string requestedBy, program;
    std::vector<AptUpgrade> pending;
    // Time and requester are stamped on at the end of a transaction, so it does not matter whether
    // their lines come before or after the Upgrade line. Resetting them keeps the next transaction
    // from inheriting them.
    const auto flush = [&] {
        for (AptUpgrade& u : pending) {
            u.time = time;
            u.by = requestedBy.empty() ? program : requestedBy;
            out.push_back(std::move(u));
        }
        pending.clear();
        time.reset();
        requestedBy.clear();
        program.clear();
    };
    for (const std::string_view line : cfgio::Lines(log)) {
        // The space is part of the separator: colons in "libc6:amd64" or in a time of day do not
        // split a line.
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = cfgio::Trim(line.substr(colon + 2));
        if (key == "Start-Date") {
            // A new start closes the transaction before it, so one that was broken off without an
            // End-Date still counts.
            flush();
            time = ParseLocalDateTime(value);
        } else if (key == "Requested-By") {
            // "user (1000)" gives "user".
            requestedBy = cfgio::Trim(value.substr(0, value.find(" (")));
        } else if (key == "Commandline") {
            program = cfgio::BaseName(cfgio::CommandProgram(value));
        } else if (key == "Upgrade") {
            for (AptUpgrade& u : ParseUpgradeList(value)) pending.push_back(std::move(u));
        }
    }
    // No further Start-Date follows the last transaction, so it is handed over here.
    flush();
    return out;
}

std::vector<_HostSystemPatch> BuildInstalledPatches(const std::vector<AptUpgrade>& upgrades,
                                                    const std::vector<DpkgPackage>& installed) {
    // The latest upgrade of each package (by name and architecture) counts.
    std::map<std::string, const AptUpgrade*> latest;
    // Assignment overwrites, so with oldest-first input the last upgrade stays. The pointers refer
    // into `upgrades`, which must stay unchanged while the map is in use.
    for (const AptUpgrade& u : upgrades) latest[u.name + ":" + u.arch] = &u;

    std::vector<_HostSystemPatch> out;
    for (const DpkgPackage& p : installed) {
        auto it = latest.find(p.name + ":" + p.arch);
        // apt names packages of architecture "all" with the native one.
        if (it == latest.end() && p.arch == "all") it = latest.find(p.name + ":" + std::string(NativeArch()));
        if (it == latest.end()) it = latest.find(p.name + ":");  // logs of old apt name no architecture
        // Only the latest logged upgrade is compared. If it went to 1.2 and dpkg now has 1.3, the
        // package gives no record, and older upgrades are not tried.
        if (it == latest.end() || it->second->newVersion != p.version) continue;
        const AptUpgrade& u = *it->second;
        const std::string name = DisplayName(p);
        _HostSystemPatch r{};
        SetText(r.Name, name + " " + u.newVersion);
        SetText(r.PatchName, DigitsKey(p.name + ":" + p.arch + "=" + u.newVersion));
        SetText(r.Information, name + " " + u.oldVersion + " -> " + u.newVersion);
        SetText(r.Comment, p.summary);
        if (u.time) {
            // Month/day/year, the form the patch monitor turns into year-month-day.
            const std::string date = LocalDate(*u.time);
            int year = 0, month = 0, day = 0;
            // "2024-05-01" is read as 2024, 5 and 1 and written as "5/1/2024", without leading
            // zeros. If the date does not parse, the field stays empty.
            if (std::sscanf(date.c_str(), "%d-%d-%d", &year, &month, &day) == 3) {
                char text[20];
                std::snprintf(text, sizeof text, "%d/%d/%d", month, day, year);
                SetText(r.InstalledOn, text);
            }
        }
        SetText(r.InstalledBy, u.by);
        r.Valid = 1;
        out.push_back(r);
    }
    // A stable sort, so records with equal names keep the order of `installed`.
    std::stable_sort(out.begin(), out.end(), [](const _HostSystemPatch& a, const _HostSystemPatch& b) {
        return hostres::FieldText(a.Name) < hostres::FieldText(b.Name);
    });
    return out;
}

namespace {

constexpr size_t kLogLimit = size_t{32} << 20;
constexpr int kRotations = 12;

// Rotated logs do not change: each is parsed once, and again only when it
// changes (the current log, a rotation that renames files).
std::shared_ptr<const std::vector<AptUpgrade>> Upgrades(const cfgio::Fs& fs, const std::string& path, bool compressed) {
    static auto* logs = new cache::Memo<std::vector<AptUpgrade>>(64);  // outlives every collecting thread
    return logs->Get(fs.At(path), [&](std::vector<AptUpgrade>& upgrades) {
        std::optional<std::string> text = cfgio::ReadFile(fs, path, kLogLimit);
        // The limit holds twice, for the bytes read from the file and again for the unpacked text.
        if (text && compressed) text = Gunzip(*text, kLogLimit);
        if (text) upgrades = ParseAptHistory(*text);
    });
}

}  // namespace

std::vector<AptUpgrade> ReadAptHistory(const cfgio::Fs& fs) {
    std::vector<AptUpgrade> all;
    const std::string base = "/var/log/apt/history.log";
    // Counting down puts the highest number, the oldest log, first. A missing number is skipped
    // and does not end the search.
    for (int n = kRotations; n >= 0; --n) {
        const std::string path = n == 0 ? base : base + "." + std::to_string(n);
        std::shared_ptr<const std::vector<AptUpgrade>> part;
        // The plain file is tried first, so a rotation that exists in both forms is counted once.
        if (cfgio::IsFile(fs, path)) part = Upgrades(fs, path, false);
        else if (n > 0 && cfgio::IsFile(fs, path + ".gz")) part = Upgrades(fs, path + ".gz", true);
        if (part) all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

bool CollectInstalledPatchesFrom(const cfgio::Fs& fs, std::vector<_HostSystemPatch>& out) {
    static const cache::CachedSource<_HostSystemPatch> patches;
    return patches.List(fs, out, [&](std::vector<_HostSystemPatch>& records) {
        // apt installs into the dpkg database.
        const auto packages = packages::FindPackageDatabase("dpkg")->Installed(fs);
        if (!packages || !cfgio::IsDirectory(fs, "/var/log/apt")) return false;
        records = BuildInstalledPatches(ReadAptHistory(fs), *packages);
        return true;
    });
}

}  // namespace cvncollector::inventory
