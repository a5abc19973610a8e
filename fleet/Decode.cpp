/*
 * Parses a report's XML and turns the elements below its type element into records of key and
 * fields, as the kind table directs. DecodeReport finds the type element and the first kind that
 * fits it, and Record builds each record, with ElementText flattening nested groups. A failure is
 * told in `problem`; typeElement stays empty only when the text is no report at all, which
 * FleetStore relies on.
 */
#include "fleet/Decode.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace cvnfleet {

namespace {

// An element's text; a group of items (the hardware summary's <CPU><Item>...) as its items joined.
std::string ElementText(const pugi::xml_node& node) {
    std::string joined;
    bool hasElements = false;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (hasElements) joined += "; ";
        hasElements = true;
        joined += ElementText(child);
    }
    // Once a node has a child element, text placed directly in it is dropped. Two items "a" and
    // "b" give "a; b".
    return hasElements ? joined : std::string(node.text().get());
}

DecodedRecord Record(const pugi::xml_node& node, const KindDescription& kind) {
    DecodedRecord record;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element) record.fields.emplace_back(child.name(), ElementText(child));
    }
    // A missing key element adds an empty part but keeps its separator, so parts hold their
    // places. A kind without keys gets the key "".
    for (size_t i = 0; i < kind.keys.size(); ++i) {
        if (i > 0) record.key += kKeySeparator;
        record.key += node.child(kind.keys[i]).text().get();
    }
    return record;
}

}  // namespace

std::string DecodedRecord::FieldsJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // An element name that comes twice keeps its first place and takes the last value.
    for (const auto& [name, value] : fields) object[name] = value;
    // Invalid UTF-8 is replaced here, where the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DisplayKey(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == kKeySeparator) out += " / ";
        else out += c;
    }
    return out;
}

DecodedReport DecodeReport(std::string_view xml) {
    DecodedReport out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
        out.problem = "not well-formed XML";
        return out;
    }
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node type =
        root.child("AssetsReport").find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (std::string_view(root.name()) != "CorvaneTelkin" || !type) {
        out.problem = std::string("not an asset report: root element <") + root.name() + ">";
        return out;
    }
    out.typeElement = type.name();
    out.action = type.attribute("action").value();
    out.reporter = type.child("Reporter").text().get();
    for (const KindDescription& kind : Kinds()) {
        if (out.typeElement != kind.typeElement) continue;
        if (kind.listElement == nullptr) {
            const pugi::xml_node record = type.child(kind.recordElement);
            if (!record) continue;
            out.kind = &kind;
            out.records.push_back(Record(record, kind));
            break;
        }
        const pugi::xml_node list = type.child(kind.listElement);
        // A kind whose list is absent is passed over, so a later kind with the same type element
        // can still match. A list that is present but empty gives the kind with no records.
        if (!list) continue;
        out.kind = &kind;
        for (const pugi::xml_node& record : list.children(kind.recordElement))
            out.records.push_back(Record(record, kind));
        break;
    }
    // typeElement stays set here, so the store still records such a report as received.
    if (out.kind == nullptr) out.problem = "no kind of report has the type <" + out.typeElement + ">";
    return out;
}

}  // namespace cvnfleet
