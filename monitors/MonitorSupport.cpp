// The non-template half of the monitor skeleton: field access, binding, the
// list writes and the error logging shared by every member.
#include <log4cxx/logger.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "monitors/MonitorFramework.h"

// A weak reference: a collector library without generations still loads the plug-in.
#pragma weak CvnGetHostListGeneration

namespace hostres {

std::optional<uint64_t> ListGeneration(int32_t (*getter)(ResourceList**)) {
    if (getter == nullptr || &CvnGetHostListGeneration == nullptr) return std::nullopt;
    uint64_t generation = 0;
    if (CvnGetHostListGeneration(getter, &generation) != 0) return std::nullopt;
    return generation;
}

// The view ends at the first NUL or at the field's width, so a field filled to its last byte needs
// no terminator. It points into the record and must not outlive it.
std::string_view FieldView(const void* record, const FieldDesc& field) {
    const char* text = static_cast<const char*>(record) + field.offset;
    return std::string_view(text, strnlen(text, field.width));
}

int64_t FieldInt(const void* record, const FieldDesc& field) {
    const char* p = static_cast<const char*>(record) + field.offset;
    switch (field.kind) {
        case FieldKind::Int32:
        case FieldKind::Int32Text: {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case FieldKind::UInt32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case FieldKind::Int64: {
            int64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case FieldKind::Text:
            break;
    }
    return 0;
}

// Writes just the bytes of the field's kind; a 32-bit field keeps the low half of the value, so
// 4294967296 is stored as 0. Text fields must not come here, since the last branch would put four
// integer bytes over them.
void SetFieldInt(void* record, const FieldDesc& field, int64_t value) {
    char* p = static_cast<char*>(record) + field.offset;
    if (field.kind == FieldKind::Int64) {
        std::memcpy(p, &value, sizeof value);
    } else if (field.kind == FieldKind::UInt32) {
        const auto v = static_cast<uint32_t>(value);
        std::memcpy(p, &v, sizeof v);
    } else {
        const auto v = static_cast<int32_t>(value);
        std::memcpy(p, &v, sizeof v);
    }
}

// Texts are compared up to their first NUL, so bytes left behind the terminator make no difference
// here, unlike in a memcmp of whole records.
bool FieldsEqual(const void* a, const void* b, const FieldDesc& field) {
    if (field.kind == FieldKind::Text) return FieldView(a, field) == FieldView(b, field);
    return FieldInt(a, field) == FieldInt(b, field);
}

namespace {
std::string KeyPart(const void* record, const FieldDesc& field) {
    if (field.kind == FieldKind::Text) return std::string(FieldView(record, field));
    return std::to_string(FieldInt(record, field));
}
}  // namespace

// A key of one field is used bare, without the separator. With several fields, "ab" and "c" give
// ab\0c\0 while "a" and "bc" give a\0bc\0, so the two stay distinct.
std::string RecordKey(const void* record, const FieldList& key) {
    if (key.size() == 1) return KeyPart(record, key.front());
    std::string joined;
    for (const FieldDesc& f : key) {
        joined += KeyPart(record, f);
        joined += '\0';  // texts hold no NUL, so the parts cannot run together
    }
    return joined;
}

namespace {

// Seven bits go into each byte, lowest first, and the high bit says that more follow: 300 becomes
// AC 02, and 0 is the single byte 00.
void PutLength(std::string& out, size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

// Leaves `at` on the byte after the length, which is where UnpackRecord reads on. Input that ends
// in mid-length yields the bits gathered so far.
size_t GetLength(const std::string& in, size_t& at) {
    size_t n = 0;
    for (int shift = 0; at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        n |= static_cast<size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
    }
    return n;
}

// Ending a literal costs at least two length bytes, so splitting at a run of one to three zeros
// would save one byte at best.
constexpr size_t kShortestZeroRun = 4;

}  // namespace

std::string PackRecord(const void* record, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    // Packed where it has room, then copied once at its size: a string grown
    // run by run would be reallocated several times for every record.
    thread_local std::string packed;
    packed.clear();
    size_t at = 0;
    while (at < size) {
        // Zeros are skipped four words, then a word at a time: most of a record is padding.
        size_t zeros = at;
        uint64_t words[4] = {};
        while (zeros + sizeof words <= size &&
               (std::memcpy(words, bytes + zeros, sizeof words), (words[0] | words[1] | words[2] | words[3]) == 0))
            zeros += sizeof words;
        uint64_t word = 0;
        while (zeros + sizeof word <= size && (std::memcpy(&word, bytes + zeros, sizeof word), word == 0))
            zeros += sizeof word;
        while (zeros < size && bytes[zeros] == 0) ++zeros;
        if (zeros == size) break;  // trailing zeros are implied
        // A literal runs until the next run of at least kShortestZeroRun zeros
        // (or of zeros up to the end).
        size_t end = zeros;
        for (;;) {
            const void* found = std::memchr(bytes + end, 0, size - end);
            if (found == nullptr) {
                end = size;
                break;
            }
            const size_t zero = static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes);
            size_t run = zero;
            while (run < size && run - zero < kShortestZeroRun && bytes[run] == 0) ++run;
            if (run - zero == kShortestZeroRun || run == size) {
                end = zero;
                break;
            }
            end = run;
        }
        PutLength(packed, zeros - at);
        PutLength(packed, end - zeros);
        packed.append(reinterpret_cast<const char*>(bytes + zeros), end - zeros);
        at = end;
    }
    return std::string(packed);
}

// `size` must be the size the record was packed with. Clearing first supplies both the zero runs
// and the tail that was never written, so the loop only has to place literals.
void UnpackRecord(const std::string& packed, void* record, size_t size) {
    auto* bytes = static_cast<unsigned char*>(record);
    std::memset(bytes, 0, size);
    size_t at = 0;
    size_t in = 0;
    while (in < packed.size()) {
        at += GetLength(packed, in);
        const size_t literal = GetLength(packed, in);
        if (at + literal > size || in + literal > packed.size()) return;  // never past the record
        std::memcpy(bytes + at, packed.data() + in, literal);
        at += literal;
        in += literal;
    }
}

namespace {

// Null or text without leading digits counts as 0, "12abc" as 12, and a number out of range is
// held at the nearest 64-bit limit.
int64_t ParseStoredInt(const char* value) {
    if (value == nullptr) return 0;
    char* end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    return end == value ? 0 : v;
}

}  // namespace

// The way back from BindFields: turns a column's text into a record field. A null column becomes 0
// or an empty text.
void RestoreField(void* record, const FieldDesc& field, const char* value) {
    if (field.kind != FieldKind::Text) {
        SetFieldInt(record, field, ParseStoredInt(value));
        return;
    }
    char* target = static_cast<char*>(record) + field.offset;
    // Clearing the whole width removes old bytes, which a byte comparison of records would see as
    // a change, and leaves the terminator in place: a width of 8 takes up to 7 characters.
    std::memset(target, 0, field.width);
    if (value == nullptr || field.width == 0) return;
    // A stored value longer than its field is cut to the width.
    std::memcpy(target, value, strnlen(value, field.width - 1));
}

namespace {

// Texts are bound as copies, or where they lie in the record (which must then
// stay as it is until the statement has run).
void BindEach(HostResStatement& statement, const void* record, const FieldList& fields, bool textsInPlace) {
    int index = 1;
    for (const FieldDesc& f : fields) {
        switch (f.kind) {
            case FieldKind::Text:
                if (textsInPlace) statement.bindInPlace(index, FieldView(record, f));
                else statement.bind(index, std::string(FieldView(record, f)).c_str());
                break;
            case FieldKind::Int32:
                statement.bind(index, static_cast<int>(FieldInt(record, f)));
                break;
            case FieldKind::UInt32:
            case FieldKind::Int64:
                statement.bind(index, FieldInt(record, f));
                break;
            case FieldKind::Int32Text:
                statement.bind(index, std::to_string(FieldInt(record, f)).c_str());
                break;
        }
        ++index;
    }
}

}  // namespace

void BindFields(HostResStatement& statement, const void* record, const FieldList& fields) {
    BindEach(statement, record, fields, false);
}

namespace {

// One row from the record's fields: its texts are bound where they lie in the
// record (a first inventory binds hundreds of thousands of them) and let go of
// once the row is written, however that ends.
int ExecWithFields(HostResStatement& statement, const void* record, const FieldList& fields) {
    struct Unbind {
        HostResStatement& statement;
        ~Unbind() {
            try {
                statement.clearBindings();
            } catch (...) {
            }
        }
    } unbind{statement};
    BindEach(statement, record, fields, true);
    return statement.execDML();
}

void DebugLine(Env& env, const char* format, const char* sourceFile, const std::string& operation, const char* text) {
    const int length = std::snprintf(nullptr, 0, format, sourceFile, operation.c_str(), text);
    if (length < 0) return;
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    if (std::snprintf(buffer.get(), static_cast<size_t>(length) + 1, format, sourceFile, operation.c_str(), text) < 0)
        return;
    env.debug.WriteA(buffer.get());
}

log4cxx::LoggerPtr PluginLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("CvnHostResPlugin");
    return logger;
}

void ErrorRecord(const std::string& message) {
    log4cxx::LoggerPtr logger = PluginLogger();
    // forcedLog writes without looking at the level, so the level is tested here.
    if (logger->isErrorEnabled()) logger->forcedLog(log4cxx::Level::getError(), message, LOG4CXX_LOCATION);
}

}  // namespace

namespace {
// Kept per thread, so one thread's error code or quiet setting does not affect another's.
thread_local int t_lastDbError = 0;
thread_local bool t_quiet = false;
}  // namespace

int LastDbErrorCode() noexcept { return t_lastDbError; }
// A later success does not clear the code; reset it before the work whose outcome is to be read.
void ResetLastDbErrorCode() noexcept { t_lastDbError = 0; }
void SetErrorsQuiet(bool quiet) noexcept { t_quiet = quiet; }

void LogDbError(Env& env, const char* sourceFile, const std::string& operation, const HostResDBException& e) {
    // Stored before the quiet test, so the code can be read even when nothing is logged.
    t_lastDbError = e.errorCode();
    if (t_quiet) return;
    ErrorRecord(std::string(e.errorMessage()) + operation);
    DebugLine(env, "CVN_%s_%s failed:%s", sourceFile, operation, e.errorMessage());
}

void LogOtherError(Env& env, const char* sourceFile, const std::string& operation, bool withLogRecord) {
    if (t_quiet) return;
    if (withLogRecord) ErrorRecord(operation);
    DebugLine(env, "CVN_%s_%s failed", sourceFile, operation, "");
}

int WriteRecords(Env& env, const std::string& dbPath, const MonitorSpec& spec, const char* operation,
                 const StatementSpec& statement, const void* const* records, size_t count, bool* incomplete) {
    HostResDB* db = nullptr;
    try {
        db = &ThreadConnection(dbPath);
    } catch (const HostResDBException& e) {
        LogDbError(env, spec.sourceFile, operation, e);
        return 0;
    }
    // Inside a list's transaction the rows join it; alone they are one.
    if (!db->inTransaction()) {
        int changes = 0;
        InListTransaction(env, dbPath, spec.sourceFile, operation, [&] {
            changes = WriteRecords(env, dbPath, spec, operation, statement, records, count, incomplete);
        });
        return changes;
    }
    int changes = 1;
    try {
        HostResStatement& st = db->cachedStatement(statement.sql);
        for (size_t i = 0; i < count; ++i) {
            if (StopRequested()) throw ListAbandoned{};
            changes = ExecWithFields(st, records[i], statement.params);
        }
        return changes;
    } catch (const HostResDBException& e) {
        LogDbError(env, spec.sourceFile, operation, e);
        // Some errors end the transaction itself: then nothing can be kept.
        if (spec.writeMode == WriteMode::Transaction || !db->inTransaction()) throw ListAbandoned{};
    } catch (const ListAbandoned&) {
        throw;
    } catch (...) {
        LogOtherError(env, spec.sourceFile, operation, false);
        if (spec.writeMode == WriteMode::Transaction || !db->inTransaction()) throw ListAbandoned{};
    }
    if (incomplete != nullptr) *incomplete = true;
    return 0;
}

}  // namespace hostres
