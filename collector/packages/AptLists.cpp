/*
 * Finds installed packages for which apt's downloaded lists offer a newer version, and makes one
 * record for each. ReadMissingPatches takes one list at a time, reads the Release file that
 * belongs to it, and lets ScanList stream the list into a PackagesScanner. The scanner cuts the
 * stream into stanzas and passes on those of installed packages to a CandidateSet, which keeps the
 * best offer per package. The callback reads the shared `release` variable, so it must be set
 * before a list is scanned, and the scanner must be reset between lists. The set points into the
 * vector of installed packages, which has to outlive it.
 */
#include "collector/packages/AptLists.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "collector/cache/SourceCache.h"
#include "collector/files/Decompress.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

namespace {

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Looks for a month name between two numbers, so the weekday and time of day do not matter: "Thu,
// 02 May 2024 08:30:00 UTC" gives "2024-05-02". Without such a month the result is "".
std::string ReleaseDate(std::string_view date) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::vector<std::string_view> w = cfgio::Words(date);
    // Starts at 1 and stops before the last word, so both neighbours exist. Writing i + 1 < size
    // rather than i < size - 1 avoids wrapping around when there are no words.
    for (size_t i = 1; i + 1 < w.size(); ++i) {
        const auto month = std::find(std::begin(kMonths), std::end(kMonths), w[i]);
        if (month == std::end(kMonths)) continue;
        const auto day = ParseUnsigned(w[i - 1]);
        const auto year = ParseUnsigned(w[i + 1]);
        // The ranges keep the result at ten characters, which fits the buffer and sorts as text. A
        // bad neighbour ends the search; later words are not tried.
        if (!day || !year || *day < 1 || *day > 31 || *year < 1970 || *year > 9999) return "";
        char text[16];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(*year),
                      static_cast<unsigned>(month - std::begin(kMonths) + 1), static_cast<unsigned>(*day));
        return text;
    }
    return "";
}

ReleaseInfo ParseRelease(std::string_view text) {
    ReleaseInfo r;
    std::string notAutomatic;
    for (const std::string_view line : cfgio::Lines(text)) {
        // An InRelease file carries its signature after the fields, so nothing from here on is a
        // field.
        if (line.compare(0, 29, "-----BEGIN PGP SIGNATURE-----") == 0) break;
        // Indented lines continue the field above, as the long checksum lists do, and hold no key.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = cfgio::Trim(line.substr(colon + 1));
        if (key == "Suite") r.suite = value;
        else if (key == "Codename") r.codename = value;
        else if (key == "Label") r.label = value;
        else if (key == "Date") r.date = ReleaseDate(value);
        else if (key == "NotAutomatic") notAutomatic = cfgio::Lower(value);
    }
    r.notAutomatic = notAutomatic == "yes";
    // One sign is enough: a suite or codename such as "stable-security", or a label such as
    // "Debian-Security". The label is put in lower case first because of its capitals.
    r.security = EndsWith(r.suite, "-security") || EndsWith(r.codename, "-security") ||
                 cfgio::Lower(r.label).find("security") != std::string::npos;
    return r;
}

// Takes the next piece of the stream, cut at an arbitrary place, even between the two newlines
// that end a stanza. Between calls carry_ holds the unfinished stanza, or at most one byte of it
// while skipping_ is set. The stanzas found do not depend on where the pieces were cut.
void PackagesScanner::Feed(std::string_view piece) {
    if (skipping_) {
        // Inside a stanza too large to keep: look for its end only.
        std::string joined = carry_ + std::string(piece);
        const size_t end = FindPair(joined, '\n');
        if (end == std::string::npos) {
            // The last byte is enough: if it is a newline and the next piece starts with one, the
            // pair is still found.
            carry_ = joined.empty() ? std::string() : joined.substr(joined.size() - 1);
            return;
        }
        skipping_ = false;
        carry_.clear();
        Scan(std::string_view(joined).substr(end + 2));
        return;
    }
    // The common start of a stream: with nothing carried over, the piece is scanned in place
    // without joining strings.
    if (carry_.empty()) return Scan(piece);
    // The stanza begun in an earlier piece ends at the first blank line of the
    // stream from here: where the two meet, or within this piece.
    size_t start = 0;
    // The blank line is split between the pieces. With "...\n" carried and "\nPackage:" arriving,
    // the stanza is the carried text without its newline, and the new one starts at offset 1.
    if (carry_.back() == '\n' && !piece.empty() && piece.front() == '\n') {
        if (carry_.size() - 1 <= kMaxStanza) Stanza(std::string_view(carry_).substr(0, carry_.size() - 1));
        start = 1;
    } else {
        // Searching the new piece is enough, since a pair inside carry_ would have been found
        // earlier. This avoids going over the carried text again with each piece.
        const size_t end = FindPair(piece, '\n');
        if (end == std::string_view::npos) {
            carry_.append(piece);
            KeepRest();
            return;
        }
        carry_.append(piece.substr(0, end));
        // A stanza over the limit is dropped whole, not cut, so a shortened one never reaches the
        // parser.
        if (carry_.size() <= kMaxStanza) Stanza(carry_);
        start = end + 2;
    }
    carry_.clear();
    Scan(piece.substr(start));
}

// The stanzas of `text`, with nothing carried before it; its unfinished end is carried.
void PackagesScanner::Scan(std::string_view text) {
    size_t start = 0;
    for (;;) {
        const size_t end = FindPair(text, '\n', start);
        if (end == std::string_view::npos) break;
        if (end - start <= kMaxStanza) Stanza(text.substr(start, end - start));
        start = end + 2;
    }
    // Copied because `text` may view a buffer that is gone or refilled after this call.
    carry_.assign(text.substr(start));
    KeepRest();
}

void PackagesScanner::KeepRest() {
    if (carry_.size() > kMaxStanza) {
        // Bounds the memory for input without blank lines: the text is given up, and one byte
        // stays for a pair that spans two pieces.
        skipping_ = true;
        carry_ = carry_.substr(carry_.size() - 1);
    }
}

// The file's last stanza may lack the blank line that closes the others. It is then still in
// carry_ and is handed over here.
void PackagesScanner::Finish() {
    // A last line without its newline was cut: the stanza may hold half a version.
    if (!skipping_ && !carry_.empty() && carry_.back() == '\n') Stanza(carry_);
    Reset();
}

void PackagesScanner::Reset() {
    carry_.clear();
    skipping_ = false;
}

void PackagesScanner::Stanza(std::string_view text) {
    // Most stanzas are of packages that are not installed: find the name first.
    size_t at = 0;
    while (at < text.size() && text[at] == '\n') ++at;
    // Extra blank lines leave newlines at the front. Without them a leading "Package:" stands at
    // offset 0, where the cheap test below finds it.
    text.remove_prefix(at);
    size_t field = 0;
    if (text.compare(0, 8, "Package:") != 0) {
        // The newline in the pattern ties the match to the start of a line, so a field whose name
        // merely ends in "Package:" does not count. The increment then steps over that newline.
        field = text.find("\nPackage:");
        if (field == std::string_view::npos) return;
        ++field;
    }
    const size_t eol = text.find('\n', field);
    // The eight characters of "Package:" are skipped. For "Package: git" at offset 0 the line ends
    // at 12, so four characters remain, " git", trimmed to "git". When no newline follows, npos
    // takes the rest.
    const std::string_view name =
        cfgio::Trim(text.substr(field + 8, eol == std::string_view::npos ? eol : eol - field - 8));
    if (name.empty() || !wanted_(name)) return;
    ListPackage p;
    p.name = name;
    for (const std::string_view line : cfgio::Lines(text)) {
        // Leaves out the indented lines of a long description, so the summary is just the first
        // line.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = cfgio::Trim(line.substr(colon + 1));
        if (key == "Version") p.version = value;
        else if (key == "Architecture") p.arch = value;
        else if (key == "Description") p.summary = value;
        else if (key == "Size") {
            // Sizes above INT64_MAX would turn negative in the cast, so they are left unset like
            // unreadable ones.
            if (const auto size = ParseUnsigned(value); size && *size <= INT64_MAX)
                p.size = static_cast<int64_t>(*size);
        }
    }
    // Without a version there is nothing to compare, so the stanza is not offered.
    if (!p.version.empty()) found_(std::move(p));
}

// One name can have several entries, as a package may be installed for more than one architecture.
// The pointers go into `installed`, so that vector must not change while this set is in use.
CandidateSet::CandidateSet(const std::vector<DpkgPackage>& installed) {
    for (const DpkgPackage& p : installed) byName_[p.name].push_back(&p);
}

namespace {

bool SameArchitecture(std::string_view list, std::string_view installed) {
    if (list == installed) return true;
    // A package may move between "all" and the native architecture from one version to the next.
    const std::string_view native = NativeArch();
    return (list == "all" && installed == native) || (installed == "all" && list == native);
}

}  // namespace

void CandidateSet::Offer(const ListPackage& p, const ReleaseInfo& release) {
    const auto it = byName_.find(p.name);
    if (it == byName_.end()) return;
    for (const DpkgPackage* installed : it->second) {
        if (!SameArchitecture(p.arch, installed->arch)) continue;
        // Equal versions are not an upgrade, so an installed package that is up to date gets no
        // candidate.
        if (CompareDebVersions(p.version, installed->version) <= 0) continue;
        const auto best = best_.find(installed);
        if (best == best_.end()) {
            best_.emplace(installed, Candidate{p, release});
            continue;
        }
        // The highest version wins whatever the order of the lists. When two lists offer the same
        // version, a security release takes the place of an ordinary one, so the record gets Level
        // 1 instead of 2; otherwise the first offer stays.
        const int order = CompareDebVersions(p.version, best->second.package.version);
        if (order > 0) best->second = Candidate{p, release};
        else if (order == 0 && release.security && !best->second.release.security) best->second.release = release;
    }
}

std::vector<_PatchInstLeak> CandidateSet::Records() const {
    std::vector<_PatchInstLeak> out;
    out.reserve(best_.size());
    for (const auto& [installed, candidate] : best_) {
        const std::string name = DisplayName(*installed);
        const ListPackage& c = candidate.package;
        const ReleaseInfo& rel = candidate.release;
        _PatchInstLeak r{};
        // The key text has the form used in BuildInstalledPatches, name:architecture=version. A
        // patch listed here therefore keeps its number once it is installed, provided its
        // architecture stays the same.
        SetText(r.PatchKBID, DigitsKey(installed->name + ":" + installed->arch + "=" + c.version));
        SetText(r.PatchName, name + " " + c.version);
        SetText(r.PubDate, rel.date);
        r.Level = rel.security ? 1 : 2;
        SetText(r.PatchAffect, name + " " + installed->version + " -> " + c.version);
        // The offered version's summary is preferred; the installed one fills in when the list has
        // none.
        SetText(r.Detail, c.summary.empty() ? installed->summary : c.summary);
        SetText(r.Suggestion, "apt-get install --only-upgrade " + name);
        // An unknown size is written as 0.
        r.Size = c.size.value_or(0);
        SetText(r.Msid, rel.codename.empty() ? rel.suite : rel.codename);
        out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const _PatchInstLeak& a, const _PatchInstLeak& b) {
        return hostres::FieldText(a.PatchName) < hostres::FieldText(b.PatchName);
    });
    return out;
}

// Tries each prefix of the list name that ends in an underscore. For
// "host_dists_stable_main_binary-amd64_Packages" the prefix "host_dists_stable_" leads to
// "host_dists_stable_InRelease" if that file exists. InRelease is preferred to Release at the same
// prefix.
std::string ReleaseFileFor(std::string_view listName, const std::vector<std::string>& names) {
    const std::set<std::string_view> present(names.begin(), names.end());
    std::string found;
    for (size_t p = listName.find('_'); p != std::string_view::npos; p = listName.find('_', p + 1)) {
        const std::string prefix(listName.substr(0, p + 1));
        for (const char* file : {"InRelease", "Release"}) {
            if (present.count(prefix + file)) {
                found = prefix + file;  // the longest prefix wins
                break;
            }
        }
    }
    return found;
}

namespace {

constexpr size_t kChunk = size_t{1} << 20;
constexpr uint64_t kListLimit = uint64_t{1} << 30;  // decompressed bytes per list

// Sequential reads of a regular file in fixed pieces.
class FileChunks {
public:
    FileChunks(const cfgio::Fs& fs, const std::string& path) : fd_(cfgio::OpenRegularFile(fs, path)) {}
    ~FileChunks() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns its descriptor; a copy would close the same number a second time.
    FileChunks(const FileChunks&) = delete;
    FileChunks& operator=(const FileChunks&) = delete;
    bool Open() const { return fd_ >= 0; }
    bool Failed() const { return failed_; }
    // Fills `piece` with up to kChunk bytes and shrinks it to what was read. False means the end
    // as well as an error, so the caller has to ask Failed() afterwards. A read interrupted by a
    // signal is repeated.
    bool Next(std::string& piece) {
        piece.resize(kChunk);
        for (;;) {
            const ssize_t n = fd_ < 0 ? 0 : read(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed_ = true;
            piece.resize(n > 0 ? static_cast<size_t>(n) : 0);
            return n > 0;
        }
    }

private:
    int fd_ = -1;
    bool failed_ = false;
};

// Streams one Packages list into the scanner; false when it could not be read to its end.
bool ScanList(const cfgio::Fs& fs, const std::string& path, bool lz4, PackagesScanner& scanner) {
    FileChunks file(fs, path);
    if (!file.Open()) return false;
    uint64_t total = 0;
    bool complete = true;
    if (lz4) {
        Lz4FrameReader reader([&](std::string& piece) { return file.Next(piece); });
        std::string block;
        for (;;) {
            block.clear();
            if (!reader.Next(block)) break;
            total += block.size();
            // Tested before the block is fed, so the one that passes the limit is not scanned.
            // Counting unpacked bytes also bounds a small file that expands enormously.
            if (total > kListLimit) {
                complete = false;
                break;
            }
            scanner.Feed(block);
        }
        // The loop ends the same way at the end of the data and on a broken frame; this tells them
        // apart.
        if (reader.Failed()) complete = false;
    } else {
        std::string piece;
        while (file.Next(piece)) {
            total += piece.size();
            if (total > kListLimit) {
                complete = false;
                break;
            }
            scanner.Feed(piece);
        }
    }
    // To the lz4 reader a failed read looks like the end of its input, so the file is asked in
    // both branches.
    if (file.Failed()) complete = false;
    // A list cut short may end in half a stanza: its last package is not trusted.
    if (complete) scanner.Finish();
    return complete;
}

bool ReadMissingPatches(const cfgio::Fs& fs, std::vector<_PatchInstLeak>& out) {
    // apt's lists hold newer versions of what it installed into the dpkg database.
    const auto packages = packages::FindPackageDatabase("dpkg")->Installed(fs);
    const std::string dir = "/var/lib/apt/lists";
    if (!packages || !cfgio::IsDirectory(fs, dir)) return false;
    // The full listing is needed before the loop, because ReleaseFileFor searches it for each
    // list.
    std::vector<std::string> names;
    for (const cfgio::Entry& e : cfgio::ListDir(fs, dir, 20000))
        if (e.kind == cfgio::Kind::File) names.push_back(e.name);

    CandidateSet candidates(*packages);
    ReleaseInfo release;
    // Both callbacks capture by reference: Offer sees the value `release` has at the moment a
    // stanza is found.
    PackagesScanner scanner([&](std::string_view name) { return candidates.Wants(name); },
                            [&](ListPackage&& p) { candidates.Offer(p, release); });
    for (const std::string& name : names) {
        const bool lz4 = EndsWith(name, "_Packages.lz4");
        if (!lz4 && !EndsWith(name, "_Packages")) continue;  // other compressions are not read
        // A list without a Release file must not inherit the security mark or codename of the list
        // before it.
        release = ReleaseInfo{};
        if (const std::string file = ReleaseFileFor(name, names); !file.empty()) {
            if (const auto text = cfgio::ReadFile(fs, dir + "/" + file, size_t{1} << 20)) release = ParseRelease(*text);
        }
        // Releases marked this way, such as backports, are not installed from by default, so their
        // newer versions do not count as missing.
        if (release.notAutomatic) continue;
        // The result is not needed here: packages offered before a list broke off stay in
        // `candidates`.
        ScanList(fs, dir + "/" + name, lz4, scanner);
        scanner.Reset();  // what a list cut short left over does not belong to the next
    }
    out = candidates.Records();
    return true;
}

}  // namespace

bool CollectMissingPatchesFrom(const cfgio::Fs& fs, std::vector<_PatchInstLeak>& out) {
    static const cache::CachedSource<_PatchInstLeak> patches("missing-patches");
    return patches.List(fs, out, [&](std::vector<_PatchInstLeak>& records) { return ReadMissingPatches(fs, records); });
}

}  // namespace cvncollector::inventory
