// Security configuration and policy. The configuration is the password state
// of the administrative account (root's entry in /etc/shadow, readable by root
// only: without it the getter fails). The policy comes from /etc/login.defs,
// the PAM password stack and pwquality.
//
// Encodings of the numbers:
//   PwdState    0 a usable password, 1 no password needed (empty), 2 locked,
//               3 no password set (password login impossible), 4 expired
//               (to be changed at the next login, or past its maximum age).
//   CheckLevel  0 no check of new passwords, 1 the simple checks of pam_unix
//               ("obscure"), 2 a quality module (pwquality, cracklib, passwdqc).
//   PwdChgInterval  PASS_MAX_DAYS (99999: never).
//   PwdMinLen   the length the quality module or pam_unix enforces (their
//               defaults when no length is set), else PASS_MIN_LEN, else 0.
//   PwdHistoryNum   remembered old passwords (pam_pwhistory, pam_unix remember=).
//   UseGuest    1 when an account "guest" exists and can log in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "collector/machine/Accounts.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::inventory {

void BuildSafeConfigRecord(const ShadowEntry& admin, int64_t today, _SafeConfigInfo& out);
int32_t PasswordState(const ShadowEntry& entry, int64_t today);

// One module line of a PAM stack.
struct PamModule {
    std::string type;                         // "password", "auth", ...
    std::string module;                       // "pam_pwquality.so"
    std::map<std::string, std::string> args;  // "minlen=12" -> minlen: 12; flags map to ""
};
// The lines of one PAM file; "@include x" and "include"/"substack" lines are
// given as type "@include" with the file as module.
std::vector<PamModule> ParsePamFile(std::string_view text);
// "key = value" settings of pwquality.conf.
std::map<std::string, std::string> ParseKeyValues(std::string_view text);

struct PolicyFacts {
    std::map<std::string, std::string> loginDefs;
    std::vector<PamModule> passwordStack;  // "password" lines, includes resolved
    std::map<std::string, std::string> pwquality;
    bool guestEnabled = false;
};
void BuildSafeStrategyRecord(const PolicyFacts& facts, _SafeStrategyInfo& out);

bool CollectSafeConfigFrom(const cfgio::Fs& fs, int64_t now, _SafeConfigInfo& out);
// false when neither login.defs nor a PAM password stack exists.
bool CollectSafeStrategyFrom(const cfgio::Fs& fs, int64_t now, _SafeStrategyInfo& out);

}  // namespace cvncollector::inventory
