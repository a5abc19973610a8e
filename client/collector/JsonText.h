// A small JSON reader for the browsers' extension lists and manifests: the
// whole document into a tree, nesting and size bounded, nothing on malformed
// input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvncollector::json {

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;                            // Array
    std::vector<std::pair<std::string, Value>> members;  // Object, in document order

    // The member of that name (the first), or null.
    const Value* Get(std::string_view key) const;
    // The text of a string, "" for anything else.
    std::string_view Text() const { return type == Type::String ? std::string_view(text) : std::string_view(); }
    bool IsTrue() const { return type == Type::Bool && boolean; }
};

constexpr int kMaxDepth = 64;
// A document of more values is refused: its tree would cost far more memory than its text.
constexpr size_t kMaxValues = 200000;
std::optional<Value> Parse(std::string_view document);

}  // namespace cvncollector::json
