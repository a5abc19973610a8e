// The browsers' extension lists and manifests as a small tree: nlohmann's
// parser underneath, size, nesting and value count bounded, nothing on
// malformed input. Bytes that are not UTF-8 and unpaired surrogate escapes
// become U+FFFD instead of costing the whole document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvncollector::json {

struct Value {
    // Declared here and defaulted in the source: the members hold Values, which
    // are complete only after this definition.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;                            // Array
    std::vector<std::pair<std::string, Value>> members;  // Object, in document order, twins kept

    // The member of that name (the first), or null.
    const Value* Get(std::string_view key) const;
    // The text of a string, "" for anything else.
    std::string_view Text() const { return type == Type::String ? std::string_view(text) : std::string_view(); }
    bool IsTrue() const { return type == Type::Bool && boolean; }
};

// Levels below the root.
constexpr int kMaxDepth = 64;
// A document of more values is refused: its tree would cost far more memory than its text.
constexpr size_t kMaxValues = 200000;
// A longer document is refused before it is read.
constexpr size_t kMaxBytes = 8u << 20;
std::optional<Value> Parse(std::string_view document);

}  // namespace cvncollector::json
