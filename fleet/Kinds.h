// What the fleet store knows of each report kind, in one table: the kind's name
// as `cvnhost show` takes it, the report's type element, the element holding
// the records (none for a kind of one record), the record element, the key
// element(s), and the field people look at first. Decoding and queries are
// driven by it; no code is written per kind. The table is made from the
// plug-in's list of resource types (contract/ResourceTypes.def) and the report
// body tables (report/BodyTables.h): the key is the element that writes the
// column `cvnhost show` leads with, so a new type of the list is a new kind here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvnfleet {

struct KindDescription {
    const char* kind;
    const char* typeElement;        // <SoftewareInfoType action="...">
    const char* listElement;        // <SoftwareInfo>, or nullptr: the record follows <Reporter> directly
    const char* recordElement;      // <Software>
    std::vector<const char*> keys;  // empty: the kind holds one record
    const char* detail;             // shown beside the key, or nullptr
};

const std::vector<KindDescription>& Kinds();

// By the name `cvnhost show` uses, its singular or plural, in any case.
const KindDescription* FindKind(std::string_view name);

// A fixed Chinese text of the reports as English for people: a whole value
// that is one of the words, or the labels inside a value ("型号：" ...).
std::string Gloss(std::string_view value);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace cvnfleet
