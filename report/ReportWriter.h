// Builds one UTF-16 report text: fixed literals, record fields (escaped, then
// converted from the ANSI code page), numbers and wide texts.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "contract/CollectorRecords.h"
#include "platform/Env.h"

namespace hostres {

class ReportWriter {
public:
    explicit ReportWriter(Env& env) : env_(env) {}

    Env& env() { return env_; }
    const std::u16string& text() const { return text_; }

    // A large report need not be whole in memory: once streamed, what is
    // written goes to `sink` a piece at a time, at Spill (between items) and
    // Finish; text() is then only what has not gone yet.
    using Sink = std::function<void(std::u16string_view)>;
    static constexpr size_t kSpillUnits = 32 * 1024;
    void StreamTo(Sink sink) { sink_ = std::move(sink); }
    void Spill() {
        if (sink_ && text_.size() >= kSpillUnits) Pass();
    }
    void Finish() {
        if (sink_ && !text_.empty()) Pass();
    }

    void Literal(std::u16string_view literal) { text_ += literal; }
    // A wide text from outside (the reporter): escaped like a record text.
    void Wide(const char16_t* text);
    // An 8-bit text in the ANSI code page: escaped, then converted; bytes that do
    // not decode become U+FFFD and characters XML cannot carry are dropped or
    // replaced (see AppendXmlChars).
    void Text(std::string_view ansi);
    template <size_t N>
    void Field(const char (&field)[N]) {
        Text(FieldText(field));
    }
    void Number(int64_t value) { AppendDecimal(value); }
    void Unsigned(uint64_t value) { AppendDecimal(value); }

    // <name>value</name> in each value kind.
    void Open(std::u16string_view name);
    void Close(std::u16string_view name);
    template <size_t N>
    void FieldElement(std::u16string_view name, const char (&field)[N]) {
        Open(name);
        Field(field);
        Close(name);
    }
    void TextElement(std::u16string_view name, std::string_view ansi);
    void NumberElement(std::u16string_view name, int64_t value);
    void UnsignedElement(std::u16string_view name, uint64_t value);
    void WideElement(std::u16string_view name, const char16_t* text);
    void LiteralElement(std::u16string_view name, std::u16string_view literal);

private:
    template <class Integer>
    void AppendDecimal(Integer value) {
        char digits[24];
        char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(static_cast<char*>(digits), end);
    }

    // Whether every ASCII byte converts, on its own, to the same UTF-16 unit
    // in the writer's code page (asked once per writer, on first need): an
    // ASCII text is then escaped and widened in one go.
    bool AsciiConvertsToItself();

    void Pass() {
        sink_(text_);
        text_.clear();
    }

    Env& env_;
    std::u16string text_;
    Sink sink_;
    enum class AsciiRule : unsigned char { kUnknown, kItself, kConverted };
    AsciiRule ascii_ = AsciiRule::kUnknown;
};

}  // namespace hostres
