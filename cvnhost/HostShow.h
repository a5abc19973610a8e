// "cvnhost show": the snapshot that the plug-in keeps in the home's
// HostResource.db, read-only, as columns for people or as JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cvnclient {

// --where FIELD=VALUE (equal) or FIELD~VALUE (contains), letter case aside.
struct ShowFilter {
    std::string field;
    std::string value;
    bool contains = false;
};

struct ShowOptions {
    std::string home;
    std::string type;  // empty: every type with its row count (or, with `all`, every type's rows)
    bool json = false;
    bool all = false;                  // every type's rows, one after the other (JSON: one document)
    bool wide = false;                 // whole texts, however wide the terminal
    std::vector<std::string> columns;  // the fields to show, in this order; empty: the usual ones
    std::vector<ShowFilter> filters;   // a row is shown when it passes every one
    std::string sort;                  // the field the rows are sorted by; empty: as stored
    bool descending = false;
};

// Prints to standard output; the exit status: 0, 1 (a database that cannot be
// read), or 2 (no such home, database, type or field), with the reason on
// standard error.
int RunShow(const ShowOptions& options);

// True when the home's HostResource.db holds rows of a resource type: the
// plug-in then reports only what changed since.
bool HoldsInventory(const std::string& home);

}  // namespace cvnclient
