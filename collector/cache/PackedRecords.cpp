/*
 * Packs fixed-size records as pairs of counts, zeros then literal bytes, and unpacks them again.
 * The packed bytes carry no record boundaries: a reader must know the record size, and passes the
 * position at from one record to the next. Unpacking checks bounds as it goes, while DecodePacked
 * walks the whole text through PackedWhole before accepting it.
 */
#include "collector/cache/PackedRecords.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "collector/cache/CacheCodec.h"

namespace cvncollector::cache {

namespace {

// Seven bits per byte, lowest first, with the high bit meaning that more follow: 300 becomes 0xAC
// 0x02.
void PutCount(size_t n, std::string& into) {
    while (n >= 0x80) {
        into.push_back(static_cast<char>(0x80 | (n & 0x7f)));
        n >>= 7;
    }
    into.push_back(static_cast<char>(n));
}

bool GetCount(std::string_view packed, size_t& at, size_t& n) {
    n = 0;
    // Fails when the input ends inside a count, or when a tenth byte still asks for more.
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= packed.size()) return false;
        const auto byte = static_cast<unsigned char>(packed[at++]);
        n |= static_cast<size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace

// Pairs of (zeros, literal bytes) until the record is full. Records are
// kilobytes of mostly empty fixed-width texts: zeros are skipped a word at a
// time and a literal ends at the next zero memchr finds.
void PackBytes(const void* data, size_t size, std::string& into) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t i = 0;
    // The eight bytes 0 0 0 A B 0 0 0 give the pairs (3, 2) and (3, 0), six bytes in all. Only a
    // record that ends in zeros has a pair without literal bytes.
    while (i < size) {
        size_t end = i;
        for (uint64_t word = 0; end + sizeof word <= size && (std::memcpy(&word, p + end, sizeof word), word == 0);)
            end += sizeof word;
        while (end < size && p[end] == 0) ++end;
        const size_t zeros = end - i;
        i = end;
        const void* zero = end < size ? std::memchr(p + end, 0, size - end) : nullptr;
        const size_t literal =
            (zero == nullptr ? size : static_cast<size_t>(static_cast<const unsigned char*>(zero) - p)) - i;
        PutCount(zeros, into);
        PutCount(literal, into);
        into.append(reinterpret_cast<const char*>(p + i), literal);
        i += literal;
    }
}

uint64_t PackedRecords::NextStamp() {
    static std::atomic<uint64_t> last{0};
    // Stamps start at 1, which leaves 0 free to mean that there is none. Relaxed order is enough,
    // since uniqueness comes from the atomic addition alone.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool UnpackBytes(std::string_view packed, size_t& at, void* data, size_t size) {
    return UnpackLeading(packed, at, data, size, size);
}

bool UnpackLeading(std::string_view packed, size_t& at, void* data, size_t kept, size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    // Writes bytes [from, from + n) of the record, the part of them below `kept`.
    auto put = [&](size_t from, const void* bytes, size_t n) {
        if (from >= kept) return;
        const size_t inside = std::min(n, kept - from);
        if (bytes == nullptr) std::memset(p + from, 0, inside);
        else std::memcpy(p + from, bytes, inside);
    };
    size_t i = 0;
    while (i < size) {
        size_t zeros = 0, literal = 0;
        // The order of these tests matters: zeros must be known to fit before size - i - zeros is
        // computed, or it could wrap.
        if (!GetCount(packed, at, zeros) || !GetCount(packed, at, literal) || zeros > size - i ||
            literal > size - i - zeros || literal > packed.size() - at) {
            // Zeroes the rest of the kept part, so that a malformed record leaves no uninitialised
            // bytes in a malloc'd target.
            put(i, nullptr, size - i);
            return false;
        }
        put(i, nullptr, zeros);
        i += zeros;
        put(i, packed.data() + at, literal);
        // Moves past the literal bytes even when put dropped them, so that at ends at the next
        // record whatever kept is.
        at += literal;
        i += literal;
    }
    return true;
}

bool PackedWhole(std::string_view packed, size_t count, size_t size) {
    // Records of no bytes would pass the loop below for any count, so only the empty list is
    // accepted.
    if (size == 0) return count == 0 && packed.empty();
    size_t at = 0;
    for (size_t n = 0; n < count; ++n) {
        size_t i = 0;
        while (i < size) {
            size_t zeros = 0, literal = 0;
            if (!GetCount(packed, at, zeros) || !GetCount(packed, at, literal) || zeros > size - i ||
                literal > size - i - zeros || literal > packed.size() - at)
                return false;
            // Only the last pair of a record may be without literal bytes.
            if (literal == 0 && i + zeros != size) return false;
            at += literal;
            i += zeros + literal;
        }
    }
    // Bytes left over after the last record also make the text invalid.
    return at == packed.size();
}

void EncodePacked(const PackedRecords& records, size_t recordSize, std::string& out) {
    Writer w(out);
    w.U8(records.ok ? 1 : 0);
    w.Count(recordSize);
    w.Count(records.count);
    w.Text(records.bytes);
}

bool DecodePacked(std::string_view in, size_t recordSize, PackedRecords& out) {
    Reader r(in);
    uint8_t ok = 0;
    uint64_t size = 0, count = 0;
    std::string_view bytes;
    if (!r.U8(ok) || ok > 1 || !r.Count(size) || size != recordSize || !r.Count(count) || !r.Text(bytes) || !r.AtEnd())
        return false;
    // Every record takes two bytes at least: a count past that cannot be right.
    if (count > bytes.size() / 2 || !PackedWhole(bytes, static_cast<size_t>(count), recordSize)) return false;
    // out is changed only once every check has passed. The stamp is not part of the encoding, so
    // out keeps the one it already has.
    out.ok = ok == 1;
    out.count = static_cast<size_t>(count);
    out.bytes.assign(bytes);
    return true;
}

}  // namespace cvncollector::cache
