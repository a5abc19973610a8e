// Browser plug-ins: Firefox and Chromium-family extensions, and the JSON reader under them.
#include <gtest/gtest.h>

#include "client/collector/BrowserExtensions.h"
#include "client/collector/JsonText.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

TEST(Json, ValuesAndEscapes) {
    const auto doc = json::Parse(R"( {"a": [1, -2.5e3, true, false, null], "s": "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",
                                      "lone": "\ud800!", "o": {}} )");
    ASSERT_TRUE(doc.has_value());
    const json::Value* a = doc->Get("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_EQ(a->items[1].number, -2500);
    EXPECT_TRUE(a->items[2].IsTrue());
    EXPECT_EQ(a->items[4].type, json::Value::Type::Null);
    EXPECT_EQ(doc->Get("s")->Text(), "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(doc->Get("lone")->Text(), "\xEF\xBF\xBD!");
    EXPECT_EQ(doc->Get("o")->type, json::Value::Type::Object);
    EXPECT_EQ(doc->Get("missing"), nullptr);
}

TEST(Json, MalformedDocumentsAreRefused) {
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1,}", "\"unterminated", "\"bad \\x escape\"",
                             "\"raw\ncontrol\"", "tru", "01x", "{} extra", "{'a':1}", "+1", "[\"\\u12\"]"}) {
        EXPECT_FALSE(json::Parse(text).has_value()) << text;
    }
    EXPECT_FALSE(json::Parse(std::string(json::kMaxDepth + 2, '[') + std::string(json::kMaxDepth + 2, ']')));
    EXPECT_TRUE(json::Parse(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')));
    // Too many values for their tree to be worth building.
    std::string many = "[0";
    for (size_t i = 0; i < json::kMaxValues; ++i) many += ",0";
    EXPECT_FALSE(json::Parse(many + "]").has_value());
    const std::string text = Fixture("browsers/extensions.json");
    for (size_t n = 0; n + 2 < text.size(); ++n) {
        EXPECT_FALSE(json::Parse(std::string_view(text).substr(0, n)).has_value()) << n;
    }
}

TEST(Firefox, UserInstalledExtensionsOnly) {
    const auto list = browsers::ParseFirefoxExtensions(Fixture("browsers/extensions.json"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "uBlock Origin");
    EXPECT_EQ(list[0].company, "Raymond Hill");
    EXPECT_EQ(list[0].path, "/home/alice/.mozilla/firefox/abcd.default-release/extensions/uBlock0@raymondhill.net.xpi");
    EXPECT_EQ(list[0].sign, "Mozilla");
    EXPECT_EQ(list[1].name, "Local 测试 Tool 😀");
    EXPECT_EQ(list[1].company, "Example \"Quoted\" Co");
    EXPECT_EQ(list[1].sign, "");
    EXPECT_EQ(list[2].name, "noname@example.com");  // no name: known by its id
    EXPECT_TRUE(browsers::ParseFirefoxExtensions(Fixture("browsers/truncated-extensions.json")).empty());
    EXPECT_TRUE(browsers::ParseFirefoxExtensions("{\"addons\": 5}").empty());
}

TEST(Chromium, ManifestNamesAndMessages) {
    const auto messages = [](const std::string& key) {
        return browsers::FindChromiumMessage(Fixture("browsers/messages.json"), key);
    };
    const auto localized = browsers::ParseChromiumManifest(Fixture("browsers/manifest.json"), messages);
    ASSERT_TRUE(localized.has_value());
    EXPECT_EQ(localized->name, "示例扩展");  // keys are compared without case
    EXPECT_EQ(localized->company, "Example Software Ltd.");
    const auto none = [](const std::string&) { return std::optional<std::string>(); };
    EXPECT_EQ(browsers::ParseChromiumManifest(Fixture("browsers/manifest.json"), none)->name, "__MSG_appName__");
    EXPECT_FALSE(browsers::ParseChromiumManifest(Fixture("browsers/theme-manifest.json"), none).has_value());
    EXPECT_EQ(browsers::ParseChromiumManifest(Fixture("browsers/plain-manifest.json"), none)->name, "Plain Extension");
    EXPECT_FALSE(browsers::ParseChromiumManifest("{\"name\": 5}", none).has_value());
    EXPECT_FALSE(browsers::ParseChromiumManifest("{\"name\": \"cut", none).has_value());
}

TEST(Chromium, VersionOrder) {
    EXPECT_TRUE(browsers::VersionLess("3.2.1_0", "3.10.0_0"));
    EXPECT_FALSE(browsers::VersionLess("3.10.0_0", "3.2.1_0"));
    EXPECT_TRUE(browsers::VersionLess("1.0", "1.0.1"));
    EXPECT_FALSE(browsers::VersionLess("1.0", "1.0"));
    EXPECT_TRUE(browsers::VersionLess("1.09", "1.10"));
}

TEST(BrowserPlugins, ExtensionsOfEveryUserAndBrowserOncePerBrowser) {
    ConfigTree tree;
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    const std::string chromium = "/home/alice/.config/chromium";
    tree.Write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n")
        .Mkdir("/root")
        .WriteFixture("/home/alice/.mozilla/firefox/abcd.default-release/extensions.json", "browsers/extensions.json")
        .Write("/home/alice/.mozilla/firefox/profiles.ini", "[Profile0]\nPath=abcd.default-release\n")
        .WriteFixture(chromium + "/Default/Extensions/" + id + "/3.10.0_0/manifest.json", "browsers/manifest.json")
        .WriteFixture(chromium + "/Default/Extensions/" + id + "/3.10.0_0/_locales/zh_CN/messages.json",
                      "browsers/messages.json")
        .Write(chromium + "/Default/Extensions/" + id + "/3.10.0_0/_metadata/verified_contents.json", "[]")
        .WriteFixture(chromium + "/Default/Extensions/" + id + "/3.2.1_0/manifest.json", "browsers/plain-manifest.json")
        .WriteFixture(chromium + "/Profile 1/Extensions/" + id + "/3.10.0_0/manifest.json", "browsers/manifest.json")
        .WriteFixture(chromium + "/Default/Extensions/themeidthemeidthemeidthemeidthem/1_0/manifest.json",
                      "browsers/theme-manifest.json")
        .Mkdir(chromium + "/Default/Extensions/Temp")
        .WriteFixture("/root/.config/google-chrome/Default/Extensions/" + id + "/1.0_0/manifest.json",
                      "browsers/plain-manifest.json");
    std::vector<_IEPluginInfo> list;
    ASSERT_TRUE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Sign)) +
                        " | " + std::string(hostres::FieldText(r.Path)) + " | " +
                        std::string(hostres::FieldText(r.Company)));
    }
    const std::string profile = "/home/alice/.mozilla/firefox/abcd.default-release";
    EXPECT_EQ(
        items,
        (std::vector<std::string>{
            "Local 测试 Tool 😀 (Firefox) |  | " + profile +
                "/extensions/unsigned@example.com.xpi | "
                "Example \"Quoted\" Co",
            "Plain Extension (Google Chrome) |  | /root/.config/google-chrome/Default/Extensions/" + id + "/1.0_0 | ",
            "noname@example.com (Firefox) |  | " + profile + "/extensions/noname@example.com.xpi | ",
            "uBlock Origin (Firefox) | Mozilla | " + profile + "/extensions/uBlock0@raymondhill.net.xpi | Raymond Hill",
            "示例扩展 (Chromium) | Chrome Web Store | " + chromium + "/Default/Extensions/" + id +
                "/3.10.0_0 | Example Software Ltd.",
        }));
}

TEST(BrowserPlugins, NoUsersFileFailsAndNoBrowsersGiveAnEmptyList) {
    ConfigTree tree;
    std::vector<_IEPluginInfo> list;
    EXPECT_FALSE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    tree.Write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n").Mkdir("/root");
    EXPECT_TRUE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
