// The byte layout of results kept in the cache directory (StoredResults.h):
// little-endian fixed-width numbers, variable-length counts, and texts as a
// count and their bytes. The reader checks every length against what is left,
// so a cut or damaged file gives false, never a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace cvncollector::cache {

// Appends to a string owned by the caller and held by reference, so the string must outlive the
// writer; what it already holds stays. No type tags are written, so a Reader has to ask for the
// same fields in the same order.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void U32(uint32_t v) { Fixed(v, 4); }
    void U64(uint64_t v) { Fixed(v, 8); }
    void I64(int64_t v) { Fixed(static_cast<uint64_t>(v), 8); }
    // Seven bits per byte, lowest group first; the top bit says that another byte follows. 300
    // becomes 0xAC 0x02, and 0 is the single byte 0x00.
    void Count(uint64_t n) {
        while (n >= 0x80) {
            out_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
            n >>= 7;
        }
        out_.push_back(static_cast<char>(n));
    }
    void Text(std::string_view text) {
        Count(text.size());
        out_.append(text);
    }
    void OptionalU64(const std::optional<uint64_t>& v) {
        U8(v ? 1 : 0);
        if (v) U64(*v);
    }

private:
    // Shifting instead of copying memory keeps the layout independent of the host's byte order.
    void Fixed(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    }
    std::string& out_;
};

// Only views the input, which must outlive the reader and each view that Text hands out. A failed
// call may already have moved past a length or flag, so stop reading after the first false.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool AtEnd() const { return at_ == in_.size(); }
    size_t Left() const { return in_.size() - at_; }

    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = static_cast<uint8_t>(in_[at_++]);
        return true;
    }
    bool U32(uint32_t& v) {
        uint64_t wide = 0;
        if (!Fixed(wide, 4)) return false;
        v = static_cast<uint32_t>(wide);
        return true;
    }
    bool U64(uint64_t& v) { return Fixed(v, 8); }
    bool I64(int64_t& v) {
        uint64_t wide = 0;
        if (!Fixed(wide, 8)) return false;
        v = static_cast<int64_t>(wide);
        return true;
    }
    bool Count(uint64_t& n) {
        n = 0;
        // Ten bytes are enough for 64 bits; a tenth that still announces a successor ends in
        // false.
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t byte = 0;
            if (!U8(byte)) return false;
            n |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    // A count of items of at least `minBytes` each that can still follow.
    bool Items(uint64_t& n, size_t minBytes = 1) { return Count(n) && n <= Left() / (minBytes == 0 ? 1 : minBytes); }
    bool Text(std::string_view& text) {
        uint64_t n = 0;
        // Compared as 64 bits before the casts below, so a huge length cannot be shortened into a
        // plausible one.
        if (!Count(n) || n > Left()) return false;
        text = in_.substr(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return true;
    }
    bool Text(std::string& text) {
        std::string_view view;
        if (!Text(view)) return false;
        text.assign(view);
        return true;
    }
    bool OptionalU64(std::optional<uint64_t>& v) {
        uint8_t present = 0;
        // The writer's flag is 0 or 1; another value means damaged data.
        if (!U8(present) || present > 1) return false;
        v.reset();
        if (present == 0) return true;
        uint64_t value = 0;
        if (!U64(value)) return false;
        v = value;
        return true;
    }

private:
    bool Fixed(uint64_t& v, int bytes) {
        if (Left() < static_cast<size_t>(bytes)) return false;
        v = 0;
        // Without the inner cast a signed char such as 0x80 would be sign-extended and set the
        // higher bytes too.
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[at_ + i])) << (8 * i);
        at_ += static_cast<size_t>(bytes);
        return true;
    }
    std::string_view in_;
    size_t at_ = 0;
};

}  // namespace cvncollector::cache
