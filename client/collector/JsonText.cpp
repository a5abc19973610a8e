#include "client/collector/JsonText.h"
#include "client/common/Text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace cvncollector::json {

const Value* Value::Get(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Document(Value& out) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        if (!Parse(out, 0)) return false;
        Space();
        return pos_ == text_.size();
    }

private:
    void Space() {
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr && text_[pos_] != 0) ++pos_;
    }

    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool Parse(Value& out, int depth) {
        if (depth > kMaxDepth || ++values_ > kMaxValues) return false;
        Space();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.type = Value::Type::String;
            return String(out.text);
        }
        if (Literal("true")) {
            out.type = Value::Type::Bool;
            out.boolean = true;
            return true;
        }
        if (Literal("false")) {
            out.type = Value::Type::Bool;
            return true;
        }
        if (Literal("null")) return true;
        return Number(out);
    }

    bool Object(Value& out, int depth) {
        out.type = Value::Type::Object;
        ++pos_;
        Space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            Space();
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !String(key)) return false;
            Space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            Value value;
            if (!Parse(value, depth + 1)) return false;
            out.members.emplace_back(std::move(key), std::move(value));
            Space();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '}') return false;
            ++pos_;
            return true;
        }
    }

    bool Array(Value& out, int depth) {
        out.type = Value::Type::Array;
        ++pos_;
        Space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            Value item;
            if (!Parse(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            Space();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != ']') return false;
            ++pos_;
            return true;
        }
    }

    bool Hex4(uint32_t& out) {
        if (pos_ + 4 > text_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool String(std::string& out) {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    uint32_t unit = 0;
                    if (!Hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        const size_t save = pos_;
                        pos_ += 2;
                        uint32_t low = 0;
                        if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = save;
                        }
                    }
                    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
                    cvnclient::AppendUtf8(out, unit);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool Number(Value& out) {
        const size_t start = pos_;
        while (pos_ < text_.size() && std::strchr("+-0123456789.eE", text_[pos_]) != nullptr && text_[pos_] != 0) {
            ++pos_;
        }
        if (pos_ == start || pos_ - start > 64) return false;
        // from_chars: no locale decides the decimal point.
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (*first == '+') return false;
        const auto result = std::from_chars(first, last, out.number);
        if (result.ec != std::errc() || result.ptr != last) return false;
        out.type = Value::Type::Number;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t values_ = 0;
};

}  // namespace

std::optional<Value> Parse(std::string_view document) {
    Value root;
    Reader reader(document);
    if (!reader.Document(root)) return std::nullopt;
    return root;
}

}  // namespace cvncollector::json
