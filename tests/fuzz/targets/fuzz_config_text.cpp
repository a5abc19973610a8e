// The configuration files of /etc that the collector reads: XDG autostart
// entries, cron tables, PAM stacks, nsswitch.conf, pwquality.conf, NFS
// exports, smb.conf with its includes, systemd unit files, os-release and
// the accounts' home directories. Input: one byte that picks the parser, then its text.
#include "collector/files/ConfigFileIo.h"
#include "collector/machine/BaseInfo.h"
#include "collector/machine/NssProviders.h"
#include "collector/machine/SecuritySettings.h"
#include "collector/machine/Shares.h"
#include "collector/startup/Autostart.h"
#include "collector/startup/CronJobs.h"
#include "collector/startup/LogonItems.h"
#include "collector/startup/SystemdUnits.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;

namespace {

// Holds one function for each kind of configuration text, and the first input byte picks which of
// them reads the rest. A function runs its parser on the whole text, checks the entries that come
// out, and in several cases also passes single lines to the smaller helpers, which are then
// reached without a valid file around them. Calls whose result is dropped are there to run the
// code on the input. The functions share no state, so an input behaves the same whatever ran
// before it in this file.
void Desktop(std::string_view text) { autostart::ParseDesktopEntry(text); }

void Cron(std::string_view text) {
    // The same text is read in both table forms; only the system form has a user column, so only
    // there is a user required.
    for (const bool systemTable : {true, false}) {
        for (const cron::CronEntry& e : cron::ParseCrontab(text, systemTable)) {
            fuzz::Require(!e.schedule.empty() && !e.command.empty(), "a cron entry without schedule or command");
            if (systemTable) fuzz::Require(!e.user.empty(), "a system cron entry without a user");
            cron::CronProgram(e.command);
        }
    }
    for (const std::string_view line : cfgio::Lines(text)) {
        cron::CronProgram(line);
        cron::IsRunPartsName(line);
    }
}

void PamSessions(std::string_view text) {
    for (const auto& m : logon::ParsePamSessions(text))
        fuzz::Require(!m.module.empty(), "a PAM session line without a module");
}

void Nsswitch(std::string_view text) {
    const std::vector<std::string> services = nss::ParseNsswitch(text);
    for (size_t i = 0; i < services.size(); ++i) {
        fuzz::Require(!services[i].empty(), "an empty name service");
        for (size_t j = 0; j < i; ++j) fuzz::Require(services[i] != services[j], "a name service twice", services[i]);
    }
}

void PasswordPolicy(std::string_view text) {
    inventory::PolicyFacts facts;
    // The loop variable is a non-const reference so that a matching entry can be moved out of the
    // temporary list. Only password lines enter the stack; the other types are dropped.
    for (auto& m : inventory::ParsePamFile(text))
        if (m.type == "password") facts.passwordStack.push_back(std::move(m));
    // One text stands for both key-value files, so a key found in it is present in both sets of
    // facts at once.
    facts.pwquality = inventory::ParseKeyValues(text);
    facts.loginDefs = inventory::ParseKeyValues(text);
    _SafeStrategyInfo out{};
    inventory::BuildSafeStrategyRecord(facts, out);
    fuzz::Require(out.CheckLevel >= 0 && out.CheckLevel <= 2, "check level out of its range");
    fuzz::Require(out.PwdMinLen >= 0 && out.PwdHistoryNum >= 0, "a negative password length or history");
}

void Exports(std::string_view text) {
    for (const auto& s : shares::ParseExports(text)) fuzz::Require(!s.path.empty(), "an export without a directory");
}

// The included file is the text itself: an include of itself must end.
void SmbConf(std::string_view text) {
    const std::string whole(text);
    size_t includes = 0;
    shares::ParseSmbConf(text, [&](const std::string&) -> std::optional<std::string> {
        // Counts requests over the whole parse, not nesting depth, and fails at the 100000th. This
        // also catches wide recursion: with two include lines per level, 16 levels make 2 + 4 +
        // ... + 65536 = 131070 requests.
        fuzz::Require(++includes < 100000, "smb.conf includes do not end");
        // The requested name is ignored, so each include line that is followed leads back to the
        // same text, whatever path it gives.
        return whole;
    });
}

void Unit(std::string_view text) {
    systemd::UnitSettings settings;
    // The settings object is kept between the two calls, so the second one meets values that are
    // already set.
    systemd::ApplyUnitText(text, settings);
    systemd::ApplyUnitText(text, settings);  // a drop-in on top
    for (const std::string& exec : settings.execStart) systemd::ExecProgram(exec);
    for (const std::string_view line : cfgio::Lines(text)) {
        systemd::ExecProgram(line);
        const std::string templ = systemd::TemplateOf(line);
        // An empty answer means that there is no template to check, which is the usual case for
        // arbitrary lines.
        if (!templ.empty())
            fuzz::Require(systemd::IsTemplate(templ), "the template of an instance is no template", line);
        systemd::UnitSuffix(line);
    }
    systemd::CgroupEventsPopulated(text);
}

// os-release and the ClamAV database header into the base-information record.
void OsRelease(std::string_view text) {
    inventory::BaseFacts facts;
    facts.systemVersion = inventory::ParseOsRelease(text);
    // Without a newline find gives npos and substr takes the whole text. The name may hold broken
    // UTF-8 or be longer than its field, and the record must still end on a whole character.
    facts.hostName = std::string(text.substr(0, text.find('\n')));
    facts.antivirus = inventory::Antivirus{"ClamAV", "Cisco", "1.0", inventory::ParseClamDbVersion(text)};
    // Derives a version number from the input's length: below 256 the product repeats the length
    // in all four bytes, so 5 gives 0x05050505. Larger products are cut to 32 bits.
    facts.clientVersion = inventory::PluginVersionText(static_cast<uint32_t>(text.size() * 0x01010101u));
    _HostBaseInfo r{};
    inventory::BuildBaseInfoRecord(facts, r);
    fuzz::RequireUtf8Field(r.HostName);
    fuzz::RequireUtf8Field(r.SystemVersion);
    fuzz::RequireUtf8Field(r.ClientVer);
    fuzz::RequireUtf8Field(r.AntiVirusDBVer);
    for (const std::string_view line : cfgio::Lines(text)) {
        const std::string mac = inventory::WindowsMac(line);
        for (const char c : mac) fuzz::Require(c != ':', "a MAC address still in sysfs form", mac);
    }
}

void Homes(std::string_view text) {
    for (const auto& h : cfgio::ParsePasswdHomes(text))
        fuzz::Require(!h.user.empty() && !h.home.empty(), "a user home without user or directory");
    const std::vector<std::string_view> lines = cfgio::Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        cfgio::CommandProgram(lines[i]);
        cfgio::BaseName(lines[i]);
        cfgio::DirName(lines[i]);
        // Neighbouring lines serve as the two arguments, so the last line has no pair.
        if (i + 1 < lines.size()) {
            const std::string target = cfgio::ResolveLinkTarget(lines[i], lines[i + 1]);
            fuzz::Require(target.find("/../") == std::string::npos && target.find("/./") == std::string::npos,
                          "a resolved link target still holds . or ..", target);
        }
    }
}

// The position in this table is what the first byte selects, modulo 10: byte 35 picks index 5,
// Exports. A change of order gives saved inputs another parser.
constexpr void (*kParsers[])(std::string_view) = {Desktop, Cron,    PamSessions, Nsswitch,  PasswordPolicy,
                                                  Exports, SmbConf, Unit,        OsRelease, Homes};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Set before the first input is run. The last argument overwrites a value the machine already
    // has, and the field checks in OsRelease expect this code page.
    setenv("CVN_ANSI_CODEPAGE", "UTF-8", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::Dispatch(data, size, kParsers); }
