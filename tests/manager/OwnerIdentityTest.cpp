// The owner-identity refresh over the host's AppInfo, the identity and utility
// doubles and the real report sink.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/OwnerIdentity.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

struct Case {
    const char* name;
    std::map<std::u16string, std::u16string> appInfo;
    std::string identity;  // in the ANSI code page of the case
    const char* codePage;
    const char* trace;       // the one debugger line expected, or null
    std::u16string message;  // the user-assets report, or empty for none
    std::u16string identityStored;
    int macCalls;
};

const std::map<std::u16string, std::u16string> kOwner{{u"Machine/OwnerID", u"owner-1"},
                                                      {u"Machine/OwnerKeyID", u"key-9"}};

// Takes base by value, so kOwner stays unchanged for the other cases; a key found in both maps
// ends up with the value from more.
std::map<std::u16string, std::u16string> With(std::map<std::u16string, std::u16string> base,
                                              const std::map<std::u16string, std::u16string>& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

TEST(UpdateOwnerIdentity, BindsTheOwnerOnceAllPartsAreKnown) {
    const Case cases[] = {
        {"complete", With(kOwner, {{u"Machine/Mac", u"AA-BB-CC-DD-EE-FF"}}), "张三", "UTF-8", nullptr,
         u"<CorvaneTelkin><AssetsReport><UserAssetsType action=\"Add\"><Reporter>owner-1|key-9</Reporter><UserInfo>"
         u"<Mac>AA-BB-CC-DD-EE-FF</Mac><UserIdentity>张三</UserIdentity></UserInfo></UserAssetsType>"
         u"</AssetsReport></CorvaneTelkin>",
         u"张三", 0},
        {"mac from the utility library", kOwner, "\xd5\xc5\xc8\xfd", "GBK", nullptr,
         u"<CorvaneTelkin><AssetsReport><UserAssetsType action=\"Add\"><Reporter>owner-1|key-9</Reporter><UserInfo>"
         u"<Mac>00-11-22-33-44-55</Mac><UserIdentity>张三</UserIdentity></UserInfo></UserAssetsType>"
         u"</AssetsReport></CorvaneTelkin>",
         u"张三", 1},
        {"key already bound", With(kOwner, {{u"Runtime/KeyAcccount/BandKeyId", u"x|y"}}), "张三", "UTF-8", nullptr, u"",
         u"", 0},
        {"owner key missing",
         {{u"Machine/OwnerID", u"owner-1"}},
         "张三",
         "UTF-8",
         "[update]warning:OwnerID或OwnerKeyID不全",
         u"",
         u"",
         0},
        {"identity missing", kOwner, "", "UTF-8", "[update]warning:获取GetIdentityID失败", u"", u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetAll();
        fakes::TestEnv testEnv(c.codePage);
        for (const auto& [key, value] : c.appInfo) fakes::host::SetAppInfo(key, value);
        fakes::user::SetIdentityId(c.identity);
        CHostResReport report(testEnv.env);

        UpdateOwnerIdentity(testEnv.env, report);
        UpdateOwnerIdentity(testEnv.env, report);  // once bound, nothing more happens

        const auto messages = fakes::mq::Messages();
        const auto writes = fakes::host::AppInfoWrites();
        EXPECT_EQ(fakes::util::MacAddressCalls(), c.macCalls);
        if (c.trace != nullptr) {
            EXPECT_EQ(testEnv.debug.Lines(), (std::vector<std::string>{c.trace, c.trace}));  // after every pass
        } else {
            EXPECT_TRUE(testEnv.debug.Lines().empty());
        }
        if (c.message.empty()) {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-KEYINFO");
        EXPECT_EQ(messages[0].text, c.message);
        using Write = std::pair<std::u16string, std::u16string>;
        EXPECT_EQ(writes, (std::vector<Write>{{u"Runtime/KeyAcccount/BandKeyId", u"owner-1|key-9"},
                                              {u"Runtime/Machine/IdentityVeriCode", c.identityStored}}));
    }
}

}  // namespace
