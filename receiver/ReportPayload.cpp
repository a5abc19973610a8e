#include "receiver/ReportPayload.h"

#include <pugixml.hpp>

#include <cstdint>

#include "common/Text.h"
#include "common/XmlTable.h"

namespace cvnreceive {

namespace {

// The first unpaired surrogate's index, or npos.
size_t UnpairedSurrogate(std::u16string_view units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return i;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return i;
    }
    return std::u16string_view::npos;
}

}  // namespace

DecodedPayload DecodePayload(std::string_view payload) {
    DecodedPayload out;
    std::u16string units(payload.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(payload[2 * i]) |
                                         (static_cast<uint8_t>(payload[2 * i + 1]) << 8));
    }
    std::u16string_view view(units);
    while (!view.empty() && view.back() == u'\0') view.remove_suffix(1);
    if (!view.empty() && view.front() == u'\uFEFF') view.remove_prefix(1);
    out.text = cvnclient::Utf16ToUtf8(view);

    if (payload.empty()) {
        out.problem = "empty message";
        return out;
    }
    if (payload.size() % 2 != 0) {
        out.problem = "odd number of bytes (" + std::to_string(payload.size()) + "): not UTF-16";
        return out;
    }
    if (const size_t at = UnpairedSurrogate(view); at != std::u16string_view::npos) {
        out.problem = "unpaired surrogate at UTF-16 unit " + std::to_string(at);
        return out;
    }
    if (auto refusal = cvnclient::CheckXmlDocument(out.text)) {
        out.problem = "not well-formed XML: " + refusal->reason + " at byte " + std::to_string(refusal->offset);
        return out;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(out.text.data(), out.text.size(), pugi::parse_default, pugi::encoding_utf8)) {
        out.problem = "not well-formed XML";
        return out;
    }
    // <CorvaneTelkin><AssetsReport><SomeType action="...">...
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node report = root.child("AssetsReport");
    const pugi::xml_node type = report.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (std::string_view(root.name()) != "CorvaneTelkin" || !report || !type) {
        out.problem = std::string("not an asset report: root element <") + root.name() + ">";
        return out;
    }
    out.action = type.attribute("action").value();
    return out;
}

}  // namespace cvnreceive
