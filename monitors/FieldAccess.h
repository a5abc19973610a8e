// Record fields described once (offset, width, kind) for the diff, the table
// binding, the restore and the cache; texts are never read past their width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostres {

// How a record field is held in the record and in its column.
enum class FieldKind {
    Text,       // fixed-width 8-bit text, compared and stored within its width
    Int32,      // signed 32-bit, stored as an integer
    UInt32,     // unsigned 32-bit, stored as an integer
    Int64,      // signed 64-bit, stored as an integer
    Int32Text,  // signed 32-bit stored as decimal text; a stored non-number reads 0
};

// One field, described once for the diff, the table binding and the restore.
struct FieldDesc {
    const char* column;
    size_t offset;
    size_t width;
    FieldKind kind;
};

#define HOSTRES_TEXT(Record, field, column) \
    ::hostres::FieldDesc { column, offsetof(Record, field), sizeof(Record::field), ::hostres::FieldKind::Text }
#define HOSTRES_INT(Record, field, column, kind) \
    ::hostres::FieldDesc { column, offsetof(Record, field), sizeof(Record::field), ::hostres::FieldKind::kind }

using FieldList = std::vector<FieldDesc>;

// Field access over raw record bytes; texts never read past their width.
std::string_view FieldView(const void* record, const FieldDesc& field);
int64_t FieldInt(const void* record, const FieldDesc& field);
void SetFieldInt(void* record, const FieldDesc& field, int64_t value);
bool FieldsEqual(const void* a, const void* b, const FieldDesc& field);
std::string RecordKey(const void* record, const FieldList& key);
// Copies one stored column value into its field (cut to the width).
void RestoreField(void* record, const FieldDesc& field, const char* value);
}  // namespace hostres
