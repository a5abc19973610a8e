// Report bodies: one walker over the kind tables of BodyTables.h. Each body
// opens its kind's container; the envelope's closing literal closes it.
#include "report/ReportBodies.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/HostLink.h"
#include "report/BodyTables.h"
#include "report/ReportText.h"

namespace hostres {
namespace {

using body::Part;
using body::PartKind;
using body::Row;
using body::Span;
using body::Table;
using body::Value;

// A text field within its width: up to its terminator, or the whole width.
std::string_view TextAt(const char* record, Span field) {
    // The view points into the record and copies nothing, so it must not outlive that record. A
    // field of width 0 gives an empty view.
    const char* begin = record + field.offset;
    const void* nul = std::memchr(begin, '\0', field.width);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : field.width;
    return std::string_view(begin, length);
}

// The bytes are copied out because a table offset need not be aligned for T. The read takes
// sizeof(T) bytes and ignores field.width, so a numeric row's width must be at least that size for
// the ReadsInside checks to cover it.
template <class T>
T NumberAt(const char* record, Span field) {
    T value;
    std::memcpy(&value, record + field.offset, sizeof value);
    return value;
}

// A composite as printf would write it into its 260-byte buffer: every "%s"
// takes the next argument, and what does not fit in 259 bytes is cut off at
// the end. A multi-byte character split by the cut is dropped by the later
// conversion.
std::string Compose(const char* format, std::string_view first, std::string_view second) {
    const std::string_view arguments[] = {first, second};
    size_t next = 0;
    std::string out;
    // Format "%s (%s)" with "A" and "B" gives "A (B)". Arguments are appended without being
    // scanned again, so a "%s" inside a record's name stays as text. Other conversions, such as
    // "%d", are copied unchanged.
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            // A "%s" beyond the second argument is consumed and adds nothing, where printf would
            // read an argument that was never passed.
            if (next < std::size(arguments)) out += arguments[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > body::kCompositeSize - 1) out.resize(body::kCompositeSize - 1);
    return out;
}

// A row without a second field passes an empty view, so a second "%s" in its format vanishes while
// the text around it stays.
std::string ComposeRow(const Row& row, const char* record) {
    return Compose(row.format, TextAt(record, row.field),
                   row.second.width != 0 ? TextAt(record, row.second) : std::string_view());
}

// The first matching entry wins. A code the table does not know still yields a text, the table's
// fallback.
const char16_t* WordOf(const body::Words& words, uint32_t code) {
    for (const body::Word& word : words.known)
        if (word.code == code) return word.text;
    return words.otherwise;
}

void WriteParts(ReportWriter& w, std::span<const Part> parts, const char* record) {
    for (const Part& part : parts) {
        switch (part.kind) {
            case PartKind::Label:
                w.Literal(part.label);
                break;
            case PartKind::Text:
                w.Text(TextAt(record, part.field));
                break;
            case PartKind::Int64:
                w.Number(NumberAt<int64_t>(record, part.field));
                break;
        }
    }
}

// The whole text lent for a record's field, or null: most lists have none lent.
const std::string* LentWhole(const Row& row, const char* record) {
    const WholeTextsByName* lent = LendWholeTexts::Lent();
    if (lent == nullptr || lent->empty()) return nullptr;
    const auto found = lent->find(std::string(TextAt(record, row.second)));
    return found == lent->end() ? nullptr : &(found->second.*row.whole);
}

void WriteValue(ReportWriter& w, const Row& row, const char* record) {
    switch (row.value) {
        case Value::Text:
            w.Text(TextAt(record, row.field));
            break;
        case Value::Int32:
            w.Number(NumberAt<int32_t>(record, row.field));
            break;
        case Value::UInt32:
            w.Unsigned(NumberAt<uint32_t>(record, row.field));
            break;
        case Value::Int64:
            w.Number(NumberAt<int64_t>(record, row.field));
            break;
        case Value::Literal:
            w.Literal(row.literal);
            break;
        case Value::Composite:
            w.Text(ComposeRow(row, record));
            break;
        case Value::Word:
            w.Literal(WordOf(*row.words, NumberAt<uint32_t>(record, row.field)));
            break;
        case Value::PatchDate: {
            char date[kPatchDateSize] = {};
            FormatPatchDate(record + row.field.offset, date, row.field.width);
            w.Text(FieldText(date));
            break;
        }
        case Value::Whole:
            if (const std::string* whole = LentWhole(row, record)) w.Text(*whole);
            else w.Text(TextAt(record, row.field));
            break;
        case Value::Group:
            w.Open(u"Item");
            WriteParts(w, row.parts, record);
            w.Close(u"Item");
            break;
    }
}

template <class Record, class Records>
void Walk(ReportWriter& w, const Table<Record>& table, const Records& records) {
    if (table.container != nullptr) w.Open(table.container);
    for (const Record& record : records) {
        const char* bytes = reinterpret_cast<const char*>(&record);
        if (table.skipWhenEmpty.width != 0 && XmlEscape(TextAt(bytes, table.skipWhenEmpty)).empty()) continue;
        if (table.item != nullptr) w.Open(table.item);
        for (const Row& row : table.rows) {
            w.Open(row.element);
            WriteValue(w, row, bytes);
            w.Close(row.element);
        }
        if (table.item != nullptr) w.Close(table.item);
        w.Spill();
    }
}

// Every field a table reads lies inside its record.
constexpr bool Inside(Span field, size_t recordSize) { return field.offset + field.width <= recordSize; }

// Evaluated at compile time over every span a table holds, including those a row's value kind does
// not use; a span of offset 0 and width 0 passes. It compares bounds only: a wrong field that
// still lies within the record is not noticed.
template <class Record>
constexpr bool ReadsInside(const Table<Record>& table) {
    if (!Inside(table.skipWhenEmpty, sizeof(Record))) return false;
    for (const Row& row : table.rows) {
        if (!Inside(row.field, sizeof(Record)) || !Inside(row.second, sizeof(Record))) return false;
        for (const Part& part : row.parts)
            if (!Inside(part.field, sizeof(Record))) return false;
    }
    return true;
}

static_assert(ReadsInside(body::kBaseInfo));

// The owner of the history report is held in 100 units, terminator included.
constexpr size_t kOwnerUnits = 99;
// The patch kind's debugger lines are formatted into buffers of this size.
constexpr size_t kDebugLineSize = 520;

// Both pointers are borrowed and must stay valid until WriteWideRows returns.
struct WideRow {
    const char16_t* element;
    const char16_t* value;
};

// The wide values of the direct reports (an owner such as "R&D") are escaped like record texts.
void WriteWideRows(ReportWriter& w, std::span<const WideRow> rows) {
    for (const WideRow& row : rows) {
        w.Open(row.element);
        // A null value gives an empty element, not a missing one. The text is escaped before it
        // reaches Literal, the call also used for the fixed texts of the tables.
        w.Literal(XmlEscapeWide(row.value != nullptr ? row.value : u""));
        w.Close(row.element);
    }
}

// A missing setting gives an empty owner. With 120 units the text is cut to 99; if unit 99 is the
// first half of a surrogate pair, it goes too and 98 remain.
std::u16string ReadOwner() {
    std::u16string owner = HostLink::GetAppInfo(u"Machine/Owner").value_or(u"");
    if (owner.size() > kOwnerUnits) {
        owner.resize(kOwnerUnits);
        // Never leave half of a surrogate pair at the cut.
        if (owner.back() >= 0xD800 && owner.back() <= 0xDBFF) owner.pop_back();
    }
    return owner;
}

// Most bodies trace nothing.
template <class Record>
void TraceBody(ReportWriter&, const RecordList<Record>&) {}

// Besides the report the patch kind traces what it reports: the count before,
// one line per record, and the whole text once the report has been sent.
void TraceBody(ReportWriter& w, const RecordList<_HostSystemPatch>& records) {
    char line[kDebugLineSize];
    std::snprintf(line, sizeof line, "\n status: %d patchs add.\n", static_cast<int>(records.size()));
    w.env().debug.WriteA(line);
    for (const _HostSystemPatch& r : records) {
        const std::string label = Compose(body::kPatchLabel, FieldText(r.Name), FieldText(r.PatchName));
        const std::string_view name = FieldText(r.Name);
        const std::string_view kb = FieldText(r.PatchName);
        std::snprintf(line, sizeof line, "[SysPatch]szNameAndKBID = %s;szPatchName = %.*s; szPatchKBID = %.*s;",
                      label.c_str(), static_cast<int>(name.size()), name.data(), static_cast<int>(kb.size()),
                      kb.data());
        w.env().debug.WriteA(line);
    }
}

}  // namespace

// Each report type walks its body table (contract/ResourceTypes.def names it).
#define HOSTRES_REPORT(opening, action, closing, type, sending, subscribers, echo, body) body
#define HOSTRES_BODY(Record, table)                                      \
    static_assert(ReadsInside(body::table));                             \
    void WriteBody(ReportWriter& w, const RecordList<Record>& records) { \
        TraceBody(w, records);                                           \
        Walk(w, body::table, records);                                   \
    }
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) \
    HOSTRES_BODY(Record, report)
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_REPORT_TYPE(Record, Listener, report) HOSTRES_BODY(Record, report)
#include "contract/ResourceTypes.def"
#undef HOSTRES_BODY

// The record is wrapped as a span of one without copying. For null the span stays empty, and Walk
// still does its container step because that comes before the loop.
void WriteBody(ReportWriter& w, const _HostBaseInfo* record) {
    std::span<const _HostBaseInfo> records;
    if (record != nullptr) records = std::span<const _HostBaseInfo>(record, 1);
    Walk(w, body::kBaseInfo, records);
}

void WriteHistoryBody(ReportWriter& w, const char16_t* hdSerial, const char16_t* osVersion,
                      const char16_t* osInstallTime) {
    // The rows keep a pointer into this string, so it has to be a named local that lives until
    // they are written.
    const std::u16string owner = ReadOwner();
    // The elements follow this order, not that of the parameters: hdSerial comes first in the call
    // but last in the report. All three parameters have the same type, so swapped arguments would
    // compile.
    const WideRow rows[] = {
        {u"UserName", owner.c_str()},
        {u"OSInstallTime", osInstallTime},
        {u"OSVersion", osVersion},
        {u"HDSerial", hdSerial},
    };
    w.Open(u"HistoryInfo");
    WriteWideRows(w, rows);
}

// Like the history body, it leaves its container open and turns a null argument into an empty
// element. The values are escaped on writing, so callers pass them raw.
void WriteUserAssetsBody(ReportWriter& w, const char16_t* mac, const char16_t* userIdentity) {
    const WideRow rows[] = {
        {u"Mac", mac},
        {u"UserIdentity", userIdentity},
    };
    w.Open(u"UserInfo");
    WriteWideRows(w, rows);
}

}  // namespace hostres
