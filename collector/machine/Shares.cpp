/*
 * Turns NFS export tables and Samba configuration into share records. Both parsers first join
 * continued lines; the exports parser then splits each line into words and folds the options of
 * its clients into one access mode, while the Samba parser gathers all sections, includes among
 * them, before it works out any share. That order matters because a share may take values from
 * [global], which can be added to after the share was read. ReadShares merges the results of the
 * single files, copies them into fixed-size records and sorts them, and CollectSharesFrom passes
 * it to a cache object as the reader.
 */
#include "collector/machine/Shares.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"

namespace cvncollector::shares {

namespace {

constexpr int kMaxIncludeDepth = 4;
// Stands for "no section" in the index of the current section; the largest size_t cannot be a
// position in the list.
constexpr size_t kDiscard = static_cast<size_t>(-1);

// Lines with their continuations (a trailing backslash) joined.
std::vector<std::string> LogicalLines(std::string_view text) {
    std::vector<std::string> out;
    std::string pending;
    for (const auto line : cfgio::Lines(text)) {
        pending.append(line);
        if (!pending.empty() && pending.back() == '\\') {
            // The backslash becomes a blank rather than vanishing, so the last word of one line
            // and the first of the next stay apart: "/srv\" followed by "host" gives "/srv host".
            pending.back() = ' ';
            continue;
        }
        out.push_back(std::move(pending));
        pending.clear();
    }
    // A text whose last line ends in a backslash still yields what was gathered.
    if (!pending.empty()) out.push_back(std::move(pending));
    return out;
}

// The words of an exports line: quotes group, "\ooo" is an octal character, "#" starts a comment.
std::vector<std::string> ExportWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // `any` tells that a word has begun even if it has no characters yet, so "" in quotes counts
    // as a word while a run of blanks does not.
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#') {
            break;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(std::move(word));
            word.clear();
            // The first digit may be at most 3, which keeps the value within one byte (\377 is
            // 255). "\040" gives 0*64 + 4*8 + 0 = 32, a blank that is put into the word directly
            // and therefore does not split it. A backslash without three such digits is kept as an
            // ordinary character.
            any = false;
        } else if (c == '\\' && i + 3 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '3' && line[i + 2] >= '0' &&
                   line[i + 2] <= '7' && line[i + 3] >= '0' && line[i + 3] <= '7') {
            word.push_back(static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0')));
            i += 3;
            any = true;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(std::move(word));
    return words;
}

// The access an option list "(rw,sync)" gives; `current` when it names none.
bool Writable(std::string_view options, bool current) {
    size_t start = 0;
    // The comparison includes the end so that an empty list, or the empty piece after a trailing
    // comma, is still one harmless round. The last rw or ro wins: "rw,sync,ro" gives false.
    while (start <= options.size()) {
        const size_t comma = options.find(',', start);
        const auto option = cfgio::Trim(
            options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (option == "rw") current = true;
        if (option == "ro") current = false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return current;
}

}  // namespace

std::vector<Share> ParseExports(std::string_view text) {
    std::vector<Share> out;
    // Maps a directory to its place in `out`, so that repeated lines change the first entry and
    // the order of appearance is kept.
    std::map<std::string, size_t> byPath;
    for (const auto& line : LogicalLines(text)) {
        const auto words = ExportWords(line);
        if (words.empty() || words[0].empty() || words[0].front() != '/') continue;
        // Three facts are gathered per line: the default set by "-" words, whether some client may
        // write, and whether a client was named at all. For "/srv -rw a(ro) b" client a is
        // read-only, b takes the default rw, and the share counts as writable.
        bool defaultWritable = false;
        bool writable = false;
        bool anyClient = false;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.front() == '-') {
                // A "-" word changes the default only for the clients after it; those already
                // passed keep the access they were given.
                defaultWritable = Writable(std::string_view(word).substr(1), defaultWritable);
                continue;
            }
            anyClient = true;
            const size_t open = word.find('(');
            bool clientWritable = defaultWritable;
            if (open != std::string::npos) {
                std::string_view options = std::string_view(word).substr(open + 1);
                // The closing parenthesis is optional here, so "host(rw" is read like "host(rw)".
                if (!options.empty() && options.back() == ')') options.remove_suffix(1);
                clientWritable = Writable(options, defaultWritable);
            }
            writable = writable || clientWritable;
        }
        if (!anyClient) writable = defaultWritable;  // exported to the world with the default options
        auto found = byPath.find(words[0]);
        if (found == byPath.end()) {
            byPath.emplace(words[0], out.size());
            out.push_back(Share{words[0], words[0], writable ? "NFS rw" : "NFS ro"});
        } else if (writable) {
            // A repeated directory can only move from ro to rw; a later read-only line leaves the
            // mode alone.
            out[found->second].mode = "NFS rw";
        }
    }
    return out;
}

namespace {

struct SmbSection {
    std::string name;
    std::map<std::string, std::string> values;  // normalised key -> value
};

// Lower case without blanks or tabs, so "Read Only", "read only" and "readonly" all meet under one
// key. Lookups must use this form.
std::string NormalKey(std::string_view key) {
    std::string out;
    for (const char c : cfgio::Lower(key)) {
        if (c != ' ' && c != '\t') out.push_back(c);
    }
    return out;
}

// An unrecognised word gives nullopt instead of false, which lets each caller keep the setting it
// had before.
std::optional<bool> SmbBool(std::string_view value) {
    const std::string v = cfgio::Lower(cfgio::Trim(value));
    if (v == "yes" || v == "true" || v == "1" || v == "on") return true;
    if (v == "no" || v == "false" || v == "0" || v == "off") return false;
    return std::nullopt;
}

// Works through the text in order and calls itself for includes. `sections`, `byName` and
// `current` are shared by all levels, so an included file continues the section it was included
// from, and a section it opens stays current when the including file goes on.
void ReadSmb(std::string_view text, int depth,
             const std::function<std::optional<std::string>(const std::string&)>& include,
             std::vector<SmbSection>& sections, std::map<std::string, size_t>& byName, size_t& current) {
    for (const auto& raw : LogicalLines(text)) {
        const auto line = cfgio::Trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            const std::string name(close == std::string_view::npos ? std::string_view()
                                                                   : cfgio::Trim(line.substr(1, close - 1)));
            if (name.empty()) {
                current = kDiscard;  // the settings of a broken section belong to no share
                continue;
            }
            const std::string key = cfgio::Lower(name);
            auto found = byName.find(key);
            // Names are compared in lower case, and a repeated section adds to the first one,
            // which keeps its original spelling. "global" is in the map from the start, so
            // [GLOBAL] leads back to entry 0.
            if (found == byName.end()) {
                found = byName.emplace(key, sections.size()).first;
                sections.push_back(SmbSection{name, {}});
            }
            current = found->second;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = NormalKey(line.substr(0, eq));
        const std::string value(cfgio::Trim(line.substr(eq + 1)));
        if (key == "include") {
            // The depth limit ends a file that includes itself: the main text has depth 0 and the
            // deepest include depth 4. Relative paths are skipped, as are those with "%", since no
            // substitution is done here.
            if (depth < kMaxIncludeDepth && !value.empty() && value.front() == '/' &&
                value.find('%') == std::string::npos) {
                if (const auto included = include(value)) {
                    ReadSmb(*included, depth + 1, include, sections, byName, current);
                }
            }
            continue;
        }
        // A later setting of the same key replaces the earlier one, also across includes.
        if (current != kDiscard) sections[current].values[key] = value;
    }
}

}  // namespace

std::vector<Share> ParseSmbConf(std::string_view text,
                                const std::function<std::optional<std::string>(const std::string&)>& include) {
    // Entry 0 is [global] and exists even if the text has no such section. Settings before the
    // first header land there, and the lookup and the loop over the shares below rely on this
    // position.
    std::vector<SmbSection> sections{SmbSection{"global", {}}};
    std::map<std::string, size_t> byName{{"global", 0}};
    size_t current = 0;
    ReadSmb(text, 0, include, sections, byName, current);

    // A value of the share, else of [global], else nothing.
    const auto lookup = [&](const SmbSection& s,
                            std::initializer_list<const char*> keys) -> std::optional<std::string> {
        // The share is searched for all spellings before [global] is tried, so "directory" in the
        // share beats "path" in [global].
        for (const SmbSection* from : std::initializer_list<const SmbSection*>{&s, &sections[0]}) {
            for (const char* key : keys) {
                const auto found = from->values.find(key);
                if (found != from->values.end()) return found->second;
            }
        }
        return std::nullopt;
    };
    std::vector<Share> out;
    for (size_t i = 1; i < sections.size(); ++i) {
        const SmbSection& s = sections[i];
        // Only a recognised "no" drops the share; nullopt does not compare equal to false, so an
        // unreadable value keeps it.
        if (const auto available = lookup(s, {"available"}); available && SmbBool(*available) == false) continue;
        bool readOnly = true;
        if (const auto v = lookup(s, {"readonly"})) readOnly = SmbBool(*v).value_or(readOnly);
        for (const char* key : {"writeable", "writable", "writeok"}) {
            const auto found = s.values.find(key);
            // These keys mean the opposite of "read only", hence the two negations. With readOnly
            // true, "yes" gives !true = false; an unknown word falls back to !readOnly = false and
            // is negated to true again, so nothing changes.
            if (found != s.values.end()) readOnly = !SmbBool(found->second).value_or(!readOnly);
        }
        // The section "printers" counts as printable unless a setting says otherwise; in the mode,
        // printable outranks the write access.
        bool printable = cfgio::Lower(s.name) == "printers";
        if (const auto v = lookup(s, {"printable", "printok"})) printable = SmbBool(*v).value_or(printable);
        const auto path = lookup(s, {"path", "directory"});
        out.push_back(Share{s.name, path.value_or(std::string()),
                            printable  ? "SMB print"
                            : readOnly ? "SMB ro"
                                       : "SMB rw"});
    }
    return out;
}

namespace {

bool ReadShares(const cfgio::Fs& fs, std::vector<_NetshareInfo>& out) {
    std::vector<Share> found;
    if (const auto text = cfgio::ReadFile(fs, "/etc/exports")) found = ParseExports(*text);
    for (const auto& entry : cfgio::ListDir(fs, "/etc/exports.d", 5000)) {
        // The length test keeps the subtraction from wrapping below zero and also leaves out a
        // file called just ".exports", which has exactly 8 characters.
        if (entry.name.size() <= 8 || entry.name.compare(entry.name.size() - 8, 8, ".exports") != 0) continue;
        const auto text = cfgio::ReadFile(fs, "/etc/exports.d/" + entry.name);
        if (!text) continue;
        // A directory exported from two files is still one share.
        for (auto& share : ParseExports(*text)) {
            // ParseExports merges repeats within one text only, so repeats across files are merged
            // here by the same rule: rw wins.
            auto same = std::find_if(found.begin(), found.end(), [&](const Share& s) { return s.name == share.name; });
            if (same == found.end()) found.push_back(std::move(share));
            else if (share.mode == "NFS rw") same->mode = share.mode;
        }
    }
    if (const auto text = cfgio::ReadFile(fs, "/etc/samba/smb.conf")) {
        const auto include = [&fs](const std::string& path) { return cfgio::ReadFile(fs, path); };
        for (auto& share : ParseSmbConf(*text, include)) found.push_back(std::move(share));
    }
    for (const auto& share : found) {
        _NetshareInfo record;
        // Clears the whole record, padding included, so no stray stack bytes are copied into
        // `out`.
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, share.name);
        SetText(record.Path, share.path);
        SetText(record.Mode, share.mode);
        out.push_back(record);
    }
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectSharesFrom(const cfgio::Fs& fs, std::vector<_NetshareInfo>& out) {
    // A function-local static: one cache object for all calls, built once on first use even with
    // several threads.
    static const cache::CachedSource<_NetshareInfo> netShares;
    return netShares.List(fs, out, [&](std::vector<_NetshareInfo>& records) { return ReadShares(fs, records); });
}

}  // namespace cvncollector::shares
