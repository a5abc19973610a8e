// The policy path: a pushed UTF-16 document loaded through the XML library's
// function table, its start and shutdown windows read by CHostCustomSet and
// split, and the table's node lookups asked in and out of order.
// Input: one byte (even: the document follows as UTF-8 and is converted;
// odd: as UTF-16LE units, lone surrogates and all), then the document.
#include "common/XmlTable.h"
#include "contract/abi.h"
#include "platform/CodePage.h"
#include "plugin/CHostCustomSet.h"
#include "tests/fuzz/targets/FuzzEnv.h"
#include "tests/fuzz/targets/FuzzSupport.h"

extern "C" CVN_EXPORT void* const* CvnGetXmlApi(void) { return cvnclient::XmlApiTable(); }

namespace {

template <class Fn>
Fn Entry(int index) {
    return reinterpret_cast<Fn>(CvnGetXmlApi()[index]);
}

// Entry 12 answers index i+1 from where index i ended: the handles must be
// those of a lookup from the first child, whatever order the indexes come in.
void WalkChildren(void* node, int depth) {
    static const auto childCount = Entry<XmlChildCountFn>(kXmlChildCount);
    static const auto childByName = Entry<XmlChildByNameFn>(kXmlChildByName);
    static const auto nodeText = Entry<XmlNodeTextFn>(kXmlNodeText);
    if (node == nullptr || depth > 4) return;
    nodeText(node);
    const int32_t count = childCount(node);
    for (const char16_t* name : {u"Item", u"HostResource", u"StartupTime", u"ShutdownTime", u"a"}) {
        std::vector<void*> forward;
        for (int32_t i = 0; i <= count; ++i) forward.push_back(childByName(node, name, i));
        fuzz::Require(forward.back() == nullptr, "a child past the count of children");
        for (int32_t i = count; i-- > 0;)
            fuzz::Require(childByName(node, name, i) == forward[i], "a child lookup depends on the order asked");
        for (int32_t i = 0; i < count; i += 2)
            fuzz::Require(childByName(node, name, i) == forward[i], "a child lookup depends on the order asked");
        for (void* child : forward) WalkChildren(child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Environment utf8("UTF-8"), gbk("GBK");
    std::string_view input = fuzz::Text(data, size);
    std::u16string document;
    if (fuzz::Choice(input, 2) == 0) {
        document = hostres::Utf8ToUtf16(input);
        document.resize(std::u16string_view(document.c_str()).size());  // the document ends at its first NUL
    } else {
        document = fuzz::Utf16Units(input);
    }

    for (fuzz::Environment* e : {&utf8, &gbk}) {
        CHostCustomSet custom(e->env);
        custom.UpdatePolicy(document.c_str());
        for (const CHostCustomSet::PolicyItem& item : custom.Items()) {
            fuzz::Require(item.kind == CHostCustomSet::kStartWindow || item.kind == CHostCustomSet::kShutdownWindow,
                          "a policy item of another kind");
            fuzz::Require(item.window.size() <= CHostCustomSet::kMaxWindowText, "a window text past its bound",
                          item.window);
            const std::u16string wide = e->codePage->AnsiToWide(item.window);
            char16_t begin[CHostCustomSet::kBeginUnits], end[CHostCustomSet::kEndUnits];
            if (CHostCustomSet::ParseTimeRange(wide.c_str(), begin, end) == 1) {
                fuzz::Require(std::u16string_view(begin).size() < CHostCustomSet::kBeginUnits &&
                                  std::u16string_view(end).size() < CHostCustomSet::kEndUnits,
                              "a window part past its buffer");
            }
        }
    }

    void* doc = Entry<XmlLoadFn>(kXmlLoad)(document.c_str(), 0, 0);
    if (doc == nullptr) return 0;
    const auto byPath = Entry<XmlNodeByPathFn>(kXmlNodeByPath);
    WalkChildren(doc, 0);
    for (const char16_t* path : {u"HostResource/StartupTime", u"HostResource//ShutdownTime/", u"/", u""})
        WalkChildren(byPath(doc, path, 0), 1);
    Entry<XmlReleaseFn>(kXmlRelease)(doc);
    return 0;
}
