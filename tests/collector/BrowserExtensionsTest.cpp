// Browser plug-ins: Firefox and Chromium-family extensions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "collector/machine/BrowserExtensions.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Covers the fields taken from extensions.json: the sign is "Mozilla" for a signed add-on and
// empty for an unsigned one.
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
    // Broken JSON, or an "addons" value that is not a list, gives no extensions at all rather than
    // a partial list or an exception.
    EXPECT_TRUE(browsers::ParseFirefoxExtensions(Fixture("browsers/truncated-extensions.json")).empty());
    EXPECT_TRUE(browsers::ParseFirefoxExtensions("{\"addons\": 5}").empty());
}

TEST(Chromium, ManifestNamesAndMessages) {
    // The parser gets its translations through a callback, so it needs no file access and the test
    // can supply a source that finds nothing.
    const auto messages = [](const std::string& key) {
        return browsers::FindChromiumMessage(Fixture("browsers/messages.json"), key);
    };
    const auto localized = browsers::ParseChromiumManifest(Fixture("browsers/manifest.json"), messages);
    ASSERT_TRUE(localized.has_value());
    EXPECT_EQ(localized->name, "示例扩展");  // keys are compared without case
    EXPECT_EQ(localized->company, "Example Software Ltd.");
    const auto none = [](const std::string&) { return std::optional<std::string>(); };
    // When no translation is found the placeholder itself is kept as the name, so the extension is
    // still listed.
    EXPECT_EQ(browsers::ParseChromiumManifest(Fixture("browsers/manifest.json"), none)->name, "__MSG_appName__");
    // Themes use the same manifest format but are not extensions, so they yield no value, like a
    // name of the wrong type or cut JSON below.
    EXPECT_FALSE(browsers::ParseChromiumManifest(Fixture("browsers/theme-manifest.json"), none).has_value());
    EXPECT_EQ(browsers::ParseChromiumManifest(Fixture("browsers/plain-manifest.json"), none)->name, "Plain Extension");
    EXPECT_FALSE(browsers::ParseChromiumManifest("{\"name\": 5}", none).has_value());
    EXPECT_FALSE(browsers::ParseChromiumManifest("{\"name\": \"cut", none).has_value());
}

TEST(Chromium, VersionOrder) {
    // Parts are compared as numbers: 2 is less than 10 here, while as text "10" would sort before
    // "2". When one version is a prefix of the other, the shorter is the lesser, and equal
    // versions are not less in either direction.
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
    // Under Chromium the same id appears in two versions in Default and once more in Profile 1,
    // and must end up as one item with the newest version. The copy under Google Chrome is a
    // second item because it belongs to another browser. The theme and the empty Temp directory
    // must add nothing.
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
    // The .xpi files are never created in this tree, so the Firefox paths can only come from
    // extensions.json.
    const std::string profile = "/home/alice/.mozilla/firefox/abcd.default-release";
    // Sorted by the bytes of the name: capitals first, then small letters, then the Chinese name.
    // "Chrome Web Store" appears only for the version that has a _metadata/verified_contents.json,
    // and the copy in /root without one has an empty sign.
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

// Changes the first occurrence in a copy of the text. It throws when there is none, since a
// changed fixture would otherwise leave the input undamaged and let the test pass without testing
// anything.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
}

// A byte that is not UTF-8 (a Latin-1 author), or half an emoji as
// JSON.stringify writes it, costs its own character, not the browser's list.
// A file over its bound is refused whole, not cut and read.
TEST(BrowserPlugins, OneBadCharacterCostsOnlyItself) {
    ConfigTree tree;
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    const std::string chromium = "/home/alice/.config/chromium/Default/Extensions/";
    // The byte E9 is a letter in Latin-1, but in UTF-8 it would have to be followed by
    // continuation bytes, and "l" is not one.
    std::string firefox = Replaced(Fixture("browsers/extensions.json"), "Raymond Hill", "Raymond H\xE9ll");
    // The backslashes are doubled because the fixture holds the escape as text. Dropping the
    // second half leaves a lone high surrogate.
    firefox = Replaced(firefox, "Tool \\ud83d\\ude00", "Tool \\ud83d");
    // The literal is split because the "a" of "ample" is a hex digit and would be read as part of
    // the escape. C3 opens a two-byte sequence that "a" does not continue, so only C3 may be
    // replaced and the "a" must survive. FF is not valid anywhere in UTF-8.
    const std::string manifest = Replaced(Fixture("browsers/manifest.json"), "Example Software",
                                          "Ex\xC3"
                                          "ample\xFF");
    // A valid manifest followed by 1048576 newlines, which JSON ignores. Cut or read in full it
    // would still parse, so only the size bound can keep "Plain Extension" out of the result.
    const std::string oversize = Fixture("browsers/plain-manifest.json") + std::string(1u << 20, '\n');
    // The bad byte in messages.json sits in a different message from the extension's name, and the
    // name must still be translated.
    tree.Write("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/bash\n")
        .Write("/home/alice/.mozilla/firefox/abcd.default-release/extensions.json", firefox)
        .Write(chromium + id + "/3.10.0_0/manifest.json", manifest)
        .Write(chromium + id + "/3.10.0_0/_locales/zh_CN/messages.json",
               Replaced(Fixture("browsers/messages.json"), "Does things", "Does \x80things"))
        .Write(chromium + "oversizeoversizeoversizeoversize/1_0/manifest.json", oversize);
    std::vector<_IEPluginInfo> list;
    ASSERT_TRUE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Company)));
    }
    // U+FFFD, the replacement character, in UTF-8. One of them stands for each damaged character,
    // and the text around it is unchanged.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(items, (std::vector<std::string>{"Local 测试 Tool " + r + " (Firefox) | Example \"Quoted\" Co",
                                               "noname@example.com (Firefox) | ",
                                               "uBlock Origin (Firefox) | Raymond H" + r + "ll",
                                               "示例扩展 (Chromium) | Ex" + r + "ample" + r + " Ltd."}));
}

TEST(BrowserPlugins, NoUsersFileFailsAndNoBrowsersGiveAnEmptyList) {
    ConfigTree tree;
    std::vector<_IEPluginInfo> list;
    // The homes to search come from /etc/passwd, so without it the collector cannot know what it
    // missed and reports failure. With the file present, finding no browser is an ordinary empty
    // result.
    EXPECT_FALSE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    tree.Write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n").Mkdir("/root");
    EXPECT_TRUE(browsers::CollectBrowserPluginsFrom(tree.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
