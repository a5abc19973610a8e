// What the receiver makes of one message body: the report's text in UTF-8, the
// action of its type element, its <Reporter>, and why it is not a well-formed
// report when it is not. A body is a report only when it is well-formed XML 1.0
// by expat's rules, holds no U+FFFE or U+FFFF and no document type declaration
// (so no entity is ever declared or expanded), and has the report's shape.
#pragma once

#include <string>
#include <string_view>

namespace cvnreceive {

struct DecodedPayload {
    std::string text;      // UTF-8; what could not be decoded is U+FFFD
    std::string action;    // the `action` attribute of the report's type element, "" when none
    std::string reporter;  // the text of the type element's <Reporter>
    std::string problem;   // "" for a well-formed report, else the first reason it is not one
};

// `payload` is the report's exact bytes, UTF-16LE. Trailing NUL units (a
// terminator some pushers include) and a leading byte-order mark are not part of
// the text. Never fails: a body that is not a report still gets a text. Memory:
// the text and expat's state, nothing in proportion to the elements.
DecodedPayload DecodePayload(std::string_view payload);

}  // namespace cvnreceive
