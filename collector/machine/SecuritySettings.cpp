#include "collector/machine/SecuritySettings.h"

#include <ctime>

#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/InventoryText.h"

namespace cvncollector::inventory {

int32_t PasswordState(const ShadowEntry& e, int64_t today) {
    const std::string& p = e.password;
    if (p.empty()) return 1;
    if (p.front() == '!') return 2;
    // A crypt hash starts with "$" (or is a 13-character DES hash); "*", "x" and the like match no password.
    if (p.front() != '$' && p.size() != 13) return 3;
    if (e.lastChange && *e.lastChange == 0) return 4;
    if (e.lastChange && e.maxDays && *e.maxDays < 99999 && *e.lastChange + *e.maxDays < today) return 4;
    return 0;
}

void BuildSafeConfigRecord(const ShadowEntry& admin, int64_t today, _SafeConfigInfo& out) {
    out = _SafeConfigInfo{};
    SetText(out.AccountOutDate, admin.expireDay ? DayDate(*admin.expireDay) : std::string(kNever));
    const bool changed = admin.lastChange && *admin.lastChange > 0;
    if (changed) {
        SetText(out.LastPwdSetTime, DayDate(*admin.lastChange));
        SetText(out.PwdChg, DayDate(*admin.lastChange + admin.minDays.value_or(0)));
    }
    SetText(out.PwdOutDate, PasswordExpiry(admin));
    out.PwdState = PasswordState(admin, today);
}

std::vector<PamModule> ParsePamFile(std::string_view text) {
    std::vector<PamModule> out;
    for (const std::string_view raw : cfgio::Lines(text)) {
        std::string_view line = cfgio::Trim(raw);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos)
            line = cfgio::Trim(line.substr(0, hash));
        if (line.empty()) continue;
        std::vector<std::string_view> w = cfgio::Words(line);
        if (w[0] == "@include") {
            if (w.size() >= 2) out.push_back({"@include", std::string(w[1]), {}});
            continue;
        }
        if (w.size() < 3) continue;
        std::string type(w[0]);
        if (!type.empty() && type.front() == '-') type.erase(0, 1);  // "-password": skip when missing
        size_t at = 1;
        // The control is one word, or a bracketed list that may hold blanks.
        if (w[1].front() == '[') {
            while (at < w.size() && w[at].back() != ']') ++at;
        }
        ++at;
        if (at >= w.size()) continue;
        const std::string control = std::string(w[1]);
        if (control == "include" || control == "substack") {
            out.push_back({"@include", std::string(w[at]), {}});
            continue;
        }
        PamModule m{type, cfgio::BaseName(w[at]), {}};
        for (size_t i = at + 1; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            if (eq == std::string_view::npos) m.args[std::string(w[i])] = "";
            else m.args[std::string(w[i].substr(0, eq))] = std::string(w[i].substr(eq + 1));
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::map<std::string, std::string> ParseKeyValues(std::string_view text) {
    std::map<std::string, std::string> out;
    for (const std::string_view raw : cfgio::Lines(text)) {
        const std::string_view line = cfgio::Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            out[std::string(line)] = "";  // a flag such as "enforce_for_root"
            continue;
        }
        out[std::string(cfgio::Trim(line.substr(0, eq)))] = std::string(cfgio::Trim(line.substr(eq + 1)));
    }
    return out;
}

namespace {

std::optional<int32_t> Small(const std::string& text) {
    const auto n = ParseUnsigned(text);
    if (!n || *n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*n);
}

const PamModule* FindModule(const std::vector<PamModule>& stack, std::initializer_list<std::string_view> names) {
    for (const PamModule& m : stack)
        for (std::string_view n : names)
            if (m.module == n) return &m;
    return nullptr;
}

std::optional<int32_t> Arg(const PamModule* m, const std::string& key) {
    if (m == nullptr) return std::nullopt;
    const auto it = m->args.find(key);
    return it == m->args.end() ? std::nullopt : Small(it->second);
}

}  // namespace

void BuildSafeStrategyRecord(const PolicyFacts& f, _SafeStrategyInfo& out) {
    out = _SafeStrategyInfo{};
    const PamModule* quality = FindModule(f.passwordStack, {"pam_pwquality.so", "pam_cracklib.so", "pam_passwdqc.so"});
    const PamModule* unix = FindModule(f.passwordStack, {"pam_unix.so"});
    const PamModule* history = FindModule(f.passwordStack, {"pam_pwhistory.so"});

    if (quality != nullptr) out.CheckLevel = 2;
    else if (unix != nullptr && unix->args.count("obscure")) out.CheckLevel = 1;

    const auto maxDays = LoginDefsNumber(f.loginDefs, "PASS_MAX_DAYS");
    out.PwdChgInterval = maxDays && *maxDays >= 0 && *maxDays <= INT32_MAX ? static_cast<int32_t>(*maxDays) : 99999;

    std::optional<int32_t> minLen;
    if (quality != nullptr) {
        minLen = Arg(quality, "minlen");
        if (!minLen && quality->module == "pam_pwquality.so") {
            if (const auto it = f.pwquality.find("minlen"); it != f.pwquality.end()) minLen = Small(it->second);
        }
        if (!minLen) minLen = quality->module == "pam_cracklib.so" ? 9 : 8;
    } else if (unix != nullptr) {
        minLen = Arg(unix, "minlen").value_or(6);
    } else if (const auto n = LoginDefsNumber(f.loginDefs, "PASS_MIN_LEN"); n && *n >= 0 && *n <= INT32_MAX) {
        minLen = static_cast<int32_t>(*n);
    }
    out.PwdMinLen = minLen.value_or(0);

    if (history != nullptr) out.PwdHistoryNum = Arg(history, "remember").value_or(10);
    else out.PwdHistoryNum = Arg(unix, "remember").value_or(0);

    out.UseGuest = f.guestEnabled ? 1 : 0;
}

namespace {

constexpr size_t kConfigLimit = 1 << 20;

// The "password" lines of a PAM file, its includes resolved (a few levels deep).
void LoadPasswordStack(const cfgio::Fs& fs, const std::string& file, int depth, std::vector<PamModule>& out) {
    if (depth > 4) return;
    const std::string path = file.front() == '/' ? file : "/etc/pam.d/" + file;
    const auto text = cfgio::ReadFile(fs, path, kConfigLimit);
    if (!text) return;
    for (PamModule& m : ParsePamFile(*text)) {
        if (m.type == "@include") LoadPasswordStack(fs, m.module, depth + 1, out);
        else if (m.type == "password") out.push_back(std::move(m));
    }
}

bool ReadSafeConfig(const cfgio::Fs& fs, int64_t now, _SafeConfigInfo& out) {
    const auto shadow = cfgio::ReadFile(fs, "/etc/shadow", size_t{16} << 20);
    if (!shadow) return false;
    for (const ShadowEntry& e : ParseShadow(*shadow)) {
        if (e.name != "root") continue;
        BuildSafeConfigRecord(e, now / 86400, out);
        return true;
    }
    return false;
}

bool ReadSafeStrategy(const cfgio::Fs& fs, int64_t now, _SafeStrategyInfo& out) {
    PolicyFacts f;
    const auto defs = cfgio::ReadFile(fs, "/etc/login.defs", kConfigLimit);
    if (defs) f.loginDefs = ParseLoginDefs(*defs);
    for (const char* file : {"common-password", "system-auth", "password-auth"})
        LoadPasswordStack(fs, file, 0, f.passwordStack);
    if (f.passwordStack.empty()) LoadPasswordStack(fs, "passwd", 0, f.passwordStack);
    if (!defs && f.passwordStack.empty()) return false;

    if (const auto conf = cfgio::ReadFile(fs, "/etc/security/pwquality.conf", kConfigLimit))
        f.pwquality = ParseKeyValues(*conf);
    // Drop-in files override the main file, in name order.
    for (const cfgio::Entry& e : cfgio::ListDir(fs, "/etc/security/pwquality.conf.d", 256)) {
        if (e.name.size() < 5 || e.name.compare(e.name.size() - 5, 5, ".conf") != 0) continue;
        if (const auto conf = cfgio::ReadFile(fs, "/etc/security/pwquality.conf.d/" + e.name, kConfigLimit))
            for (auto& [k, v] : ParseKeyValues(*conf)) f.pwquality[k] = v;
    }

    if (const auto facts = ReadAccountFacts(fs, now, false)) {
        const auto shadow = cfgio::ReadFile(fs, "/etc/shadow", size_t{16} << 20);
        const std::vector<ShadowEntry> entries = shadow ? ParseShadow(*shadow) : std::vector<ShadowEntry>{};
        for (const PasswdEntry& u : facts->users) {
            if (u.name != "guest") continue;
            const ShadowEntry* s = nullptr;
            for (const ShadowEntry& e : entries)
                if (e.name == u.name) s = &e;
            f.guestEnabled = AccountStatus(u, s, now / 86400) == kStatusNormal;
        }
    }
    BuildSafeStrategyRecord(f, out);
    return true;
}

}  // namespace

// Both depend on the day as well (expiry, the state of the guest account).
bool CollectSafeConfigFrom(const cfgio::Fs& fs, int64_t now, _SafeConfigInfo& out) {
    static const cache::CachedSource<_SafeConfigInfo> safeConfig;
    return safeConfig.One(fs, "day " + std::to_string(now / 86400), out,
                          [&](_SafeConfigInfo& record) { return ReadSafeConfig(fs, now, record); });
}

bool CollectSafeStrategyFrom(const cfgio::Fs& fs, int64_t now, _SafeStrategyInfo& out) {
    static const cache::CachedSource<_SafeStrategyInfo> safeStrategy;
    return safeStrategy.One(fs, "day " + std::to_string(now / 86400), out,
                            [&](_SafeStrategyInfo& record) { return ReadSafeStrategy(fs, now, record); });
}

}  // namespace cvncollector::inventory
