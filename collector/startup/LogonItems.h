// Logon items: what runs when a user logs on. The scripts of /etc/profile.d
// (sourced by every login shell) and the PAM session modules (run for every
// session that a login service opens), each module once however many
// services stack it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::logon {

struct PamModule {
    std::string module;  // as written: "pam_unix.so" or an absolute path
    bool optionalOnly;   // "-session": silently skipped when the module is missing
};
// The session modules of one PAM service file, in file order.
std::vector<PamModule> ParsePamSessions(std::string_view text);
// The directories where PAM looks for modules named without a path.
const std::vector<std::string>& PamModuleDirs();

bool CollectLogonItemsFrom(const cfgio::Fs& fs, std::vector<_LoginInfo>& out);

}  // namespace cvncollector::logon
