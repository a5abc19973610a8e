#include "collector/startup/LogonItems.h"

#include <cstring>
#include <set>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"

namespace cvncollector::logon {

std::vector<PamModule> ParsePamSessions(std::string_view text) {
    std::vector<PamModule> out;
    for (auto line : cfgio::Lines(text)) {
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        const auto words = cfgio::Words(line);
        if (words.size() < 3) continue;
        const bool dash = words[0] == "-session";
        if (words[0] != "session" && !dash) continue;
        // The control is one word or a bracketed list that may hold blanks.
        size_t i = 1;
        if (words[i].front() == '[') {
            while (i < words.size() && words[i].back() != ']') ++i;
            if (i >= words.size()) continue;
        }
        // "include" and "substack" name another service file, read in its own right.
        if (words[i] == "include" || words[i] == "substack") continue;
        ++i;
        if (i >= words.size()) continue;
        out.push_back(PamModule{std::string(words[i]), dash});
    }
    return out;
}

const std::vector<std::string>& PamModuleDirs() {
    static const std::vector<std::string>* dirs = [] {
        auto* list = new std::vector<std::string>;
        for (const auto& dir : cfgio::LibraryDirs()) list->push_back(dir + "/security");
        return list;
    }();
    return *dirs;
}

namespace {

void Add(std::vector<_LoginInfo>& out, const std::string& name, const std::string& path, const std::string& company) {
    _LoginInfo record;
    std::memset(&record, 0, sizeof record);
    SetText(record.Name, name);
    SetText(record.Path, path);
    SetText(record.Company, company);
    out.push_back(record);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool ReadLogonItems(const cfgio::Fs& fs, std::vector<_LoginInfo>& out) {
    bool anySource = false;
    if (cfgio::IsDirectory(fs, "/etc/profile.d")) {
        anySource = true;
        for (const auto& entry : cfgio::ListDir(fs, "/etc/profile.d", 5000)) {
            const std::string path = "/etc/profile.d/" + entry.name;
            if (!EndsWith(entry.name, ".sh") || !cfgio::IsFile(fs, path)) continue;
            Add(out, entry.name, path, packages::CompanyOf(fs, path));
        }
    }
    // Services of the administrator's directory hide the vendor's ones of the same name.
    std::set<std::string> services;
    std::set<std::string> modules;
    for (const char* dir : {"/etc/pam.d", "/usr/lib/pam.d"}) {
        if (!cfgio::IsDirectory(fs, dir)) continue;
        anySource = true;
        for (const auto& entry : cfgio::ListDir(fs, dir, 5000)) {
            if (!services.insert(entry.name).second) continue;
            const auto text = cfgio::ReadFile(fs, std::string(dir) + "/" + entry.name);
            if (!text) continue;
            for (const auto& pam : ParsePamSessions(*text)) {
                const std::string name = cfgio::BaseName(pam.module);
                const std::string path = pam.module.front() == '/' ? (cfgio::IsFile(fs, pam.module) ? pam.module : "")
                                                                   : cfgio::FindFile(fs, PamModuleDirs(), pam.module);
                if (path.empty() && pam.optionalOnly) continue;
                if (!modules.insert(name).second) continue;
                Add(out, name, path.empty() ? pam.module : path, path.empty() ? "" : packages::CompanyOf(fs, path));
            }
        }
    }
    if (!anySource) return false;
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectLogonItemsFrom(const cfgio::Fs& fs, std::vector<_LoginInfo>& out) {
    static const cache::CachedSource<_LoginInfo> logonItems("logon-items");
    return logonItems.List(fs, out, [&](std::vector<_LoginInfo>& records) { return ReadLogonItems(fs, records); });
}

}  // namespace cvncollector::logon
