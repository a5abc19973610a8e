// The four exports, the lifecycle and the two registered callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "contract/abi.h"
#include "platform/ThreadNames.h"
#include "plugin/Plugin.h"
#include "report/ReportText.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

std::atomic<int> g_managersMade{0};

// The plug-in's threads by their names, as cvnhost counts them: a runtime's
// threads (a sanitizer's) are not the plug-in's.
size_t ThreadCount() { return hostres::CountNamedThreads(); }

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        g_HostResChangedFuncs.ResetForTest();
        g_managersMade = 0;
        hostres::SetPluginEnvForTest(&testEnv.env);
        hostres::SetManagerFactoryForTest([](hostres::Env& env) {
            ++g_managersMade;
            auto noMonitors = [](CHostResReport&, hostres::Env&) { return CHostResInforMgr::Slots{}; };
            return std::make_unique<CHostResInforMgr>(env, noMonitors, CHostResInforMgr::Duties{});
        });
    }
    void TearDown() override {
        Unload();
        hostres::SetManagerFactoryForTest(nullptr);
        hostres::SetPluginEnvForTest(nullptr);
        g_HostResChangedFuncs.ResetForTest();
    }
    fakes::TestEnv testEnv;
};

TEST_F(PluginTest, InformationRecordAndInterfaceList) {
    const auto* record = static_cast<const uint8_t*>(TLKTerminalPluginInfoEx());
    EXPECT_EQ(record, TLKTerminalPluginInfoEx());
    uint32_t size;
    std::memcpy(&size, record, 4);
    EXPECT_EQ(size, sizeof(void*) == 8 ? 88u : 56u);
    const char* name;
    std::memcpy(&name, record + sizeof(void*), sizeof name);
    EXPECT_STREQ(name, "HostResourceInformationManagement");
    uint32_t version;
    std::memcpy(&version, record + 2 * sizeof(void*), 4);
    EXPECT_EQ(version, 0x01000000u);
    const uint8_t id[16] = {0xe8, 0x93, 0xdf, 0x16, 0x35, 0x60, 0x30, 0x4e,
                            0xab, 0xfd, 0xb7, 0x37, 0xc9, 0x7c, 0x49, 0xd1};
    EXPECT_EQ(std::memcmp(record + size - 16, id, 16), 0);

    const uint8_t* list = TLKTerminalPluginInterfaces();
    const uint8_t expected[32] = {0xf4, 0x74, 0xb9, 0x53, 0x74, 0x3c, 0xba, 0x4d,
                                  0x8f, 0xc2, 0x6f, 0x92, 0xfe, 0x01, 0x3b, 0x8c};
    EXPECT_EQ(std::memcmp(list, expected, 32), 0);
}

TEST_F(PluginTest, LoadTwiceKeepsOneManagerAndRepeatsTheRegistrations) {
    const size_t threadsBefore = ThreadCount();
    EXPECT_EQ(Load(0), 0);
    EXPECT_GT(ThreadCount(), threadsBefore);
    // The scan thread is named before Load returns. The missing-patch thread it
    // starts may have come and gone, and carries the scan thread's name until
    // it is given its own.
    const std::vector<std::string> names = hostres::NamedThreads();
    EXPECT_GE(std::count(names.begin(), names.end(), "hostres-scan"), 1);
    for (const std::string& name : names) EXPECT_TRUE(name == "hostres-scan" || name == "hostres-unpatch") << name;
    CHostResInforMgr* manager = hostres::CurrentManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(Load(0), 0);
    EXPECT_EQ(hostres::CurrentManager(), manager);
    EXPECT_EQ(g_managersMade, 1);
    EXPECT_EQ(fakes::host::RegistrationCount("HostRes/PolicyChanged"), 2);
    EXPECT_EQ(fakes::host::RegistrationCount("RegFun/HostResource/Changed"), 2);
    int subscriptions = 0;
    for (const auto& call : fakes::host::Calls()) {
        if (call.name != "CvnTelkin/PlyRegisterInterface") continue;
        ++subscriptions;
        EXPECT_EQ(call.text1, "/CorvaneTelkin/PushPolicy/HostResourceType");
        EXPECT_EQ(call.text2, "HostRes/PolicyChanged");
    }
    EXPECT_EQ(subscriptions, 2);
    EXPECT_EQ(fakes::mq::InitCalls(), 2);
    EXPECT_TRUE(testEnv.debug.Contains("CvnHostResPlugin is loaded....\n"));

    EXPECT_EQ(Unload(), 0);
    EXPECT_EQ(ThreadCount(), threadsBefore);  // every thread of the plug-in has ended
    EXPECT_EQ(hostres::CurrentManager(), nullptr);
    EXPECT_EQ(hostres::CurrentCustomSet(), nullptr);
    EXPECT_EQ(fakes::mq::UnInitCalls(), 1);
    // Until Unload stops it, the scan thread (spinning on the manual clock) may
    // still trace its account check; nothing is traced after its end.
    const std::vector<std::string> lines = testEnv.debug.Lines();
    const auto in = std::find(lines.begin(), lines.end(), "CvnHostRes Unload In \n");
    ASSERT_NE(in, lines.end());
    std::vector<std::string> tail{*in};
    for (auto line = in + 1; line != lines.end(); ++line)
        if (*line != "Enter: pHostResMonitor[HRTAccount]->CheckHostResChanged()" || tail.size() > 1)
            tail.push_back(*line);
    EXPECT_EQ(tail, (std::vector<std::string>{"CvnHostRes Unload In \n", "CvnHostRes Unload pHostCustomSet \n",
                                              "CvnHostRes Unload Out \n"}));

    // Load after Unload builds fresh objects.
    Load(0);
    EXPECT_EQ(g_managersMade, 2);
}

TEST_F(PluginTest, PolicyItemsReplaceTheListAndNothingHappensAfterUnload) {
    Load(0);
    const std::u16string policy =
        u"<Policy><HostResource><StartupTime><Item>08:00-18:00</Item><Item>09:00-10:00</Item>"
        u"<Item>00:00-00:00</Item></StartupTime><ShutdownTime></ShutdownTime></HostResource></Policy>";
    EXPECT_EQ(fakes::host::InvokeRegistered("HostRes/PolicyChanged", reinterpret_cast<intptr_t>(policy.c_str())), 0);
    const auto& items = hostres::CurrentCustomSet()->Items();
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) EXPECT_EQ(item.kind, 2);
    EXPECT_EQ(items[0].window, "08:00-18:00");

    const std::u16string broken = u"<Policy><HostResource>";
    fakes::host::InvokeRegistered("HostRes/PolicyChanged", reinterpret_cast<intptr_t>(broken.c_str()));
    EXPECT_TRUE(hostres::CurrentCustomSet()->Items().empty());

    Unload();
    EXPECT_EQ(fakes::host::InvokeRegistered("HostRes/PolicyChanged", reinterpret_cast<intptr_t>(policy.c_str())), 0);
    EXPECT_EQ(hostres::CurrentCustomSet(), nullptr);
}

std::vector<std::pair<int, std::u16string>> g_received;
int32_t FirstSubscriber(const char16_t* text, int32_t zero) {
    g_received.emplace_back(1, text);
    return zero;
}
int32_t ThrowingSubscriber(const char16_t*, int32_t) { throw std::runtime_error("subscriber failed"); }

TEST_F(PluginTest, SubscribersAreCalledInRegistrationOrderEvenAfterOneThrows) {
    g_received.clear();
    Load(0);
    auto subscribe = [](HostResChangedFunc fn) {
        fakes::host::InvokeRegistered("RegFun/HostResource/Changed", reinterpret_cast<intptr_t>(fn));
    };
    subscribe(&FirstSubscriber);
    subscribe(&ThrowingSubscriber);
    subscribe(nullptr);  // ignored
    subscribe(&FirstSubscriber);
    hostres::CurrentManager()->Report().ReportUserAssets(u"key", u"mac", u"id");
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].second, g_received[1].second);
    EXPECT_EQ(fakes::mq::Messages().size(), 1u);  // the push still happened

    // The list outlives Unload and is used again by the next manager.
    Unload();
    subscribe(&FirstSubscriber);
    Load(0);
    hostres::CurrentManager()->Report().ReportUserAssets(u"key", u"mac", u"id");
    EXPECT_EQ(g_received.size(), 5u);
}

TEST(ParseTimeRange, SplitsAtTheFirstDash) {
    struct Case {
        const char16_t* text;
        int result;
        std::u16string begin, end;
    } cases[] = {
        {u"08:00-18:00", 1, u"08:00", u"18:00"},
        {u"0800", 0, u"", u""},
        {u"2026-01-01 08:00-18:00", 1, u"2026", u"01-01"},
        {u"123456789012-18:00:00", 1, u"123456789", u"18:00"},
        {u"-", 1, u"", u""},
    };
    for (const Case& c : cases) {
        char16_t begin[10] = u"unset", end[10] = u"unset";
        EXPECT_EQ(CHostCustomSet::ParseTimeRange(c.text, begin, end), c.result);
        if (c.result) {
            EXPECT_EQ(std::u16string(begin), c.begin);
            EXPECT_EQ(std::u16string(end), c.end);
        }
    }
}

}  // namespace
