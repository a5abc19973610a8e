// Local accounts and groups: /etc/passwd, /etc/shadow (readable by root only;
// without it the password state is unknown and left out), /etc/group,
// /etc/login.defs for the bounds of system ids, and the last login from
// lastlog and wtmp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

struct PasswdEntry {
    std::string name, password, gecos, home, shell;
    uint32_t uid = 0, gid = 0;
};
struct ShadowEntry {
    std::string name, password;
    // Days since 1970-01-01; nullopt where the field is empty.
    std::optional<int64_t> lastChange, minDays, maxDays, warnDays, inactiveDays, expireDay;
};
struct GroupEntry {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members;
};

// Each keeps the first entry of a name (as the system's lookups do) and skips
// comments, NIS "+"/"-" lines and lines with too few fields or a bad id.
std::vector<PasswdEntry> ParsePasswd(std::string_view text);
std::vector<ShadowEntry> ParseShadow(std::string_view text);
std::vector<GroupEntry> ParseGroup(std::string_view text);
// "KEY value" settings of /etc/login.defs (the last one of a key wins).
std::map<std::string, std::string> ParseLoginDefs(std::string_view text);
std::optional<int64_t> LoginDefsNumber(const std::map<std::string, std::string>& defs, const std::string& key);

// The time of a lastlog record (292 bytes: 32-bit time, line, host); 0 = never.
std::optional<int64_t> ParseLastlogTime(std::string_view record);
constexpr size_t kLastlogRecordSize = 292;

struct AccountFacts {
    std::vector<PasswdEntry> users;
    std::optional<std::vector<ShadowEntry>> shadow;  // nullopt: not readable
    std::vector<GroupEntry> groups;
    uint32_t uidMin = 1000, gidMin = 1000;
    std::map<std::string, int64_t> lastLogin;  // name -> seconds
    int64_t today = 0;                         // days since 1970-01-01 (UTC)
};

// Texts of the records (UTF-8 here; stored in the ANSI code page).
constexpr const char* kNever = "从不";
constexpr const char* kTypeAdministrator = "管理员";
constexpr const char* kTypeSystem = "系统账户";
constexpr const char* kTypeUser = "普通用户";
constexpr const char* kStatusNormal = "正常";
constexpr const char* kStatusDisabled = "已禁用";
constexpr const char* kStatusLocked = "已锁定";
constexpr const char* kStatusExpired = "已过期";

// The password-expiry text of a shadow entry: "从不" when the password never
// expires, "已过期" when it must be changed at the next login, else the day.
std::string PasswordExpiry(const ShadowEntry& shadow);
// Whether the account can log in: "正常", or why not.
std::string AccountStatus(const PasswdEntry& user, const ShadowEntry* shadow, int64_t today);

std::vector<_HostAccountInfo> BuildAccountRecords(const AccountFacts& facts);
std::vector<_HostGroupInfo> BuildGroupRecords(const AccountFacts& facts);

// nullopt when /etc/passwd (for accounts) cannot be read.
std::optional<AccountFacts> ReadAccountFacts(const cfgio::Fs& fs, int64_t now, bool withLogins);
bool CollectAccountsFrom(const cfgio::Fs& fs, int64_t now, std::vector<_HostAccountInfo>& out);
bool CollectGroupsFrom(const cfgio::Fs& fs, std::vector<_HostGroupInfo>& out);

}  // namespace cvncollector::inventory
