#include "collector/machine/BrowserExtensions.h"

#include <cctype>
#include <cstring>
#include <map>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/files/JsonText.h"

namespace cvncollector::browsers {

namespace {

// The files lie in the users' homes: bounded well above what a browser writes.
constexpr size_t kListLimit = json::kMaxBytes;
constexpr size_t kManifestLimit = 1u << 20;

// A longer file is refused whole: its first `limit` bytes are not worth parsing.
std::optional<std::string> ReadDocument(const cfgio::Fs& fs, const std::string& path, size_t limit) {
    auto text = cfgio::ReadFile(fs, path, limit + 1);
    if (text && text->size() > limit) return std::nullopt;
    return text;
}

// Firefox's own add-ons: shipped with the browser, not installed by anyone.
bool IsBuiltinLocation(std::string_view location) {
    return location == "app-builtin" || location == "app-system-defaults" || location == "app-system-addons" ||
           location == "temporary";
}

}  // namespace

std::vector<Extension> ParseFirefoxExtensions(std::string_view text) {
    std::vector<Extension> out;
    const auto root = json::Parse(text);
    if (!root) return out;
    const json::Value* addons = root->Get("addons");
    if (addons == nullptr || addons->type != json::Value::Type::Array) return out;
    for (const auto& addon : addons->items) {
        const json::Value* id = addon.Get("id");
        if (id == nullptr || id->Text().empty()) continue;
        const json::Value* type = addon.Get("type");
        if (type == nullptr || type->Text() != "extension") continue;
        const json::Value* location = addon.Get("location");
        if (location != nullptr && IsBuiltinLocation(location->Text())) continue;
        const json::Value* visible = addon.Get("visible");
        if (visible != nullptr && visible->type == json::Value::Type::Bool && !visible->boolean) continue;
        Extension extension;
        extension.id = std::string(id->Text());
        if (const json::Value* locale = addon.Get("defaultLocale")) {
            if (const json::Value* name = locale->Get("name")) extension.name = std::string(name->Text());
            if (const json::Value* creator = locale->Get("creator")) extension.company = std::string(creator->Text());
        }
        if (extension.name.empty()) extension.name = extension.id;
        if (const json::Value* path = addon.Get("path")) extension.path = std::string(path->Text());
        const json::Value* signedState = addon.Get("signedState");
        if (signedState != nullptr && signedState->type == json::Value::Type::Number && signedState->number >= 2) {
            extension.sign = kMozillaSigned;
        }
        out.push_back(std::move(extension));
    }
    return out;
}

std::optional<std::string> FindChromiumMessage(std::string_view messagesJson, std::string_view key) {
    const auto root = json::Parse(messagesJson);
    if (!root || root->type != json::Value::Type::Object) return std::nullopt;
    const std::string wanted = cfgio::Lower(key);
    for (const auto& [name, value] : root->members) {
        if (cfgio::Lower(name) != wanted) continue;
        if (const json::Value* message = value.Get("message")) return std::string(message->Text());
    }
    return std::nullopt;
}

std::optional<Extension> ParseChromiumManifest(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& message) {
    const auto root = json::Parse(text);
    if (!root || root->type != json::Value::Type::Object || root->Get("theme") != nullptr) return std::nullopt;
    const json::Value* name = root->Get("name");
    if (name == nullptr || name->Text().empty()) return std::nullopt;
    Extension extension;
    extension.name = std::string(name->Text());
    const std::string_view n = extension.name;
    if (n.size() > 6 && n.substr(0, 6) == "__MSG_" && n.substr(n.size() - 2) == "__") {
        const auto localized = message(std::string(n.substr(6, n.size() - 8)));
        if (localized && !localized->empty()) extension.name = *localized;
    }
    if (const json::Value* author = root->Get("author")) {
        extension.company = std::string(author->Text());
    }
    return extension;
}

bool VersionLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] == '0') ++ei;
            while (ej < b.size() && b[ej] == '0') ++ej;
            size_t di = ei, dj = ej;
            while (di < a.size() && std::isdigit(static_cast<unsigned char>(a[di]))) ++di;
            while (dj < b.size() && std::isdigit(static_cast<unsigned char>(b[dj]))) ++dj;
            if (di - ei != dj - ej) return di - ei < dj - ej;
            const int c = a.substr(ei, di - ei).compare(b.substr(ej, dj - ej));
            if (c != 0) return c < 0;
            i = di;
            j = dj;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

namespace {

struct Found {
    std::string browser;
    Extension extension;
};

void FirefoxProfiles(const cfgio::Fs& fs, const std::string& root, std::vector<Found>& out) {
    for (const auto& profile : cfgio::ListDir(fs, root, 500)) {
        const std::string dir = root + "/" + profile.name;
        const auto text = ReadDocument(fs, dir + "/extensions.json", kListLimit);
        if (!text) continue;
        for (auto& extension : ParseFirefoxExtensions(*text)) {
            if (extension.path.empty()) extension.path = dir + "/extensions/" + extension.id + ".xpi";
            out.push_back(Found{"Firefox", std::move(extension)});
        }
    }
}

void ChromiumProfiles(const cfgio::Fs& fs, const std::string& root, const std::string& browser,
                      std::vector<Found>& out) {
    for (const auto& profile : cfgio::ListDir(fs, root, 500)) {
        const std::string extensions = root + "/" + profile.name + "/Extensions";
        for (const auto& id : cfgio::ListDir(fs, extensions, 5000)) {
            if (id.name == "Temp" || id.kind != cfgio::Kind::Directory) continue;
            const std::string idDir = extensions + "/" + id.name;
            std::string version;
            for (const auto& v : cfgio::ListDir(fs, idDir, 100)) {
                if (v.kind == cfgio::Kind::Directory && (version.empty() || VersionLess(version, v.name)))
                    version = v.name;
            }
            if (version.empty()) continue;
            const std::string dir = idDir + "/" + version;
            const auto manifest = ReadDocument(fs, dir + "/manifest.json", kManifestLimit);
            if (!manifest) continue;
            std::string locale = "en";
            if (const auto parsed = json::Parse(*manifest)) {
                if (const json::Value* l = parsed->Get("default_locale"); l != nullptr && !l->Text().empty()) {
                    locale = std::string(l->Text());
                }
            }
            const auto message = [&](const std::string& key) -> std::optional<std::string> {
                if (locale.find('/') != std::string::npos || locale.find("..") != std::string::npos)
                    return std::nullopt;
                const auto messages = ReadDocument(fs, dir + "/_locales/" + locale + "/messages.json", kManifestLimit);
                return messages ? FindChromiumMessage(*messages, key) : std::nullopt;
            };
            auto extension = ParseChromiumManifest(*manifest, message);
            if (!extension) continue;
            extension->id = id.name;
            extension->path = dir;
            if (cfgio::IsFile(fs, dir + "/_metadata/verified_contents.json")) extension->sign = kWebStoreSigned;
            out.push_back(Found{browser, std::move(*extension)});
        }
    }
}

bool ReadBrowserPlugins(const cfgio::Fs& fs, std::vector<_IEPluginInfo>& out) {
    const auto homes = cfgio::UserHomes(fs);
    if (!homes) return false;
    std::vector<Found> found;
    for (const auto& user : *homes) {
        for (const char* root : {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox",
                                 "/.var/app/org.mozilla.firefox/.mozilla/firefox"}) {
            FirefoxProfiles(fs, user.home + root, found);
        }
        static const std::pair<const char*, const char*> kChromium[] = {
            {"/.config/chromium", "Chromium"},
            {"/snap/chromium/common/chromium", "Chromium"},
            {"/.config/google-chrome", "Google Chrome"},
            {"/.config/microsoft-edge", "Microsoft Edge"},
            {"/.config/BraveSoftware/Brave-Browser", "Brave"}};
        for (const auto& [root, browser] : kChromium) ChromiumProfiles(fs, user.home + root, browser, found);
    }
    // One item per browser and extension: the first profile in the order walked.
    std::map<std::string, bool> seen;
    for (const auto& item : found) {
        if (!seen.emplace(item.browser + "\n" + item.extension.id, true).second) continue;
        _IEPluginInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, item.extension.name + " (" + item.browser + ")");
        SetText(record.Company, item.extension.company);
        SetText(record.Path, item.extension.path);
        SetText(record.Sign, item.extension.sign);
        out.push_back(record);
    }
    SortUniqueByName(out);
    return true;
}

}  // namespace

bool CollectBrowserPluginsFrom(const cfgio::Fs& fs, std::vector<_IEPluginInfo>& out) {
    static const cache::CachedSource<_IEPluginInfo> browserPlugins;
    return browserPlugins.List(fs, out,
                               [&](std::vector<_IEPluginInfo>& records) { return ReadBrowserPlugins(fs, records); });
}

}  // namespace cvncollector::browsers
