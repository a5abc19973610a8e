#include "platform/CodePage.h"

#include <iconv.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Utf8.h"

namespace hostres {

static_assert(std::endian::native == std::endian::little, "UTF-16LE is copied into char16_t as is");

namespace {

// iconv descriptors carry conversion state and may not be shared between threads;
// a small pool per direction lets concurrent callers each take one.
class IconvPool {
public:
    IconvPool(std::string to, std::string from) : to_(std::move(to)), from_(std::move(from)) {}
    // A copy would hold the same descriptors and close them a second time.
    IconvPool(const IconvPool&) = delete;
    IconvPool& operator=(const IconvPool&) = delete;
    // Closes idle descriptors only, so each one taken must have been released before the pool
    // goes.
    ~IconvPool() {
        for (iconv_t cd : free_) iconv_close(cd);
    }

    // The lock covers just the list; opening a new descriptor happens outside it so other threads
    // need not wait. The result may be kInvalid, which the caller must test for and must not
    // release.
    iconv_t Acquire() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                iconv_t cd = free_.back();
                free_.pop_back();
                return cd;
            }
        }
        return iconv_open(to_.c_str(), from_.c_str());
    }

    void Release(iconv_t cd) {
        // Without the reset the next user would start in the state this text ended in. No lock is
        // needed yet, as the descriptor still belongs to the caller alone.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kKept) {
            free_.push_back(cd);
            return;
        }
        iconv_close(cd);
    }

private:
    // Limits the idle descriptors, not those in use: if ten callers convert at once, eight
    // descriptors are kept afterwards and two closed.
    static constexpr size_t kKept = 8;
    const std::string to_;
    const std::string from_;
    std::mutex mutex_;
    std::vector<iconv_t> free_;
};

// iconv_open reports failure with this value, not with null.
const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// Converts `length` bytes; `unit` is the width of one input code unit, skipped
// when iconv rejects it (an invalid sequence or a character the target lacks)
// and `replacement` written in its place. A truncated sequence at the end is
// dropped: a text cut to its field width must not end in a mark.
std::string Convert(IconvPool& pool, const char* data, size_t length, size_t unit, std::string_view replacement = {}) {
    std::string out;
    if (length == 0) return out;
    iconv_t cd = pool.Acquire();
    if (cd == kInvalid) return out;

    out.resize(length * 2 + 16);
    char* in = const_cast<char*>(data);
    size_t inLeft = length;
    size_t used = 0;
    auto grow = [&] { out.resize(out.size() * 2); };
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        used = static_cast<size_t>(outPtr - out.data());
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            grow();
        } else if (errno == EILSEQ) {
            size_t skip = unit < inLeft ? unit : inLeft;
            in += skip;
            inLeft -= skip;
            if (!replacement.empty()) {
                if (out.size() - used < replacement.size()) grow();
                std::memcpy(out.data() + used, replacement.data(), replacement.size());
                used += replacement.size();
            }
        } else {
            break;  // EINVAL: incomplete sequence at the end
        }
    }
    for (;;) {  // flush a stateful encoder's closing sequence
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t r = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        used = static_cast<size_t>(outPtr - out.data());
        if (r == static_cast<size_t>(-1) && errno == E2BIG) {
            grow();
            continue;
        }
        break;
    }
    pool.Release(cd);
    out.resize(used);
    return out;
}

bool IsAscii(std::string_view text) { return AsciiPrefixLength(text) == text.size(); }

// Whether iconv reads `name` as UTF-8 itself (no suffix that changes its rules).
bool NamesUtf8(std::string_view name) {
    std::string bare;
    for (char ch : name) {
        if (ch == '-' || ch == '_') continue;
        bare.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    }
    return bare == "UTF8";
}

class IconvCodePage final : public ICodePage {
public:
    explicit IconvCodePage(const std::string& ansi)
        : ansiName_(ansi),
          ansiToWide_("UTF-16LE", ansi),
          wideToAnsi_(ansi, "UTF-16LE"),
          ansiToUtf8_("UTF-8", ansi),
          utf8ToAnsi_(ansi, "UTF-8") {}

    bool Usable() {
        for (IconvPool* pool : {&ansiToWide_, &wideToAnsi_, &ansiToUtf8_, &utf8ToAnsi_}) {
            iconv_t cd = pool->Acquire();
            if (cd == kInvalid) return false;
            pool->Release(cd);
        }
        asciiIsIdentity_ = AsciiConvertsToItself();
        wellFormedUtf8IsDirect_ = asciiIsIdentity_ && NamesUtf8(ansiName_) && Utf8ConvertsAsDecoded();
        return true;
    }

    std::u16string AnsiToWide(std::string_view ansi) override {
        if (asciiIsIdentity_ && IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
        if (wellFormedUtf8IsDirect_ && IsValidUtf8(ansi)) return utf8::ToUtf16(ansi, utf8::Malformed::kDropped);
        return ToWide(Convert(ansiToWide_, ansi.data(), ansi.size(), 1));
    }
    std::u16string AnsiToWideMarked(std::string_view ansi) override {
        if (asciiIsIdentity_ && IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
        if (wellFormedUtf8IsDirect_ && IsValidUtf8(ansi)) return utf8::ToUtf16(ansi, utf8::Malformed::kDropped);
        static constexpr char kReplacementCharacter[] = "\xFD\xFF";  // U+FFFD in UTF-16LE
        return ToWide(Convert(ansiToWide_, ansi.data(), ansi.size(), 1, std::string_view(kReplacementCharacter, 2)));
    }
    std::string WideToAnsi(std::u16string_view wide) override {
        return Convert(wideToAnsi_, reinterpret_cast<const char*>(wide.data()), wide.size() * 2, 2);
    }
    std::string AnsiToUtf8(std::string_view ansi) override { return Convert(ansiToUtf8_, ansi.data(), ansi.size(), 1); }
    std::string Utf8ToAnsi(std::string_view utf8) override { return Convert(utf8ToAnsi_, utf8.data(), utf8.size(), 1); }

private:
    // Most texts are plain ASCII, and iconv costs far more than they need: where
    // every ASCII byte converts, on its own, to the same code unit, no byte can
    // change a shift state either, so any ASCII text converts to itself widened.
    bool AsciiConvertsToItself() {
        for (int byte = 0; byte < 0x80; ++byte) {
            const char in = static_cast<char>(byte);
            const std::string wide = Convert(ansiToWide_, &in, 1, 1);
            if (wide.size() != 2 || static_cast<unsigned char>(wide[0]) != byte || wide[1] != '\0') return false;
        }
        return true;
    }

    // Well-formed UTF-8 decodes one way only: where the code page is UTF-8, such
    // a text is converted here rather than through iconv (which then sees only
    // malformed texts). Checked against iconv once, on the forms at the edges.
    bool Utf8ConvertsAsDecoded() {
        static constexpr const char* kProbes[] = {
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD",
            "\xEF\xBB\xBF\xEF\xBB\xBF",                          // byte order marks, leading and inner
            "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90",              // noncharacters
            "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80",  // beyond the BMP: surrogate pairs
            "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9",
        };
        for (const char* probe : kProbes) {
            const std::string_view text(probe);
            if (ToWide(Convert(ansiToWide_, text.data(), text.size(), 1)) !=
                utf8::ToUtf16(text, utf8::Malformed::kDropped))
                return false;
        }
        return true;
    }

    static std::u16string ToWide(const std::string& bytes) {
        // Rounds down, so an odd last byte would be dropped.
        std::u16string wide(bytes.size() / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        return wide;
    }

    const std::string ansiName_;
    IconvPool ansiToWide_;
    IconvPool wideToAnsi_;
    IconvPool ansiToUtf8_;
    IconvPool utf8ToAnsi_;
    bool asciiIsIdentity_ = false;
    bool wellFormedUtf8IsDirect_ = false;
};

}  // namespace

// Returns null when iconv cannot convert in one of the four directions, for instance for an
// unknown name.
std::unique_ptr<ICodePage> MakeIconvCodePage(const std::string& ansiName) {
    auto codePage = std::make_unique<IconvCodePage>(ansiName);
    if (!codePage->Usable()) return nullptr;
    return codePage;
}

std::u16string Utf8ToUtf16(std::string_view utf8) { return utf8::ToUtf16(utf8, utf8::Malformed::kDropped); }

std::string Utf16ToUtf8(std::u16string_view utf16) { return utf8::FromUtf16(utf16, utf8::Malformed::kDropped); }

bool IsValidUtf8(std::string_view bytes) { return utf8::IsValid(bytes.substr(AsciiPrefixLength(bytes))); }

}  // namespace hostres
