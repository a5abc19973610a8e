#include "collector/files/JsonText.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/Text.h"

namespace cvncollector::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Value* Value::Get(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

namespace {

int Hex4(std::string_view text, size_t pos) {
    if (pos + 4 > text.size()) return -1;
    int out = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const char c = text[i];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= c - '0';
        else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
        else return -1;
    }
    return out;
}

bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// nlohmann refuses a whole document for one byte that is not UTF-8 or one
// unpaired surrogate escape (JSON.stringify writes those). Both become U+FFFD
// first, which is what a record field made of them anyway, so one bad
// character costs only itself. False when nothing needs it: no copy.
bool Repair(std::string_view text, std::string& out) {
    bool changed = false;
    size_t copied = 0;
    const auto replace = [&](size_t from, size_t to, std::string_view with) {
        if (!changed) out.reserve(text.size() + 64);
        changed = true;
        out.append(text.substr(copied, from - copied));
        out.append(with);
        copied = to;
    };
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // ASCII never occurs inside a sequence, so a run of other bytes decodes as it would in place.
            size_t end = i;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            const std::string_view run = text.substr(i, end - i);
            if (!cvnclient::IsValidUtf8(run)) replace(i, end, cvnclient::Utf16ToUtf8(cvnclient::Utf8ToUtf16(run)));
            i = end;
        } else if (c == '"') {
            inString = !inString;
            ++i;
        } else if (c != '\\' || !inString) {
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == 'u' && Hex4(text, i + 2) >= 0) {
            const int unit = Hex4(text, i + 2);
            if (IsHigh(unit) && text.substr(i + 6, 2) == "\\u" && IsLow(Hex4(text, i + 8))) {
                i += 12;
            } else if (IsHigh(unit) || IsLow(unit)) {
                replace(i, i + 6, "\\uFFFD");
                i += 6;
            } else {
                i += 6;
            }
        } else {
            i += 2;  // the escaped character, a quote perhaps, does not end the string
        }
    }
    if (!changed) return false;
    out.append(text.substr(copied));
    return true;
}

// Events of nlohmann's parser straight into the tree: no second tree, document
// order and twin members kept, and a false answer stops the parser at the
// first value past a bound.
class TreeBuilder {
public:
    using Json = nlohmann::json;

    bool null() { return Add(Value::Type::Null) != nullptr; }
    bool boolean(bool b) {
        Value* v = Add(Value::Type::Bool);
        if (v != nullptr) v->boolean = b;
        return v != nullptr;
    }
    bool number_integer(Json::number_integer_t n) { return Number(static_cast<double>(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return Number(static_cast<double>(n)); }
    bool number_float(Json::number_float_t n, const std::string&) { return Number(n); }
    bool string(std::string& s) {
        Value* v = Add(Value::Type::String);
        if (v != nullptr) v->text = std::move(s);
        return v != nullptr;
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(size_t) { return Open(Value::Type::Object); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(size_t) { return Open(Value::Type::Array); }
    bool end_array() { return Close(); }
    bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

    Value Take() { return std::move(root_); }

private:
    // The new value in its place; null past a bound.
    Value* Add(Value::Type type) {
        if (open_.size() > static_cast<size_t>(kMaxDepth) || ++values_ > kMaxValues) return nullptr;
        Value* v = &root_;
        if (!open_.empty()) {
            Value& parent = *open_.back();
            v = parent.type == Value::Type::Array ? &parent.items.emplace_back()
                                                  : &parent.members.emplace_back(std::move(key_), Value()).second;
        }
        v->type = type;
        return v;
    }
    bool Number(double n) {
        Value* v = Add(Value::Type::Number);
        if (v != nullptr) v->number = n;
        return v != nullptr;
    }
    // An open container's vector of the level above does not grow until it is closed: the pointer holds.
    bool Open(Value::Type type) {
        Value* v = Add(type);
        if (v != nullptr) open_.push_back(v);
        return v != nullptr;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string key_;
    size_t values_ = 0;
};

std::optional<Value> ParseStrict(std::string_view document) {
    try {
        TreeBuilder builder;
        // Strict: nothing but white space after the value; comments are malformed.
        if (!nlohmann::json::sax_parse(document.data(), document.data() + document.size(), &builder)) {
            return std::nullopt;
        }
        return builder.Take();
    } catch (const std::exception&) {  // no memory for the tree
        return std::nullopt;
    }
}

}  // namespace

std::optional<Value> Parse(std::string_view document) {
    if (document.size() > kMaxBytes) return std::nullopt;
    // nlohmann ends the input at a NUL byte; JSON has none outside strings, nor raw inside.
    if (document.find('\0') != std::string_view::npos) return std::nullopt;
    // A document nlohmann takes has nothing to repair: the scan is paid only by refused ones.
    if (auto value = ParseStrict(document)) return value;
    std::string repaired;
    return Repair(document, repaired) ? ParseStrict(repaired) : std::nullopt;
}

}  // namespace cvncollector::json
