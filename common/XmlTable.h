// The XML library's function table (CvnGetXmlApi) over pugixml, shared by the
// stand-in libCvnXml.so and the test doubles.
//
// Handles: entry 3 returns a document handle; entries 12 and 14 return node
// handles owned by their document (one per node, reused). Every handle and every
// text of entry 18 stays valid until entry 2 releases the document. A document
// handle may also be used as a node: it stands for the document node, whose only
// child element is the root. Every entry accepts null and answers null / 0.
//
// Entry 3 takes one root element and nothing but markup and white space beside
// it. Entry 12 is cheap when the indexes of one name are asked in order: each
// node remembers where its last lookup ended and index i+1 goes on from there
// (any lower index walks from the first child). Handles of one document may be
// used from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvnclient {

void* const* XmlApiTable();

// Why a text is not a document for entry 3: pugixml's reason or one of the
// table's own rules, and the byte offset in the text where it was found.
struct XmlRefusal {
    std::string reason;
    size_t offset = 0;
};

// nullopt when the UTF-8 `text`, converted to UTF-16, loads through entry 3.
// A NUL character is refused: the wide text would end there.
std::optional<XmlRefusal> CheckXmlDocument(std::string_view text);

}  // namespace cvnclient
