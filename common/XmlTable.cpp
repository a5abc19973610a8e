#include "common/XmlTable.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Text.h"
#include "contract/abi.h"

namespace cvnclient {

namespace {

constexpr uint32_t kHandleMagic = 0x4C4D5843;  // "CXML"

// Embedded text: an <Item>text</Item> is one node, not two. Fragment: text
// beside the root element is kept, so that it can be refused.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_fragment;

// Where the last lookup of entry 12 on a node ended.
struct ChildCursor {
    std::u16string name;
    std::string utf8Name;  // what pugixml compares with
    int32_t index = -1;    // of `node` among the children called `name`
    pugi::xml_node node;
    int32_t count = -1;  // how many children have that name, once a walk passed the last
};

struct XmlDocument;

struct XmlHandle {
    uint32_t magic = kHandleMagic;
    int32_t elementCount = -1;  // entry 9, counted once: a document never changes
    XmlDocument* owner = nullptr;
    pugi::xml_node node;
    const char16_t* text = nullptr;  // entry 18, in the document's text store
    std::unique_ptr<ChildCursor> cursor;
};

// The texts of entry 18, packed into blocks that never move.
class TextStore {
public:
    const char16_t* Add(std::u16string_view text) {
        if (text.empty()) return u"";
        const size_t units = text.size() + 1;
        char16_t* out = nullptr;
        if (units > kBlockUnits / 4) {  // a large text gets a block of its own
            blocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(units));
            out = blocks_.back().get();
        } else {
            if (left_ < units) {
                blocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(kBlockUnits));
                next_ = blocks_.back().get();
                left_ = kBlockUnits;
            }
            out = next_;
            next_ += units;
            left_ -= units;
        }
        std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
        out[text.size()] = u'\0';
        return out;
    }

private:
    static constexpr size_t kBlockUnits = 32768;
    std::vector<std::unique_ptr<char16_t[]>> blocks_;
    char16_t* next_ = nullptr;
    size_t left_ = 0;
};

// The handle of each node that has one: open addressing over the node's
// address, one pointer a slot, at most half the slots used. A list of a
// million items costs 16 MB here, not a node allocation per item.
class HandleIndex {
public:
    XmlHandle* Find(pugi::xml_node_struct* node) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = Hash(node) & Mask();; i = (i + 1) & Mask()) {
            XmlHandle* h = slots_[i];
            if (h == nullptr) return nullptr;
            if (h->node.internal_object() == node) return h;
        }
    }

    void Add(XmlHandle* handle) {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        Place(slots_, handle);
        ++used_;
    }

private:
    size_t Mask() const { return slots_.size() - 1; }

    static size_t Hash(const pugi::xml_node_struct* node) {
        uint64_t x = reinterpret_cast<uintptr_t>(node);  // nodes are 8-byte aligned and close together: mix
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }

    static void Place(std::vector<XmlHandle*>& slots, XmlHandle* handle) {
        const size_t mask = slots.size() - 1;
        size_t i = Hash(handle->node.internal_object()) & mask;
        while (slots[i] != nullptr) i = (i + 1) & mask;
        slots[i] = handle;
    }

    void Grow() {
        std::vector<XmlHandle*> bigger(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
        for (XmlHandle* h : slots_) {
            if (h != nullptr) Place(bigger, h);
        }
        slots_.swap(bigger);
    }

    std::vector<XmlHandle*> slots_;  // a power of two in size
    size_t used_ = 0;
};

struct XmlDocument {
    XmlHandle self;  // the document handle
    pugi::xml_document doc;
    // Guards everything below and the cursors, counts and texts of every handle.
    std::mutex mutex;
    std::deque<XmlHandle> handles;  // a deque: adding one moves none
    HandleIndex byNode;
    TextStore texts;

    XmlHandle* HandleForLocked(pugi::xml_node node) {
        if (!node) return nullptr;
        if (XmlHandle* known = byNode.Find(node.internal_object())) return known;
        XmlHandle& handle = handles.emplace_back();
        handle.owner = this;
        handle.node = node;
        byNode.Add(&handle);
        return &handle;
    }
};

XmlHandle* AsHandle(void* p) {
    auto* h = static_cast<XmlHandle*>(p);
    if (h == nullptr || h->magic != kHandleMagic || h->owner == nullptr) return nullptr;
    return h;
}

bool IsDocument(const XmlHandle* h) { return h == &h->owner->self; }

size_t NodeOffset(pugi::xml_node node) {
    const ptrdiff_t offset = node.offset_debug();
    return offset < 0 ? 0 : static_cast<size_t>(offset);
}

std::optional<XmlRefusal> Parse(pugi::xml_document& doc, const void* data, size_t bytes, pugi::xml_encoding encoding) {
    const pugi::xml_parse_result result = doc.load_buffer(data, bytes, kParseOptions, encoding);
    if (!result) return XmlRefusal{result.description(), static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0))};
    // pugixml takes several top-level elements and text beside them; a document
    // has one element and nothing else but markup.
    pugi::xml_node root;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            if (root) return XmlRefusal{"More than one document element", NodeOffset(n)};
            root = n;
        } else if (n.type() == pugi::node_pcdata) {
            // Where the text itself begins: the white space before it is allowed.
            const size_t blanks = std::strspn(n.value(), " \t\r\n");
            return XmlRefusal{"Text outside the document element", NodeOffset(n) + blanks};
        } else if (n.type() == pugi::node_cdata) {
            return XmlRefusal{"Text outside the document element", NodeOffset(n)};
        }
    }
    if (!root) return XmlRefusal{"No document element found", bytes};
    return std::nullopt;
}

void Release(void* document) {
    XmlHandle* h = AsHandle(document);
    if (h == nullptr || !IsDocument(h)) return;  // a node handle is not released on its own
    XmlDocument* doc = h->owner;
    doc->self.magic = 0;
    for (XmlHandle& handle : doc->handles) handle.magic = 0;
    delete doc;
}

void* Load(const char16_t* text, intptr_t, intptr_t) {
    if (text == nullptr) return nullptr;
    auto doc = std::make_unique<XmlDocument>();
    if (Parse(doc->doc, text, U16Length(text) * sizeof(char16_t), pugi::encoding_utf16_le)) return nullptr;
    doc->self.owner = doc.get();
    doc->self.node = doc->doc;
    return &doc.release()->self;
}

int32_t ChildCount(void* node) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr) return 0;
    std::lock_guard<std::mutex> lock(h->owner->mutex);
    if (h->elementCount < 0) {
        int64_t count = 0;
        for (pugi::xml_node child = h->node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element) ++count;
        }
        h->elementCount = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    }
    return h->elementCount;
}

void* ChildByName(void* node, const char16_t* name, int32_t index) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr || name == nullptr || index < 0) return nullptr;
    XmlDocument& doc = *h->owner;
    std::lock_guard<std::mutex> lock(doc.mutex);
    if (!h->cursor) h->cursor = std::make_unique<ChildCursor>();
    ChildCursor& cursor = *h->cursor;
    const std::u16string_view wanted = U16View(name);
    if (cursor.name != wanted) {
        cursor.name.assign(wanted);
        cursor.utf8Name = Utf16ToUtf8(wanted);
        cursor.index = -1;
        cursor.node = pugi::xml_node();
        cursor.count = -1;
    }
    if (cursor.count >= 0 && index >= cursor.count) return nullptr;
    const char* utf8 = cursor.utf8Name.c_str();
    pugi::xml_node child;
    int32_t at = 0;
    if (cursor.node && index >= cursor.index) {
        child = cursor.node;
        at = cursor.index;
    } else {
        child = h->node.child(utf8);
    }
    while (child && at < index) {
        child = child.next_sibling(utf8);
        ++at;
    }
    if (!child) {
        cursor.count = at;  // `at` children of that name were passed
        return nullptr;
    }
    cursor.node = child;
    cursor.index = index;
    return doc.HandleForLocked(child);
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
    std::lock_guard<std::mutex> lock(h->owner->mutex);
    return h->owner->HandleForLocked(node);
}

const char16_t* NodeText(void* node) {
    XmlHandle* h = AsHandle(node);
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(h->owner->mutex);
    if (h->text == nullptr) h->text = h->owner->texts.Add(Utf8ToUtf16(h->node.text().get()));
    return h->text;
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

std::optional<XmlRefusal> CheckXmlDocument(std::string_view text) {
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return XmlRefusal{"NUL character", nul};
    pugi::xml_document doc;
    return Parse(doc, text.data(), text.size(), pugi::encoding_utf8);
}

}  // namespace cvnclient
