#include "fleet/Kinds.h"

#include <cstring>
#include <deque>
#include <span>
#include <utility>

#include "common/FixedWords.h"
#include "common/Text.h"
#include "report/BodyTables.h"

namespace cvnfleet {

using cvnclient::Utf16ToUtf8;

namespace {

namespace body = hostres::body;

// Texts of the descriptions live as long as the table.
const char* Keep(std::string text) {
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

const char* Element(const char16_t* text) { return text == nullptr ? nullptr : Keep(Utf16ToUtf8(text)); }

// The type element of an envelope's opening literal: <SoftewareInfoType action="...
const char* TypeElement(const char16_t* opening) {
    const std::string text = Utf16ToUtf8(opening);
    const size_t from = text.find('<') + 1;
    return Keep(text.substr(from, text.find_first_of(" >", from) - from));
}

// The element that writes the member `column` of the snapshot table: a row of the
// field itself first, then a composite that begins with it, then one that holds it.
const char* ElementOf(std::span<const body::Row> rows, const char* column) {
    if (column == nullptr) return nullptr;
    const auto is = [&](const body::Span& field) {
        return field.member != nullptr && std::strcmp(field.member, column) == 0;
    };
    for (const body::Row& row : rows)
        if (row.value != body::Value::Composite && row.value != body::Value::Group && is(row.field))
            return Element(row.element);
    for (const body::Row& row : rows)
        if (row.value == body::Value::Composite && is(row.field)) return Element(row.element);
    for (const body::Row& row : rows)
        if (row.value == body::Value::Composite && is(row.second)) return Element(row.element);
    return nullptr;
}

// The element people look at first beside the key, by the member it writes: the
// first of these the kind has, else none.
constexpr const char* kDetailMembers[] = {
    "version",     "HardwareState",  "InstalledOn", "AccountStatus", "Desc",  "Status", "Addresses", "MountPoint",
    "ProcessName", "Virtualization", "PatchName",   "HostName",      "State", "Type",   "Path",
};

const char* DetailOf(std::span<const body::Row> rows, const char* lead) {
    for (const char* member : kDetailMembers) {
        if (lead != nullptr && std::strcmp(member, lead) == 0) continue;
        if (const char* element = ElementOf(rows, member)) return element;
    }
    return nullptr;
}

// A kind of the plug-in's list: its show name, its envelope and body table; the
// key is the element of the column `cvnhost show` leads with (a list's key).
template <class Record>
KindDescription Described(const char* show, const char* lead, const char16_t* opening,
                          const body::Table<Record>& table) {
    KindDescription kind{show, TypeElement(opening), nullptr, nullptr, {}, DetailOf(table.rows, lead)};
    if (table.container != nullptr && table.item != nullptr) {
        kind.listElement = Element(table.container);
        kind.recordElement = Element(table.item);
        if (const char* key = ElementOf(table.rows, lead)) kind.keys.push_back(key);
    } else {  // one record: the container, or the item where there is none
        kind.recordElement = Element(table.container != nullptr ? table.container : table.item);
    }
    return kind;
}

std::vector<KindDescription> Describe() {
    using namespace hostres::body;
    std::vector<KindDescription> kinds = {
#define HOSTRES_REPORT(opening, action, closing, type, sending, subscribers, echo, body) opening, body
#define HOSTRES_SHOW(name, table, lead, what) name, lead
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) \
    Described<Record>(show, report),
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
// The base information's report is the sink's own, not an envelope of the list.
#define HOSTRES_BASE_TYPE(Slot, index, Interface, Monitor, show) \
    Described<_HostBaseInfo>(show, u"<BasicAssetsType ", kBaseInfo),
#include "contract/ResourceTypes.def"
    };
    // A listening port is one of protocol, address and port (the table's key); its
    // show leads with the port alone.
    for (KindDescription& kind : kinds)
        if (std::strcmp(kind.kind, "ports") == 0) kind.keys = {"Protocol", "Address", "Port"};
    // The reports of no entry: the processes' (no monitor feeds them) and the two
    // that the host's components send.
    kinds.push_back({"processes", "RunTimeProcessType", "ProcessInfo", "Process", {"Name"}, nullptr});
    kinds.push_back({"history", "HistoryInfoType", nullptr, "HistoryInfo", {}, "OSVersion"});
    kinds.push_back({"user-assets", "UserAssetsType", nullptr, "UserInfo", {}, "UserIdentity"});
    return kinds;
}

}  // namespace

const std::vector<KindDescription>& Kinds() {
    static const std::vector<KindDescription> kinds = Describe();
    return kinds;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const KindDescription* FindKind(std::string_view name) {
    const std::string wanted(name);
    for (const KindDescription& k : Kinds()) {
        const std::string own = k.kind;
        if (EqualsIgnoringCase(wanted, own) || EqualsIgnoringCase(wanted + "s", own) ||
            EqualsIgnoringCase(wanted, own + "s") || (own.ends_with("es") && EqualsIgnoringCase(wanted + "es", own)))
            return &k;
    }
    return nullptr;
}

namespace {

constexpr std::pair<const char*, const char*> kLabels[] = {
    {"型号：", "model: "},
    {"序列号：", "serial number: "},
    {"厂商：", "vendor: "},
    {"容量(MB)：", "capacity (MB): "},
};

}  // namespace

std::string Gloss(std::string_view value) {
    if (const std::string_view english = cvnclient::FixedWordGloss(value); !english.empty())
        return std::string(english);
    std::string out(value);
    for (const auto& [label, english] : kLabels) {
        const std::string_view from(label);
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
            out.replace(at, from.size(), english);
            at += std::string_view(english).size();
        }
    }
    return out;
}

}  // namespace cvnfleet
