// Writing collected texts into record fields: UTF-8 from the system becomes
// the ANSI code page of the platform and is cut within the field, at a
// character boundary, always terminated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvncollector {

// While alive, the texts written on this thread take the code page named when
// it was made: a getter call reads $CVN_ANSI_CODEPAGE once, not for every field
// of every record.
class CodePageOfCall {
public:
    CodePageOfCall();
    ~CodePageOfCall();
    CodePageOfCall(const CodePageOfCall&) = delete;
    CodePageOfCall& operator=(const CodePageOfCall&) = delete;

private:
    std::string name_;
    const std::string* outer_;
};

// The text in the ANSI code page ($CVN_ANSI_CODEPAGE, else UTF-8); characters
// the code page cannot hold become "?".
std::string ToAnsi(std::string_view utf8);

// Copies at most `width - 1` bytes of `ansi` (never half a character of the
// code page) and zero-fills the rest of the field.
void PutAnsi(char* field, size_t width, std::string_view ansi);

template <size_t N>
void SetText(char (&field)[N], std::string_view utf8) {
    PutAnsi(field, N, ToAnsi(utf8));
}

}  // namespace cvncollector
