// A report's text (UTF-8 XML) as the records of its kind, driven by the kind table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/Kinds.h"

namespace cvnfleet {

struct DecodedRecord {
    std::string key;                                          // the key elements' values, joined by kKeySeparator
    std::vector<std::pair<std::string, std::string>> fields;  // element name and text, in report order
    std::string FieldsJson() const;                           // {"Name":"...",...}, in report order
};

inline constexpr char kKeySeparator = '\x1f';

struct DecodedReport {
    const KindDescription* kind = nullptr;  // nullptr: not a kind of the table
    std::string typeElement;
    std::string action;  // "Add", "Delete", "Update" as the report writes it
    std::string reporter;
    std::vector<DecodedRecord> records;
    std::string problem;  // "" when the text is a report
};

DecodedReport DecodeReport(std::string_view xml);

// The key as people read it: its parts joined by " / ".
std::string DisplayKey(std::string_view key);

}  // namespace cvnfleet
