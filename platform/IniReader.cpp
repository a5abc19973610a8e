/*
 * Answers one INI lookup by reading the file anew on each call, so edits to the file show up at
 * the next lookup. The bytes are read up to a limit, decoded to UTF-16 and scanned line by line
 * until the key turns up in the wanted section. The default comes back when the file can't be read
 * or the scan finds no match. The helpers pass views into the decoded text, which must therefore
 * outlive the scan.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"

namespace hostres {

namespace {

// At most `limit` bytes of a regular file; `cut` tells whether there was more.
bool ReadBounded(const std::string& path, size_t limit, std::string& bytes, bool& cut) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Checking the open descriptor rather than the path ties the answer to the very file that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // The extra byte tells a longer file from one that exactly fills the limit: with a limit of
    // 10, an 11th byte means cut.
    bytes.resize(limit + 1);
    size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and the bytes read so far are still
        // used.
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    cut = used > limit;
    bytes.resize(cut ? limit : used);
    return true;
}

std::u16string Utf16Bytes(std::string_view bytes, bool bigEndian) {
    // An odd last byte is dropped: 5 bytes give 2 code units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        text[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    return text;
}

std::u16string Decode(std::string_view bytes, ICodePage& codePage) {
    // The mark has to go, or it would stand before the "[" of a header on the first line and hide
    // it.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToUtf16(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return Utf16Bytes(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return Utf16Bytes(bytes.substr(2), true);
    // Without a mark: UTF-8 when it is well-formed, else the ANSI code page as on Windows.
    if (IsValidUtf8(bytes)) return Utf8ToUtf16(bytes);
    return codePage.AnsiToWide(bytes);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds A to Z only; other letters must match exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// Removes one matching pair. The size check keeps a lone quote character from counting as both
// ends. Callers trim first, so blanks inside the quotes survive.
std::u16string_view Unquote(std::u16string_view value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::u16string LinuxIniReader::GetString(const std::string& filePath, std::u16string_view section,
                                         std::u16string_view key, std::u16string_view defaultValue) {
    std::string bytes;
    bool cut = false;
    if (!ReadBounded(codePage_.AnsiToUtf8(filePath), kMaxFileBytes, bytes, cut)) return std::u16string(defaultValue);
    std::u16string text = Decode(bytes, codePage_);
    // The last line of a cut file may be incomplete, so the text ends at its last newline; without
    // one, nothing is left.
    if (cut) text.resize(text.rfind(u'\n') == std::u16string::npos ? 0 : text.rfind(u'\n'));

    const std::u16string_view wantedSection = Trim(section);
    const std::u16string_view wantedKey = Trim(key);
    bool inSection = false;
    bool seenSection = false;
    std::u16string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find(u'\n');
        const std::u16string_view line = Trim(rest.substr(0, end));
        // The npos case needs its own branch: npos + 1 wraps to 0 and the loop would scan the last
        // line forever.
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            // Only the first section of that name counts.
            if (seenSection) break;
            const size_t close = line.find(u']');
            // For "[Main]" the bracket is at 5, so 4 characters are taken from index 1. Without
            // "]" the name runs to the end of the line.
            inSection = EqualNoCase(Trim(line.substr(1, close == std::u16string_view::npos ? close : close - 1)),
                                    wantedSection);
            seenSection = inSection;
            continue;
        }
        if (!inSection) continue;
        const size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos) continue;
        if (EqualNoCase(Trim(line.substr(0, equals)), wantedKey)) {
            // The first match wins, and only the first "=" splits: "k=a=b" gives "a=b". A key with
            // nothing after "=" gives an empty string, not the default.
            return std::u16string(Unquote(Trim(line.substr(equals + 1))));
        }
    }
    return std::u16string(defaultValue);
}

}  // namespace hostres
