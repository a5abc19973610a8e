// "cvnhost show": the snapshot that the plug-in keeps in the home's
// HostResource.db, read-only, as aligned columns or JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvnclient {

struct ShowOptions {
    std::string home;
    std::string type;  // empty: every type with its row count
    bool json = false;
};

// Prints to standard output; the exit status: 0, or 2 (no such home, database
// or type; a database that cannot be read), with the reason on standard error.
int RunShow(const ShowOptions& options);

// Columns a terminal gives the UTF-8 text: 2 for East Asian wide and fullwidth
// characters, 0 for combining marks, else 1.
size_t DisplayWidth(std::string_view utf8);

// A stored text (ANSI code page) as UTF-8; what does not decode becomes U+FFFD.
std::string StoredTextToUtf8(std::string_view stored, const std::string& codePage);

}  // namespace cvnclient
