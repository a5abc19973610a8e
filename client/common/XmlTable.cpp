#include "client/common/XmlTable.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/common/Text.h"
#include "platform/abi.h"

namespace cvnclient {

namespace {

constexpr uint32_t kHandleMagic = 0x4C4D5843;  // "CXML"

struct XmlDocument;

struct XmlHandle {
    uint32_t magic = kHandleMagic;
    XmlDocument* owner = nullptr;
    pugi::xml_node node;
    std::optional<std::u16string> text;  // filled by entry 18, kept for the document's life
};

struct XmlDocument {
    XmlHandle self;  // the document handle
    pugi::xml_document doc;
    std::mutex mutex;
    std::unordered_map<pugi::xml_node_struct*, std::unique_ptr<XmlHandle>> nodes;

    XmlHandle* HandleFor(pugi::xml_node node) {
        if (!node) return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = nodes[node.internal_object()];
        if (!slot) {
            slot = std::make_unique<XmlHandle>();
            slot->owner = this;
            slot->node = node;
        }
        return slot.get();
    }
};

XmlHandle* AsHandle(void* p) {
    auto* h = static_cast<XmlHandle*>(p);
    if (h == nullptr || h->magic != kHandleMagic || h->owner == nullptr) return nullptr;
    return h;
}

bool IsDocument(const XmlHandle* h) { return h == &h->owner->self; }

void Release(void* document) {
    XmlHandle* h = AsHandle(document);
    if (h == nullptr || !IsDocument(h)) return;  // a node handle is not released on its own
    XmlDocument* doc = h->owner;
    doc->self.magic = 0;
    for (auto& entry : doc->nodes) entry.second->magic = 0;
    delete doc;
}

void* Load(const char16_t* text, intptr_t, intptr_t) {
    if (text == nullptr) return nullptr;
    auto doc = std::make_unique<XmlDocument>();
    const pugi::xml_parse_result result =
        doc->doc.load_buffer(text, U16Length(text) * sizeof(char16_t), pugi::parse_default, pugi::encoding_utf16_le);
    if (!result) return nullptr;
    // pugixml accepts several top-level elements; a document has exactly one.
    int roots = 0;
    for (pugi::xml_node n = doc->doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) ++roots;
    }
    if (roots != 1) return nullptr;
    doc->self.owner = doc.get();
    doc->self.node = doc->doc;
    return &doc.release()->self;
}

int32_t ChildCount(void* node) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr) return 0;
    int32_t count = 0;
    for (pugi::xml_node child = h->node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) ++count;
    }
    return count;
}

void* ChildByName(void* node, const char16_t* name, int32_t index) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr || name == nullptr || index < 0) return nullptr;
    const std::string wanted = Utf16ToUtf8(U16View(name));
    int32_t seen = 0;
    for (pugi::xml_node child = h->node.child(wanted.c_str()); child; child = child.next_sibling(wanted.c_str())) {
        if (seen++ == index) return h->owner->HandleFor(child);
    }
    return nullptr;
}

void* NodeByPath(void* document, const char16_t* path, intptr_t) {
    XmlHandle* h = AsHandle(document);
    if (h == nullptr || path == nullptr) return nullptr;
    // The path starts below the root element; from a node handle, below that node.
    pugi::xml_node node = IsDocument(h) ? h->owner->doc.document_element() : h->node;
    const std::string text = Utf16ToUtf8(U16View(path));
    size_t pos = 0;
    while (node && pos <= text.size()) {
        const size_t slash = text.find('/', pos);
        const std::string part = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty()) node = node.child(part.c_str());
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return h->owner->HandleFor(node);
}

const char16_t* NodeText(void* node) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(h->owner->mutex);
    if (!h->text) h->text = Utf8ToUtf16(h->node.text().get());
    return h->text->c_str();
}

void* const* BuildTable() {
    static void* table[kXmlApiEntries] = {};
    table[kXmlRelease] = reinterpret_cast<void*>(static_cast<XmlReleaseFn>(&Release));
    table[kXmlLoad] = reinterpret_cast<void*>(static_cast<XmlLoadFn>(&Load));
    table[kXmlChildCount] = reinterpret_cast<void*>(static_cast<XmlChildCountFn>(&ChildCount));
    table[kXmlChildByName] = reinterpret_cast<void*>(static_cast<XmlChildByNameFn>(&ChildByName));
    table[kXmlNodeByPath] = reinterpret_cast<void*>(static_cast<XmlNodeByPathFn>(&NodeByPath));
    table[kXmlNodeText] = reinterpret_cast<void*>(static_cast<XmlNodeTextFn>(&NodeText));
    return table;
}

}  // namespace

void* const* XmlApiTable() {
    static void* const* table = BuildTable();
    return table;
}

}  // namespace cvnclient
