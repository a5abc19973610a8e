#include "client/collector/Decompress.h"

#include <cstring>
#include <vector>

namespace cvncollector::inventory {

namespace {

constexpr size_t kWindow = 64 * 1024;

uint32_t Le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

bool Lz4FrameReader::Need(size_t bytes) {
    while (buffer_.size() - pos_ < bytes) {
        if (pos_ > 0) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        std::string piece;
        if (!input_(piece)) return false;
        buffer_ += piece;
    }
    return true;
}

std::string_view Lz4FrameReader::Take(size_t bytes) {
    const std::string_view view(buffer_.data() + pos_, bytes);
    pos_ += bytes;
    return view;
}

bool Lz4FrameReader::ReadFrameHeader() {
    if (!Need(7)) return Fail();
    const auto flags = static_cast<unsigned char>(buffer_[pos_ + 4]);
    const auto descriptor = static_cast<unsigned char>(buffer_[pos_ + 5]);
    if ((flags >> 6) != 1 || (flags & 0x02) != 0 || (flags & 0x01) != 0) return Fail();  // version 1, no dictionary
    const unsigned sizeId = (descriptor >> 4) & 7;
    if (sizeId < 4 || (descriptor & 0x8f) != 0) return Fail();
    independent_ = (flags & 0x20) != 0;
    blockChecksum_ = (flags & 0x10) != 0;
    contentChecksum_ = (flags & 0x04) != 0;
    maxBlock_ = size_t{1} << (8 + 2 * sizeId);
    const size_t headerSize = 4 + 2 + ((flags & 0x08) != 0 ? 8 : 0) + 1;
    if (!Need(headerSize)) return Fail();
    Take(headerSize);
    history_.clear();
    inFrame_ = true;
    return true;
}

bool Lz4FrameReader::DecodeBlock(std::string_view block) {
    const auto* in = reinterpret_cast<const unsigned char*>(block.data());
    const size_t n = block.size();
    const size_t start = history_.size();
    size_t i = 0;
    const auto extend = [&](size_t& length) {
        unsigned char b = 0;
        do {
            if (i >= n) return false;
            b = in[i++];
            length += b;
            if (length > maxBlock_) return false;
        } while (b == 255);
        return true;
    };
    for (;;) {
        if (i >= n) return Fail();
        const unsigned token = in[i++];
        size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return Fail();
        if (literals > n - i || history_.size() - start + literals > maxBlock_) return Fail();
        history_.append(block.data() + i, literals);
        i += literals;
        if (i == n) return true;  // the last sequence has literals only
        if (n - i < 2) return Fail();
        const size_t offset = size_t{in[i]} | size_t{in[i + 1]} << 8;
        i += 2;
        size_t match = token & 15;
        if (match == 15 && !extend(match)) return Fail();
        match += 4;
        if (offset == 0 || offset > history_.size() || history_.size() - start + match > maxBlock_) return Fail();
        const size_t old = history_.size();
        history_.resize(old + match);
        char* to = history_.data() + old;
        const char* from = to - offset;
        if (offset >= match) {
            std::memcpy(to, from, match);
        } else {
            for (size_t k = 0; k < match; ++k) to[k] = from[k];  // overlapping: repeats the last `offset` bytes
        }
    }
}

bool Lz4FrameReader::Next(std::string& out) {
    if (failed_) return false;
    for (;;) {
        if (!inFrame_) {
            if (!Need(4)) {
                if (buffer_.size() != pos_) return Fail();  // a few stray bytes after the last frame
                return false;
            }
            const uint32_t magic = Le32(buffer_.data() + pos_);
            if (magic == 0x184D2204) {
                if (!ReadFrameHeader()) return false;
            } else if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
                if (!Need(8)) return Fail();
                uint64_t skip = Le32(buffer_.data() + pos_ + 4);
                Take(8);
                while (skip > 0) {
                    if (buffer_.size() == pos_ && !Need(1)) return Fail();
                    const size_t now = static_cast<size_t>(std::min<uint64_t>(skip, buffer_.size() - pos_));
                    Take(now);
                    skip -= now;
                }
                continue;
            } else {
                return Fail();
            }
        }
        if (!Need(4)) return Fail();
        const uint32_t word = Le32(buffer_.data() + pos_);
        Take(4);
        if (word == 0) {  // end of the frame
            if (contentChecksum_) {
                if (!Need(4)) return Fail();
                Take(4);
            }
            inFrame_ = false;
            continue;
        }
        const bool stored = (word & 0x80000000u) != 0;
        const size_t size = word & 0x7FFFFFFFu;
        if (size > maxBlock_) return Fail();
        const size_t checksum = blockChecksum_ ? 4 : 0;
        if (!Need(size + checksum)) return Fail();
        const std::string_view block = Take(size);
        Take(checksum);
        const size_t start = history_.size();
        if (stored) history_.append(block);
        else if (!DecodeBlock(block)) return false;
        out.append(history_, start, std::string::npos);
        if (independent_) history_.clear();
        else if (history_.size() > kWindow) history_.erase(0, history_.size() - kWindow);
        return true;
    }
}

namespace {

// Inflate (RFC 1951), decoding one code bit at a time: the gzip files read here
// are small logs, so simplicity wins over speed.
class Inflater {
public:
    Inflater(std::string_view in, size_t pos, std::string& out, size_t limit)
        : in_(in), pos_(pos), out_(out), limit_(limit) {}

    bool Run() {
        bool last = false;
        while (!last) {
            int bit = 0;
            if (!Bits(1, bit)) return false;
            last = bit != 0;
            int type = 0;
            if (!Bits(2, type)) return false;
            bool ok = false;
            if (type == 0) ok = Stored();
            else if (type == 1) ok = Fixed();
            else if (type == 2) ok = Dynamic();
            if (!ok) return false;
        }
        return true;
    }
    // The byte after the deflate stream.
    size_t End() const { return pos_; }

private:
    struct Huffman {
        short count[16] = {};
        std::vector<short> symbol;
    };

    bool Bits(int need, int& value) {
        long v = bitBuffer_;
        while (bitCount_ < need) {
            if (pos_ >= in_.size()) return false;
            v |= static_cast<long>(static_cast<unsigned char>(in_[pos_++])) << bitCount_;
            bitCount_ += 8;
        }
        bitBuffer_ = v >> need;
        bitCount_ -= need;
        value = static_cast<int>(v & ((1L << need) - 1));
        return true;
    }

    bool Stored() {
        bitBuffer_ = 0;
        bitCount_ = 0;
        if (in_.size() - pos_ < 4) return false;
        const auto* b = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
        const unsigned length = b[0] | b[1] << 8;
        if (static_cast<unsigned>(b[2] | b[3] << 8) != (~length & 0xffffu)) return false;
        pos_ += 4;
        if (in_.size() - pos_ < length || out_.size() + length > limit_) return false;
        out_.append(in_.data() + pos_, length);
        pos_ += length;
        return true;
    }

    // Canonical code from lengths; false when the lengths over-subscribe the code space.
    static bool Build(Huffman& h, const short* lengths, int n) {
        for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
        if (h.count[0] == n) return true;  // no codes: decoding any symbol fails
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left <<= 1;
            left -= h.count[len];
            if (left < 0) return false;
        }
        short offsets[16] = {};
        for (int len = 1; len < 15; ++len) offsets[len + 1] = static_cast<short>(offsets[len] + h.count[len]);
        h.symbol.assign(n, 0);
        for (int i = 0; i < n; ++i)
            if (lengths[i] != 0) h.symbol[offsets[lengths[i]]++] = static_cast<short>(i);
        return true;
    }

    bool Decode(const Huffman& h, int& symbol) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            int bit = 0;
            if (!Bits(1, bit)) return false;
            code |= bit;
            const int count = h.count[len];
            if (code - count < first) {
                symbol = h.symbol[index + (code - first)];
                return true;
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return false;
    }

    bool Codes(const Huffman& lengths, const Huffman& distances) {
        static constexpr short kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr short kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static constexpr short kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                    33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static constexpr short kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int symbol = 0;
            if (!Decode(lengths, symbol)) return false;
            if (symbol < 256) {
                if (out_.size() >= limit_) return false;
                out_.push_back(static_cast<char>(symbol));
                continue;
            }
            if (symbol == 256) return true;
            symbol -= 257;
            if (symbol >= 29) return false;
            int extra = 0;
            if (!Bits(kLengthExtra[symbol], extra)) return false;
            const size_t length = static_cast<size_t>(kLengthBase[symbol] + extra);
            if (!Decode(distances, symbol) || symbol >= 30) return false;
            if (!Bits(kDistanceExtra[symbol], extra)) return false;
            const size_t distance = static_cast<size_t>(kDistanceBase[symbol] + extra);
            if (distance > out_.size() || out_.size() + length > limit_) return false;
            for (size_t k = 0; k < length; ++k) out_.push_back(out_[out_.size() - distance]);
        }
    }

    bool Fixed() {
        short lengths[288 + 30];
        int i = 0;
        for (; i < 144; ++i) lengths[i] = 8;
        for (; i < 256; ++i) lengths[i] = 9;
        for (; i < 280; ++i) lengths[i] = 7;
        for (; i < 288; ++i) lengths[i] = 8;
        for (; i < 288 + 30; ++i) lengths[i] = 5;
        Huffman literal, distance;
        return Build(literal, lengths, 288) && Build(distance, lengths + 288, 30) && Codes(literal, distance);
    }

    bool Dynamic() {
        static constexpr short kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int nlen = 0, ndist = 0, ncode = 0;
        if (!Bits(5, nlen) || !Bits(5, ndist) || !Bits(4, ncode)) return false;
        nlen += 257;
        ndist += 1;
        ncode += 4;
        if (nlen > 286 || ndist > 30) return false;
        short lengths[320] = {};
        for (int i = 0; i < ncode; ++i) {
            int v = 0;
            if (!Bits(3, v)) return false;
            lengths[kOrder[i]] = static_cast<short>(v);
        }
        Huffman codeLengths;
        if (!Build(codeLengths, lengths, 19)) return false;
        int index = 0;
        while (index < nlen + ndist) {
            int symbol = 0;
            if (!Decode(codeLengths, symbol)) return false;
            if (symbol < 16) {
                lengths[index++] = static_cast<short>(symbol);
                continue;
            }
            short value = 0;
            int repeat = 0;
            if (symbol == 16) {
                if (index == 0) return false;
                value = lengths[index - 1];
                if (!Bits(2, repeat)) return false;
                repeat += 3;
            } else if (symbol == 17) {
                if (!Bits(3, repeat)) return false;
                repeat += 3;
            } else {
                if (!Bits(7, repeat)) return false;
                repeat += 11;
            }
            if (index + repeat > nlen + ndist) return false;
            while (repeat-- > 0) lengths[index++] = value;
        }
        if (lengths[256] == 0) return false;  // no end-of-block code
        Huffman literal, distance;
        return Build(literal, lengths, nlen) && Build(distance, lengths + nlen, ndist) && Codes(literal, distance);
    }

    std::string_view in_;
    size_t pos_;
    std::string& out_;
    size_t limit_;
    long bitBuffer_ = 0;
    int bitCount_ = 0;
};

}  // namespace

std::optional<std::string> Gunzip(std::string_view data, size_t limit) {
    std::string out;
    size_t pos = 0;
    bool any = false;
    while (data.size() - pos >= 18 && static_cast<unsigned char>(data[pos]) == 0x1f &&
           static_cast<unsigned char>(data[pos + 1]) == 0x8b) {
        if (data[pos + 2] != 8) return std::nullopt;
        const auto flags = static_cast<unsigned char>(data[pos + 3]);
        size_t at = pos + 10;
        if (flags & 0x04) {  // extra field
            if (data.size() - at < 2) return std::nullopt;
            const size_t length = static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
            at += 2;
            if (data.size() - at < length) return std::nullopt;
            at += length;
        }
        for (unsigned mask : {0x08u, 0x10u}) {  // name, comment: NUL-terminated
            if ((flags & mask) == 0) continue;
            const size_t nul = data.find('\0', at);
            if (nul == std::string_view::npos) return std::nullopt;
            at = nul + 1;
        }
        if (flags & 0x02) at += 2;  // header checksum
        if (at > data.size()) return std::nullopt;
        Inflater inflater(data, at, out, limit);
        if (!inflater.Run()) return std::nullopt;
        pos = inflater.End() + 8;  // CRC-32 and size
        if (pos > data.size()) return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

}  // namespace cvncollector::inventory
