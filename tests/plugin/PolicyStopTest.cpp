// A policy read that Unload cuts short: the read stops at the next item, Unload
// waits for the callback to leave before it destroys the settings object, and a
// policy cut short leaves no half list behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/Plugin.h"
#include "report/ReportText.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/TestEnv.h"

namespace {

// A latch: Open() once, Wait() returns from then on.
class Latch {
public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The real code page, with a hook before each WideToAnsi: the policy read
// converts every item's text with it, so the hook sees the read item by item.
class HookedCodePage : public hostres::ICodePage {
public:
    explicit HookedCodePage(hostres::ICodePage& real) : real_(real) {}
    std::u16string AnsiToWide(std::string_view ansi) override { return real_.AnsiToWide(ansi); }
    std::u16string AnsiToWideMarked(std::string_view ansi) override { return real_.AnsiToWideMarked(ansi); }
    std::string WideToAnsi(std::u16string_view wide) override {
        const int n = ++conversions;
        if (beforeConversion) beforeConversion(n);
        return real_.WideToAnsi(wide);
    }
    std::string AnsiToUtf8(std::string_view ansi) override { return real_.AnsiToUtf8(ansi); }
    std::string Utf8ToAnsi(std::string_view utf8) override { return real_.Utf8ToAnsi(utf8); }

    std::atomic<int> conversions{0};
    std::function<void(int)> beforeConversion;  // set before the read starts

private:
    hostres::ICodePage& real_;
};

// The recording debug output, and a latch opened by the first Unload trace.
class WatchedDebugOutput : public hostres::IDebugOutput {
public:
    explicit WatchedDebugOutput(fakes::RecordingDebugOutput& recording) : recording_(recording) {}
    void WriteA(const char* text) override { recording_.WriteA(text); }
    void WriteW(const char16_t* text) override {
        recording_.WriteW(text);
        if (std::u16string_view(text).find(u"Unload In") != std::u16string_view::npos) unloadStarted.Open();
    }
    Latch unloadStarted;

private:
    fakes::RecordingDebugOutput& recording_;
};

std::u16string PolicyOf(int items) {
    std::u16string xml = u"<Policy><HostResource><StartupTime>";
    for (int i = 0; i < items / 2; ++i) xml += u"<Item>08:00-18:00</Item>";
    xml += u"</StartupTime><ShutdownTime>";
    for (int i = items / 2; i < items; ++i) xml += u"<Item>20:00-23:00</Item>";
    return xml + u"</ShutdownTime></HostResource></Policy>";
}

class PolicyStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetAll();
        hostres::SetPluginEnvForTest(&env);
        hostres::SetManagerFactoryForTest([](hostres::Env& e) {
            auto noMonitors = [](CHostResReport&, hostres::Env&) { return CHostResInforMgr::Slots{}; };
            return std::make_unique<CHostResInforMgr>(e, noMonitors, CHostResInforMgr::Duties{});
        });
    }
    void TearDown() override {
        Unload();
        hostres::SetManagerFactoryForTest(nullptr);
        hostres::SetPluginEnvForTest(nullptr);
        g_HostResChangedFuncs.ResetForTest();
    }
    static int32_t Deliver(const std::u16string& policy) {
        return fakes::host::InvokeRegistered("HostRes/PolicyChanged", reinterpret_cast<intptr_t>(policy.c_str()));
    }

    fakes::TestEnv testEnv;
    HookedCodePage codePage{*testEnv.codePage};
    WatchedDebugOutput debug{testEnv.debug};
    hostres::Env env{testEnv.clock,       debug,       testEnv.paths,     codePage,
                     testEnv.statusBlock, testEnv.ini, testEnv.installer, testEnv.probe};
};

TEST_F(PolicyStopTest, UnloadStopsAReadInFlightAndWaitsForTheCallbackToLeave) {
    constexpr int kItems = 200000;
    constexpr int kHeldAt = 1000;  // the conversion of this item waits until Unload has begun
    const std::u16string policy = PolicyOf(kItems);
    Latch inFlight;
    std::atomic<int> conversionsWithoutObject{0};
    codePage.beforeConversion = [&](int n) {
        if (hostres::CurrentCustomSet() == nullptr) ++conversionsWithoutObject;
        if (n == kHeldAt) {
            inFlight.Open();
            debug.unloadStarted.Wait();
        }
    };
    Load(0);
    std::atomic<bool> callbackReturned{false};
    std::thread host([&] {
        EXPECT_EQ(Deliver(policy), 0);
        callbackReturned = true;
    });
    inFlight.Wait();
    EXPECT_EQ(Unload(), 0);
    const int afterUnload = codePage.conversions;
    host.join();
    EXPECT_TRUE(callbackReturned);
    // The read stopped within a few items of the one held: the other 199,000 were never converted.
    EXPECT_LE(afterUnload, kHeldAt + 256);
    EXPECT_EQ(codePage.conversions, afterUnload);  // nothing of the plug-in ran after Unload returned
    EXPECT_EQ(conversionsWithoutObject, 0);        // the settings object outlived the read
    EXPECT_EQ(hostres::CurrentCustomSet(), nullptr);
    EXPECT_TRUE(testEnv.debug.Contains("CvnHostRes Unload Out \n"));
}

TEST_F(PolicyStopTest, LoadAfterAnUnloadThatCutAReadShortReadsTheNextPolicyWhole) {
    const std::u16string policy = PolicyOf(2000);
    std::thread unloader;
    codePage.beforeConversion = [&](int n) {
        if (n == 10) {
            unloader = std::thread([] { Unload(); });
            debug.unloadStarted.Wait();
        }
    };
    Load(0);
    Deliver(policy);  // Unload, on another thread, cuts this one short
    unloader.join();
    EXPECT_EQ(codePage.conversions, 10);
    codePage.beforeConversion = nullptr;
    Load(0);
    Deliver(policy);
    ASSERT_NE(hostres::CurrentCustomSet(), nullptr);
    const auto& items = hostres::CurrentCustomSet()->Items();
    ASSERT_EQ(items.size(), 2000u);
    EXPECT_EQ(items.front().kind, CHostCustomSet::kStartWindow);
    EXPECT_EQ(items.back().kind, CHostCustomSet::kShutdownWindow);
    EXPECT_EQ(items.back().window, "20:00-23:00");
}

// The settings object on its own, with a stop of its own.
TEST_F(PolicyStopTest, APolicyCutShortLeavesTheListEmptyNeverHalfRead) {
    const std::u16string small = PolicyOf(4);
    const std::u16string large = PolicyOf(1000);
    struct Case {
        const char* what;
        int stopAt;  // the conversion before which the stop is raised; 0: raised before the call, -1: never
        size_t items;
        bool whole;
    } cases[] = {
        {"never stopped", -1, 1000, true},
        {"stopped before the read", 0, 0, false},
        {"stopped in the first section", 100, 0, false},
        {"stopped in the second section", 700, 0, false},
        {"stopped during the last item: the read was whole", 1000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHostCustomSet custom(env);
        ASSERT_TRUE(custom.UpdatePolicy(small.c_str()));  // a list that the cut-short read must not leave behind
        ASSERT_EQ(custom.Items().size(), 4u);
        std::atomic<bool> stop{c.stopAt == 0};
        codePage.conversions = 0;
        codePage.beforeConversion = [&](int n) {
            if (n == c.stopAt) stop = true;
        };
        EXPECT_EQ(custom.UpdatePolicy(large.c_str(), &stop), c.whole);
        EXPECT_EQ(custom.Items().size(), c.items);
        if (c.stopAt >= 0) {
            EXPECT_LE(codePage.conversions, c.stopAt);  // stopped at once
        }
        codePage.beforeConversion = nullptr;
    }
}

TEST_F(PolicyStopTest, ItemsAreReadFromTheirSectionsOnly) {
    struct Case {
        const char* what;
        std::u16string policy;
        std::vector<std::pair<int32_t, std::string>> items;
    } cases[] = {
        {"other children between the items",
         u"<P><HostResource><StartupTime><Note>x</Note><Item>a-b</Item><Note/><Item>c-d</Item><Note/></StartupTime>"
         u"<ShutdownTime><Item>e-f</Item></ShutdownTime></HostResource></P>",
         {{2, "a-b"}, {2, "c-d"}, {3, "e-f"}}},
        {"no sections", u"<P><HostResource/></P>", {}},
        {"only other children", u"<P><HostResource><StartupTime><Note/><Note/></StartupTime></HostResource></P>", {}},
        {"an item cut to 254 bytes",
         u"<P><HostResource><ShutdownTime><Item>" + std::u16string(300, u'9') +
             u"</Item></ShutdownTime></HostResource></P>",
         {{3, std::string(254, '9')}}},
        {"not a document", u"<P><HostResource>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHostCustomSet custom(env);
        EXPECT_TRUE(custom.UpdatePolicy(c.policy.c_str()));
        std::vector<std::pair<int32_t, std::string>> got;
        for (const auto& item : custom.Items()) got.emplace_back(item.kind, item.window);
        EXPECT_EQ(got, c.items);
    }
}

}  // namespace
