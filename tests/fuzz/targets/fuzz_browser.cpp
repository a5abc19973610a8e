// The browsers' extension lists through the collector's public parsing entry:
// a Firefox extensions.json, a Chromium manifest.json whose "__MSG_x__" names
// are looked up in a messages.json, and the order of extension versions.
// Input: document NUL messages.json NUL version lines.
#include "collector/files/ConfigFileIo.h"
#include "collector/machine/BrowserExtensions.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;
using namespace cvncollector::browsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto part = fuzz::Parts(fuzz::Text(data, size), 3);
    const std::string_view document = part[0], messages = part[1];

    // Texts of the reader are UTF-8 whatever the file holds: they go into records as they are.
    const auto requireTexts = [](const Extension& e) {
        for (const std::string* text : {&e.id, &e.name, &e.company, &e.path, &e.sign})
            fuzz::Require(fuzz::IsUtf8(*text), "an extension text that is not UTF-8", *text);
    };
    for (const Extension& e : ParseFirefoxExtensions(document)) {
        fuzz::Require(!e.id.empty() && !e.name.empty(), "a Firefox extension without id or name");
        requireTexts(e);
    }
    const auto manifest =
        ParseChromiumManifest(document, [&](const std::string& key) { return FindChromiumMessage(messages, key); });
    if (manifest) requireTexts(*manifest);
    if (const auto message = FindChromiumMessage(messages, "extName"))
        fuzz::Require(fuzz::IsUtf8(*message), "a message that is not UTF-8", *message);

    // Versions pick the newest directory of an extension: a strict order.
    const std::vector<std::string_view> versions = cfgio::Lines(part[2]);
    for (size_t i = 0; i < versions.size(); ++i) {
        const std::string_view a = versions[i];
        fuzz::Require(!VersionLess(a, a), "a version is older than itself", a);
        if (i + 1 >= versions.size()) continue;
        const std::string_view b = versions[i + 1];
        fuzz::Require(!(VersionLess(a, b) && VersionLess(b, a)), "two versions are each older than the other", a);
        if (i + 2 >= versions.size()) continue;
        const std::string_view c = versions[i + 2];
        if (VersionLess(a, b) && VersionLess(b, c))
            fuzz::Require(VersionLess(a, c), "the version order is not transitive", a);
    }
    return 0;
}
