#include "plugin/CHostCustomSet.h"

#include <algorithm>

#include "contract/abi.h"

namespace {

template <class Fn>
Fn XmlEntry(void* const* api, int index) {
    return api ? reinterpret_cast<Fn>(api[index]) : nullptr;
}

bool Raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

}  // namespace

bool CHostCustomSet::UpdatePolicy(const char16_t* document, const std::atomic<bool>* stop) {
    items_.clear();
    if (Raised(stop)) return false;
    void* const* api = CvnGetXmlApi();
    auto load = XmlEntry<XmlLoadFn>(api, kXmlLoad);
    auto release = XmlEntry<XmlReleaseFn>(api, kXmlRelease);
    if (load == nullptr) return true;
    void* doc = load(document, 0, 0);
    if (doc == nullptr) return true;
    const Section sections[] = {FindSection(doc, u"HostResource/StartupTime", kStartWindow),
                                FindSection(doc, u"HostResource/ShutdownTime", kShutdownWindow)};
    // At most one item per child element: the list grows once, not by doubling.
    items_.reserve(static_cast<size_t>(sections[0].children) + static_cast<size_t>(sections[1].children));
    bool whole = true;
    for (const Section& section : sections) {
        if (whole) whole = ReadItems(section, stop);
    }
    if (release) release(doc);
    if (!whole) {
        std::vector<PolicyItem>().swap(items_);
    } else if (items_.capacity() / 2 > items_.size()) {
        items_.shrink_to_fit();  // most children were not items
    }
    return whole;
}

CHostCustomSet::Section CHostCustomSet::FindSection(void* document, const char16_t* path, int32_t kind) {
    void* const* api = CvnGetXmlApi();
    auto byPath = XmlEntry<XmlNodeByPathFn>(api, kXmlNodeByPath);
    auto childCount = XmlEntry<XmlChildCountFn>(api, kXmlChildCount);
    Section section{kind, nullptr, 0};
    if (!byPath || !childCount) return section;
    section.node = byPath(document, path, 0);
    if (section.node != nullptr) section.children = std::max(childCount(section.node), 0);
    return section;
}

bool CHostCustomSet::ReadItems(const Section& section, const std::atomic<bool>* stop) {
    void* const* api = CvnGetXmlApi();
    auto childByName = XmlEntry<XmlChildByNameFn>(api, kXmlChildByName);
    auto nodeText = XmlEntry<XmlNodeTextFn>(api, kXmlNodeText);
    if (section.node == nullptr || !childByName || !nodeText) return true;
    // The table answers the next index of a name from where the last lookup
    // ended, so the walk is linear in the children.
    for (int32_t i = 0; i < section.children; ++i) {
        if (Raised(stop)) return false;
        void* item = childByName(section.node, u"Item", i);
        if (item == nullptr) break;  // fewer "Item" children than children: none after this one
        const char16_t* text = nodeText(item);
        std::string window = env_.codePage.WideToAnsi(text ? text : u"");
        if (window.size() > kMaxWindowText) window.resize(kMaxWindowText);
        window.shrink_to_fit();  // the conversion leaves room for twice the text; a short one fits in place
        items_.push_back({section.kind, std::move(window)});
    }
    return true;
}
