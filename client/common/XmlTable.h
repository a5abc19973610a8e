// The XML library's function table (CvnGetXmlApi) over pugixml, shared by the
// stand-in libCvnXml.so and the test doubles.
//
// Handles: entry 3 returns a document handle; entries 12 and 14 return node
// handles owned by their document (one per node, reused). Every handle and every
// text of entry 18 stays valid until entry 2 releases the document. A document
// handle may also be used as a node: it stands for the document node, whose only
// child element is the root. Every entry accepts null and answers null / 0.
#pragma once

namespace cvnclient {

void* const* XmlApiTable();

}  // namespace cvnclient
