/*
 * Turns the text of dpkg's status file into package records and keeps the parse for the other
 * sources. Control starts at InstalledStatusOf: when its memo has to fill an entry, the file is
 * read, ParseStatus runs ForEachDpkgStanza over the text, and the stanzas with files and a version
 * become the kept database. InstalledPackages hands out the package vector inside that same
 * object. EncodeDatabase and DecodeDatabase give the memo its persistent form and must agree on
 * the order of fields. The remaining functions derive names and maintainer parts from a record.
 */
#include "collector/packages/DpkgDatabase.h"

#include <array>
#include <cctype>

#include "common/DebianVersion.h"

#include "collector/cache/CacheCodec.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

bool HasFiles(std::string_view state) { return !state.empty() && state != "not-installed" && state != "config-files"; }

namespace {

// One stanza: fields whose continuation lines are dropped (only the first
// line of a multi-line field is kept; none of the fields read here needs more).
class Stanza {
public:
    // Names are matched exactly and other fields are ignored. A field repeated within a stanza
    // overwrites the earlier value.
    void Field(std::string_view name, std::string_view value) {
        if (name == "Package") package_.name = value;
        else if (name == "Architecture") package_.arch = value;
        else if (name == "Version") package_.version = value;
        else if (name == "Status") status_ = value;
        else if (name == "Maintainer") package_.maintainer = value;
        else if (name == "Description") package_.summary = value;
        else if (name == "Homepage") package_.homepage = value;
        else if (name == "Multi-Arch") package_.multiArch = value;
        else if (name == "Source") {
            // "Source: name (version)" when the binary's version differs.
            const size_t blank = value.find(' ');
            // Without a blank, substr takes the whole value; "glibc (2.36-9)" gives "glibc".
            package_.source = value.substr(0, blank);
        } else if (name == "Installed-Size") {
            if (const auto size = ParseUnsigned(value)) package_.installedSizeKiB = *size;
        }
    }
    // Hands on the package when the stanza names one; resets.
    void End(const std::function<void(DpkgPackage&&)>& each) {
        if (!package_.name.empty()) {
            const std::vector<std::string_view> words = Split(status_, ' ');
            // "install ok installed" gives "installed". An empty state fails HasFiles, so
            // ParseStatus drops the stanza.
            package_.state = words.size() == 3 ? words[2] : std::string_view();
            if (package_.source == package_.name) package_.source.clear();
            each(std::move(package_));
        }
        // The record was moved from or had no name; a fresh one keeps its fields out of the next
        // stanza.
        package_ = DpkgPackage{};
        status_.clear();
    }

private:
    DpkgPackage package_;
    std::string status_;
};

}  // namespace

void ForEachDpkgStanza(std::string_view status, const std::function<void(DpkgPackage&&)>& each) {
    Stanza stanza;
    // True once the current stanza has given a field. It also implies that the text is not empty,
    // which status.back() after the loop needs.
    bool open = false;
    // Line by line in place: a large status file is hundreds of thousands of lines.
    for (std::string_view rest = status; !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view line = cfgio::Trim(raw);
        if (line.empty()) {
            if (open) stanza.End(each);
            open = false;
            continue;
        }
        // Tested on the untrimmed line, since trimming removes the blank that marks a
        // continuation. The test for an empty line above makes front() valid.
        if (raw.front() == ' ' || raw.front() == '\t') continue;  // continuation
        const size_t colon = raw.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;  // not a field
        // Only the first colon divides, so "Version: 1:2.3-4" keeps its epoch and the value is
        // "1:2.3-4".
        stanza.Field(raw.substr(0, colon), cfgio::Trim(raw.substr(colon + 1)));
        open = true;
    }
    // A file that does not end its last line was cut: its last stanza may hold
    // half a value, so it is left out.
    if (open && status.back() == '\n') stanza.End(each);
}

namespace {

// The stanzas of a status file at most: the list is sized once, not grown by
// doubling (a large machine's packages would be held twice while it moves).
size_t CountStanzas(std::string_view status) {
    constexpr std::string_view kField = "\nPackage:";
    // The pattern begins with a newline, so a field at the very start of the text has to be
    // counted here. Stanzas without files count too, which makes the reserve larger than needed,
    // not wrong.
    size_t count = status.substr(0, kField.size() - 1) == kField.substr(1) ? 1 : 0;
    for (size_t at = status.find(kField); at != std::string_view::npos; at = status.find(kField, at + 1)) ++count;
    return count;
}

// The packages of ParseDpkgStatus, and how many stanzas with files it left
// out for want of a version.
std::vector<DpkgPackage> ParseStatus(std::string_view status, uint64_t& withoutVersion) {
    std::vector<DpkgPackage> out;
    out.reserve(CountStanzas(status));
    withoutVersion = 0;
    ForEachDpkgStanza(status, [&](DpkgPackage&& package) {
        // The state is tested before the version, so the count covers only stanzas with files.
        // When it is not zero, TheIndex walks the status text itself instead of using the parsed
        // packages.
        if (!HasFiles(package.state)) return;
        if (package.version.empty()) ++withoutVersion;
        else out.push_back(std::move(package));
    });
    return out;
}

}  // namespace

std::vector<DpkgPackage> ParseDpkgStatus(std::string_view status) {
    uint64_t withoutVersion = 0;
    return ParseStatus(status, withoutVersion);
}

// Chosen when the program is built, not by asking the running system. With "" DisplayName adds the
// architecture to every package that has one other than "all".
std::string_view NativeArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "armhf";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "ppc64el";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "";
#endif
}

std::string DisplayName(const DpkgPackage& package) {
    if (package.arch.empty() || package.arch == "all" || package.arch == NativeArch()) return package.name;
    return package.name + ":" + package.arch;
}

std::vector<std::string> ListFileNames(const DpkgPackage& package) {
    std::vector<std::string> names;
    if (!package.arch.empty()) names.push_back(package.name + ":" + package.arch);
    names.push_back(package.name);
    // The likelier name goes first, as FactsOfPackage takes the first that is a regular file.
    // "Multi-Arch: same" keeps "libc6:amd64" before "libc6"; other packages get the reverse. With
    // no architecture there is one name and nothing changes.
    if (package.multiArch != "same") std::swap(names.front(), names.back());
    return names;
}

Person SplitMaintainer(std::string_view maintainer) {
    Person person;
    const size_t open = maintainer.find('<');
    if (open == std::string_view::npos) {
        person.name = cfgio::Trim(maintainer);
        return person;
    }
    const size_t close = maintainer.find('>', open);
    // In "ab <cd>" open is 3 and close is 6, so 6 - 3 - 1 = 2 characters are taken. Without ">"
    // the rest of the text is the mail.
    person.mail = cfgio::Trim(
        maintainer.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    person.name = cfgio::Trim(maintainer.substr(0, open));
    if (person.name.empty()) person.name = person.mail;
    return person;
}

int CompareDebVersions(std::string_view a, std::string_view b) { return cvnclient::CompareDebianVersions(a, b); }

namespace {

using Database = std::optional<InstalledStatus>;

// A missing database is written as a single 0 byte, so that result can be kept as well.
void EncodeDatabase(const Database& database, std::string& out) {
    cache::Writer w(out);
    w.U8(database ? 1 : 0);
    if (!database) return;
    w.Count(database->withoutVersion);
    const std::vector<DpkgPackage>* packages = &database->packages;
    // This order of the nine texts is the stored layout; DecodeDatabase must list the same fields
    // in the same order.
    const auto texts = [](const DpkgPackage& p) {
        return std::array<const std::string*, 9>{&p.name,    &p.arch,     &p.version, &p.state,    &p.maintainer,
                                                 &p.summary, &p.homepage, &p.source,  &p.multiArch};
    };
    // Sized once (tens of megabytes on a large machine), not grown by doubling.
    size_t size = out.size() + 20;
    // An estimate with an allowance for each field: one package with 100 bytes of text adds 100 +
    // 9 * 3 here and 9 below. Too small a value would only cost another allocation.
    for (const DpkgPackage& p : *packages)
        for (const std::string* text : texts(p)) size += text->size() + 3;
    out.reserve(size + 9 * packages->size());
    w.Count(packages->size());
    for (const DpkgPackage& p : *packages) {
        for (const std::string* text : texts(p)) w.Text(*text);
        w.OptionalU64(p.installedSizeKiB);
    }
}

// The result is assigned only after everything was read, so a false return leaves `database`
// untouched.
bool DecodeDatabase(std::string_view in, Database& database) {
    cache::Reader r(in);
    uint8_t present = 0;
    if (!r.U8(present) || present > 1) return false;
    if (present == 0) return r.AtEnd();
    uint64_t withoutVersion = 0, n = 0;
    // The 10 matches the nine texts and one size read for each package, and has to follow a change
    // of fields.
    if (!r.Count(withoutVersion) || !r.Items(n, 10)) return false;
    std::vector<DpkgPackage> out(static_cast<size_t>(n));
    for (DpkgPackage& p : out) {
        for (std::string* text :
             {&p.name, &p.arch, &p.version, &p.state, &p.maintainer, &p.summary, &p.homepage, &p.source, &p.multiArch})
            if (!r.Text(*text)) return false;
        if (!r.OptionalU64(p.installedSizeKiB)) return false;
    }
    if (!r.AtEnd()) return false;
    database = InstalledStatus{std::move(out), withoutVersion};
    return true;
}

}  // namespace

std::shared_ptr<const InstalledStatus> InstalledStatusOf(const cfgio::Fs& fs) {
    static auto* memo = new cache::Memo<Database>(  // outlives every collecting thread
        4, cache::Persistence<Database>{"dpkg-status", EncodeDatabase, DecodeDatabase});
    const auto kept = memo->Get(fs.root, [&](Database& database) {
        // When the file cannot be read, `database` stays empty and the function returns nullptr.
        if (const auto text = cfgio::ReadFile(fs, "/var/lib/dpkg/status", kDpkgStatusLimit)) {
            InstalledStatus parsed;
            parsed.packages = ParseStatus(*text, parsed.withoutVersion);
            database = std::move(parsed);
        }
    });
    if (!kept->has_value()) return nullptr;
    // Shares ownership of the whole memo entry while pointing at the value inside it, so a
    // caller's parse stays alive even if the memo moves on to a newer one.
    return std::shared_ptr<const InstalledStatus>(kept, &kept->value());
}

std::shared_ptr<const std::vector<DpkgPackage>> InstalledPackages(const cfgio::Fs& fs) {
    const auto status = InstalledStatusOf(fs);
    if (status == nullptr) return nullptr;
    // Points into the shared database without copying. DpkgFilesOf recognizes packages by their
    // address in this vector, so a copied record takes its slower path.
    return std::shared_ptr<const std::vector<DpkgPackage>>(status, &status->packages);
}

}  // namespace cvncollector::inventory
