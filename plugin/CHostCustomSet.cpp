#include "plugin/CHostCustomSet.h"

#include "platform/abi.h"

namespace {

template <class Fn>
Fn XmlEntry(void* const* api, int index) {
    return api ? reinterpret_cast<Fn>(api[index]) : nullptr;
}

}  // namespace

void CHostCustomSet::UpdatePolicy(const char16_t* document) {
    items_.clear();
    void* const* api = CvnGetXmlApi();
    auto load = XmlEntry<XmlLoadFn>(api, kXmlLoad);
    auto release = XmlEntry<XmlReleaseFn>(api, kXmlRelease);
    if (load == nullptr) return;
    void* doc = load(document, 0, 0);
    if (doc == nullptr) return;
    ReadItems(doc, u"HostResource/StartupTime", kStartWindow);
    ReadItems(doc, u"HostResource/ShutdownTime", kShutdownWindow);
    if (release) release(doc);
}

void CHostCustomSet::ReadItems(void* document, const char16_t* path, int32_t kind) {
    void* const* api = CvnGetXmlApi();
    auto byPath = XmlEntry<XmlNodeByPathFn>(api, kXmlNodeByPath);
    auto childCount = XmlEntry<XmlChildCountFn>(api, kXmlChildCount);
    auto childByName = XmlEntry<XmlChildByNameFn>(api, kXmlChildByName);
    auto nodeText = XmlEntry<XmlNodeTextFn>(api, kXmlNodeText);
    if (!byPath || !childCount || !childByName || !nodeText) return;
    void* node = byPath(document, path, 0);
    if (node == nullptr) return;
    const int32_t count = childCount(node);
    for (int32_t i = 0; i < count; ++i) {
        void* item = childByName(node, u"Item", i);
        if (item == nullptr) continue;
        const char16_t* text = nodeText(item);
        std::string window = env_.codePage.WideToAnsi(text ? text : u"");
        if (window.size() > kMaxWindowText) window.resize(kMaxWindowText);
        items_.push_back({kind, std::move(window)});
    }
}
