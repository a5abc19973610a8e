// Missing patches: installed packages for which apt's package lists
// (/var/lib/apt/lists/*_Packages, plain or LZ4) hold a newer version. The
// candidate is the highest version of the same package and architecture in
// every list whose repository is not marked "NotAutomatic" (experimental,
// backports); apt preferences (pinning) are not read.
//
// The lists are large (50 MB for a Debian release), so they are read as a
// stream, stanza by stanza, keeping only the stanzas of installed packages: the
// memory used stays at a few MiB whatever their size. They are read by the
// missing-patch check's own thread, and again only when a list or the dpkg
// database changed.
//
// A missing patch is keyed by 15 digits derived from package, architecture and
// candidate version. Level: 1 for an update from a security repository, 2 for
// any other. The publication date is the date of the repository's Release
// file; Msid names the repository's suite.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/packages/DpkgDatabase.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct ReleaseInfo {
    std::string suite, codename, label, date;  // date as "YYYY-MM-DD", "" when unknown
    bool notAutomatic = false;
    bool security = false;
};
// The fields of an InRelease (signed) or Release file.
ReleaseInfo ParseRelease(std::string_view text);
// "Sat, 09 Aug 2025 09:33:08 UTC" -> "2025-08-09" (the date as written, in UTC).
std::string ReleaseDate(std::string_view date);

struct ListPackage {
    std::string name, arch, version, summary;
    std::optional<int64_t> size;
};

// Splits a Packages stream into stanzas and hands over those whose package is
// wanted. Feed it any pieces; a stanza larger than `kMaxStanza` is skipped.
class PackagesScanner {
public:
    using Wanted = std::function<bool(std::string_view name)>;
    using Found = std::function<void(ListPackage&&)>;
    PackagesScanner(Wanted wanted, Found found) : wanted_(std::move(wanted)), found_(std::move(found)) {}
    void Feed(std::string_view piece);
    void Finish();  // the last stanza, when the stream ends without a blank line (but with a newline)
    void Reset();   // drops a partial stanza (a stream that broke off)
    static constexpr size_t kMaxStanza = size_t{1} << 20;

private:
    void Stanza(std::string_view text);
    void Scan(std::string_view text);
    void KeepRest();
    Wanted wanted_;
    Found found_;
    std::string carry_;
    bool skipping_ = false;  // inside an oversized stanza
};

struct Candidate {
    ListPackage package;
    ReleaseInfo release;
};

// The newest candidate of each installed package (key "name:arch") among the
// packages found, when it is newer than the installed version.
class CandidateSet {
public:
    explicit CandidateSet(const std::vector<DpkgPackage>& installed);
    bool Wants(std::string_view name) const { return byName_.find(name) != byName_.end(); }
    void Offer(const ListPackage& p, const ReleaseInfo& release);
    std::vector<_PatchInstLeak> Records() const;

private:
    // Asked for the name of every stanza of every list: hashed.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::vector<const DpkgPackage*>, NameHash, std::equal_to<>> byName_;
    std::map<const DpkgPackage*, Candidate> best_;
};

// The Release file that describes a Packages list among the names in the
// lists directory ("host_path_dists_suite_main_binary-amd64_Packages" ->
// "host_path_dists_suite_InRelease"); "" when there is none.
std::string ReleaseFileFor(std::string_view listName, const std::vector<std::string>& names);

bool CollectMissingPatchesFrom(const cfgio::Fs& fs, std::vector<_PatchInstLeak>& out);

}  // namespace cvncollector::inventory
