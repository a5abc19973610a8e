// /etc/passwd, /etc/shadow, /etc/group, /etc/login.defs and lastlog records,
// then the account, group and administrator-password records built of them.
// Input: passwd NUL shadow NUL group NUL login.defs NUL lastlog bytes.
#include <set>

#include "collector/machine/Accounts.h"
#include "collector/machine/SecuritySettings.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector::inventory;

namespace {

// Splits one input into five texts, parses them into a single AccountFacts and checks the records
// built from it. The parsed lists are checked first for empty or repeated names, because lastLogin
// is keyed by user name. Both record builders then read the same finished facts, while the
// password checks take the shadow entries one by one. The day is a constant, so password ages
// depend on the input alone and not on the day of the run.
constexpr int64_t kToday = 20000;  // 2024-10-04

template <class Entry>
void RequireFirstOfEachName(const std::vector<Entry>& entries) {
    std::set<std::string> names;
    for (const Entry& e : entries) {
        fuzz::Require(!e.name.empty(), "an entry without a name was kept");
        // insert reports false in second when the name is already in the set, so the second of two
        // equal names aborts with that name as the detail.
        fuzz::Require(names.insert(e.name).second, "a name was kept twice", e.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::FixEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto part = fuzz::Parts(fuzz::Text(data, size), 5);
    AccountFacts facts;
    facts.today = kToday;
    facts.users = ParsePasswd(part[0]);
    facts.shadow = ParseShadow(part[1]);
    facts.groups = ParseGroup(part[2]);
    RequireFirstOfEachName(facts.users);
    RequireFirstOfEachName(*facts.shadow);
    RequireFirstOfEachName(facts.groups);

    const auto defs = ParseLoginDefs(part[3]);
    // The range is checked before the cast: 4294967296 would become 0 as a uint32_t. A value that
    // is absent or out of range leaves the default of uidMin in place.
    if (const auto n = LoginDefsNumber(defs, "UID_MIN"); n && *n > 0 && *n <= UINT32_MAX)
        facts.uidMin = static_cast<uint32_t>(*n);
    if (const auto n = LoginDefsNumber(defs, "GID_MIN"); n && *n > 0 && *n <= UINT32_MAX)
        facts.gidMin = static_cast<uint32_t>(*n);
    LoginDefsNumber(defs, "PASS_MAX_DAYS");

    // lastlog: one record per uid; here the records in file order stand for the users in order.
    const std::string_view lastlog = part[4];
    for (size_t i = 0; i < facts.users.size(); ++i) {
        const size_t at = i * kLastlogRecordSize;
        // substr throws when its start lies past the end, so the loop stops at the first user
        // without a record. The last record may be cut short and is still handed to the parser.
        if (at >= lastlog.size()) break;
        if (const auto t = ParseLastlogTime(lastlog.substr(at, kLastlogRecordSize)))
            facts.lastLogin[facts.users[i].name] = *t;
    }

    for (const auto& r : BuildAccountRecords(facts)) {
        fuzz::RequireUtf8Field(r.AccountName);
        fuzz::RequireUtf8Field(r.AccountType);
        fuzz::RequireUtf8Field(r.AccountStatus);
        fuzz::RequireUtf8Field(r.FullName);
        fuzz::RequireUtf8Field(r.Remark);
        fuzz::RequireUtf8Field(r.LoginTime);
        fuzz::RequireUtf8Field(r.PwdExpire);
    }
    for (const auto& r : BuildGroupRecords(facts)) {
        fuzz::RequireUtf8Field(r.Name);
        fuzz::RequireUtf8Field(r.Desc);
        fuzz::RequireUtf8Field(r.Accounts);
        fuzz::RequireUtf8Field(r.Attribute);
    }
    for (const ShadowEntry& s : *facts.shadow) {
        const int32_t state = PasswordState(s, kToday);
        fuzz::Require(state >= 0 && state <= 4, "password state out of its range");
        // Zeroed anew for each entry, so a field the builder leaves alone reads as an empty,
        // terminated text and nothing carries over from the entry before.
        _SafeConfigInfo config{};
        BuildSafeConfigRecord(s, kToday, config);
        fuzz::RequireUtf8Field(config.AccountOutDate);
        fuzz::RequireUtf8Field(config.LastPwdSetTime);
        fuzz::RequireUtf8Field(config.PwdOutDate);
        fuzz::RequireUtf8Field(config.PwdChg);
        PasswordExpiry(s);
    }
    return 0;
}
