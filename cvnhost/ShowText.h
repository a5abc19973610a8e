// Texts of "cvnhost show": stored texts as UTF-8, cells for a terminal (their
// width, escapes, a cut with an ellipsis), JSON strings, and the plain-English
// names and glosses that the output for people carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvnclient {

// Columns a terminal gives the UTF-8 text: 2 for East Asian wide and fullwidth
// characters, 0 for combining marks, else 1.
size_t DisplayWidth(std::string_view utf8);

// A cell for the terminal: controls (which would move the cursor or end the
// line) as visible escapes.
std::string ForTerminal(std::string_view text);

// `text` in at most `width` display columns: as it is when it fits, else cut
// at a character and ended with "…".
std::string CutToWidth(std::string_view text, size_t width);

// A stored text (ANSI code page) as UTF-8; what does not decode becomes U+FFFD.
std::string StoredTextToUtf8(std::string_view stored, const std::string& codePage);

// `text` as a JSON string, controls escaped.
void AppendJsonString(std::string& out, std::string_view text);

// The header that people read for a stored column ("SoftwareName" -> "Software",
// "HDSN" -> "Disk serial"); an unknown column's name split into words.
std::string ColumnHeader(std::string_view column);

// The English of a fixed Chinese value of `column` ("自动" -> "automatic"); empty when it has none.
std::string_view Gloss(std::string_view column, std::string_view value);

// A field's name as --columns, --where and --sort compare it: ASCII letters
// lower case, everything but letters and digits left out ("Install date" and
// "InstallDate" are the same field).
std::string FieldKey(std::string_view name);

// ASCII letters in lower case.
std::string Lower(std::string_view text);

}  // namespace cvnclient
