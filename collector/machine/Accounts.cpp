#include "collector/machine/Accounts.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"
#include "collector/logs/WtmpEvents.h"

namespace cvncollector::inventory {

namespace {

bool Skipped(std::string_view line) {
    return line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-';
}

std::optional<uint32_t> Id(std::string_view text) {
    const auto value = ParseUnsigned(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<int64_t> Days(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // -1 is written by some tools for "unset".
    if (text == "-1") return std::nullopt;
    const auto value = ParseUnsigned(text);
    if (!value || *value > 100000000) return std::nullopt;
    return static_cast<int64_t>(*value);
}

template <class Entry>
void KeepFirst(std::vector<Entry>& out, std::set<std::string>& seen, Entry&& entry) {
    if (seen.insert(entry.name).second) out.push_back(std::move(entry));
}

}  // namespace

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
    std::vector<PasswdEntry> out;
    std::set<std::string> seen;
    for (const std::string_view line : cfgio::Lines(text)) {
        if (Skipped(line)) continue;
        const std::vector<std::string_view> f = Split(line, ':');
        if (f.size() != 7 || f[0].empty()) continue;
        const auto uid = Id(f[2]);
        const auto gid = Id(f[3]);
        if (!uid || !gid) continue;
        KeepFirst(out, seen,
                  PasswdEntry{std::string(f[0]), std::string(f[1]), std::string(f[4]), std::string(f[5]),
                              std::string(f[6]), *uid, *gid});
    }
    return out;
}

std::vector<ShadowEntry> ParseShadow(std::string_view text) {
    std::vector<ShadowEntry> out;
    std::set<std::string> seen;
    for (const std::string_view line : cfgio::Lines(text)) {
        if (Skipped(line)) continue;
        const std::vector<std::string_view> f = Split(line, ':');
        if (f.size() < 8 || f.size() > 9 || f[0].empty()) continue;
        ShadowEntry e;
        e.name = f[0];
        e.password = f[1];
        e.lastChange = Days(f[2]);
        e.minDays = Days(f[3]);
        e.maxDays = Days(f[4]);
        e.warnDays = Days(f[5]);
        e.inactiveDays = Days(f[6]);
        e.expireDay = Days(f[7]);
        KeepFirst(out, seen, std::move(e));
    }
    return out;
}

std::vector<GroupEntry> ParseGroup(std::string_view text) {
    std::vector<GroupEntry> out;
    std::set<std::string> seen;
    for (const std::string_view line : cfgio::Lines(text)) {
        if (Skipped(line)) continue;
        const std::vector<std::string_view> f = Split(line, ':');
        if (f.size() != 4 || f[0].empty()) continue;
        const auto gid = Id(f[2]);
        if (!gid) continue;
        GroupEntry g{std::string(f[0]), *gid, {}};
        for (const std::string_view m : Split(f[3], ','))
            if (const std::string_view member = cfgio::Trim(m); !member.empty()) g.members.emplace_back(member);
        KeepFirst(out, seen, std::move(g));
    }
    return out;
}

std::map<std::string, std::string> ParseLoginDefs(std::string_view text) {
    std::map<std::string, std::string> out;
    for (const std::string_view raw : cfgio::Lines(text)) {
        const std::string_view line = cfgio::Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string_view> w = cfgio::Words(line);
        if (w.size() < 2) continue;
        out[std::string(w[0])] = std::string(w[1]);
    }
    return out;
}

std::optional<int64_t> LoginDefsNumber(const std::map<std::string, std::string>& defs, const std::string& key) {
    const auto it = defs.find(key);
    if (it == defs.end()) return std::nullopt;
    const std::string& v = it->second;
    if (v.size() > 1 && v[0] == '-') {
        const auto n = ParseUnsigned(std::string_view(v).substr(1));
        if (!n || *n > 1000000000) return std::nullopt;
        return -static_cast<int64_t>(*n);
    }
    const auto n = ParseUnsigned(v);
    if (!n || *n > 1000000000000ull) return std::nullopt;
    return static_cast<int64_t>(*n);
}

std::optional<int64_t> ParseLastlogTime(std::string_view record) {
    if (record.size() < kLastlogRecordSize) return std::nullopt;
    int32_t t = 0;
    std::memcpy(&t, record.data(), sizeof t);
    if (t <= 0) return std::nullopt;
    return t;
}

std::string PasswordExpiry(const ShadowEntry& s) {
    if (!s.lastChange || !s.maxDays || *s.maxDays >= 99999) return kNever;
    if (*s.lastChange == 0) return kStatusExpired;
    return DayDate(*s.lastChange + *s.maxDays);
}

std::string AccountStatus(const PasswdEntry& user, const ShadowEntry* shadow, int64_t today) {
    if (shadow != nullptr && shadow->expireDay && *shadow->expireDay <= today) return kStatusExpired;
    const std::string& password = shadow != nullptr ? shadow->password : user.password;
    // "!" in front is a locked password; "!" or "!*" alone a locked account without one.
    if (!password.empty() && password.front() == '!') return kStatusLocked;
    const std::string shell = cfgio::BaseName(user.shell);
    if (shell == "nologin" || shell == "false" || password == "*") return kStatusDisabled;
    return kStatusNormal;
}

namespace {

bool IsAdministrator(const PasswdEntry& user, const std::vector<GroupEntry>& groups) {
    if (user.uid == 0) return true;
    for (const GroupEntry& g : groups) {
        if (g.name != "sudo" && g.name != "wheel" && g.name != "admin") continue;
        if (g.gid == user.gid || std::find(g.members.begin(), g.members.end(), user.name) != g.members.end())
            return true;
    }
    return false;
}

}  // namespace

std::vector<_HostAccountInfo> BuildAccountRecords(const AccountFacts& f) {
    std::map<std::string, const ShadowEntry*> shadowByName;
    if (f.shadow)
        for (const ShadowEntry& s : *f.shadow) shadowByName[s.name] = &s;
    std::vector<_HostAccountInfo> out;
    out.reserve(f.users.size());
    for (const PasswdEntry& u : f.users) {
        _HostAccountInfo r{};
        const auto found = shadowByName.find(u.name);
        const ShadowEntry* shadow = found == shadowByName.end() ? nullptr : found->second;
        SetText(r.AccountName, u.name);
        const bool system = u.uid < f.uidMin || u.uid == 65534;
        SetText(r.AccountType, IsAdministrator(u, f.groups) ? kTypeAdministrator : system ? kTypeSystem : kTypeUser);
        SetText(r.AccountStatus, AccountStatus(u, shadow, f.today));
        const std::vector<std::string_view> gecos = Split(u.gecos, ',');
        SetText(r.FullName, gecos.front());
        std::string remark;
        for (size_t i = 1; i < gecos.size(); ++i) {
            const std::string_view part = cfgio::Trim(gecos[i]);
            if (!part.empty()) remark += (remark.empty() ? "" : ", ") + std::string(part);
        }
        SetText(r.Remark, remark);
        if (const auto login = f.lastLogin.find(u.name); login != f.lastLogin.end())
            SetText(r.LoginTime, LocalDateTime(login->second));
        if (shadow != nullptr) SetText(r.PwdExpire, PasswordExpiry(*shadow));
        out.push_back(r);
    }
    return out;
}

std::vector<_HostGroupInfo> BuildGroupRecords(const AccountFacts& f) {
    std::vector<_HostGroupInfo> out;
    out.reserve(f.groups.size());
    for (const GroupEntry& g : f.groups) {
        _HostGroupInfo r{};
        SetText(r.Name, g.name);
        SetText(r.Desc, g.gid < f.gidMin || g.gid == 65534 ? "系统组" : "用户组");
        // Members named in the group and those for whom it is the primary group;
        // sorted, so that reordering the file changes nothing.
        std::set<std::string> members(g.members.begin(), g.members.end());
        for (const PasswdEntry& u : f.users)
            if (u.gid == g.gid) members.insert(u.name);
        std::string list;
        for (const std::string& m : members) {
            const std::string next = list.empty() ? ToAnsi(m) : list + "," + ToAnsi(m);
            if (next.size() > sizeof r.Accounts - 1) break;  // only whole names
            list = next;
        }
        PutAnsi(r.Accounts, sizeof r.Accounts, list);
        SetText(r.Attribute, "GID " + std::to_string(g.gid));
        out.push_back(r);
    }
    return out;
}

namespace {

constexpr size_t kAccountFileLimit = size_t{16} << 20;

}  // namespace

std::optional<AccountFacts> ReadAccountFacts(const cfgio::Fs& fs, int64_t now, bool withLogins) {
    const auto passwd = cfgio::ReadFile(fs, "/etc/passwd", kAccountFileLimit);
    if (!passwd) return std::nullopt;
    AccountFacts f;
    f.users = ParsePasswd(*passwd);
    f.today = now / 86400;
    if (const auto group = cfgio::ReadFile(fs, "/etc/group", kAccountFileLimit)) f.groups = ParseGroup(*group);
    if (const auto defs = cfgio::ReadFile(fs, "/etc/login.defs", 1 << 20)) {
        const auto parsed = ParseLoginDefs(*defs);
        if (const auto n = LoginDefsNumber(parsed, "UID_MIN"); n && *n > 0 && *n <= UINT32_MAX)
            f.uidMin = static_cast<uint32_t>(*n);
        if (const auto n = LoginDefsNumber(parsed, "GID_MIN"); n && *n > 0 && *n <= UINT32_MAX)
            f.gidMin = static_cast<uint32_t>(*n);
    }
    if (!withLogins) return f;
    if (const auto shadow = cfgio::ReadFile(fs, "/etc/shadow", kAccountFileLimit)) f.shadow = ParseShadow(*shadow);

    // The later of lastlog and the last login recorded in wtmp.
    for (const PasswdEntry& u : f.users) {
        const auto record =
            cfgio::ReadRange(fs, "/var/log/lastlog", uint64_t{u.uid} * kLastlogRecordSize, kLastlogRecordSize);
        if (!record) break;  // no lastlog at all
        if (const auto t = ParseLastlogTime(*record)) f.lastLogin[u.name] = *t;
    }
    if (const auto wtmp = ReadWtmp(fs, "/var/log/wtmp")) {
        for (const auto& [user, seconds] : wtmp->LastLogins()) {
            auto [it, inserted] = f.lastLogin.emplace(user, seconds);
            if (!inserted && it->second < seconds) it->second = seconds;
        }
    }
    return f;
}

bool CollectAccountsFrom(const cfgio::Fs& fs, int64_t now, std::vector<_HostAccountInfo>& out) {
    static const cache::CachedSource<_HostAccountInfo> accounts;
    // The state of an account depends on the day as well.
    return accounts.List(fs, "day " + std::to_string(now / 86400), out, [&](std::vector<_HostAccountInfo>& records) {
        const auto facts = ReadAccountFacts(fs, now, true);
        if (!facts) return false;
        records = BuildAccountRecords(*facts);
        return true;
    });
}

bool CollectGroupsFrom(const cfgio::Fs& fs, std::vector<_HostGroupInfo>& out) {
    static const cache::CachedSource<_HostGroupInfo> groups;
    return groups.List(fs, out, [&](std::vector<_HostGroupInfo>& records) {
        const auto facts = ReadAccountFacts(fs, 0, false);
        if (!facts || !cfgio::IsFile(fs, "/etc/group")) return false;
        records = BuildGroupRecords(*facts);
        return true;
    });
}

}  // namespace cvncollector::inventory
