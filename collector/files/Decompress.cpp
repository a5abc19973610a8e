#include "collector/files/Decompress.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>

namespace cvncollector::inventory {

namespace {

constexpr size_t kPiece = 64 * 1024;

}  // namespace

void Lz4FrameReader::FreeContext::operator()(LZ4F_dctx_s* context) const { LZ4F_freeDecompressionContext(context); }

Lz4FrameReader::Lz4FrameReader(InputPull input) : input_(std::move(input)) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        LZ4F_freeDecompressionContext(context);
        failed_ = true;
        return;
    }
    context_.reset(context);
}

bool Lz4FrameReader::Next(std::string& out) {
    if (failed_ || ended_) return false;
    const size_t start = out.size();
    for (;;) {
        // The decoder may still hold output of input it has taken, so it is
        // asked before more input is pulled.
        size_t taken = buffer_.size() - pos_;
        size_t made = kPiece;
        out.resize(start + kPiece);
        const size_t result =
            LZ4F_decompress(context_.get(), out.data() + start, &made, buffer_.data() + pos_, &taken, nullptr);
        out.resize(start + (LZ4F_isError(result) ? 0 : made));
        if (LZ4F_isError(result)) return Fail();
        pos_ += taken;
        // Asked with nothing to do, the decoder names the size of a frame header
        // even between frames: only a call that did something tells where it is.
        if (taken > 0 || made > 0) expected_ = result;
        if (made > 0) return true;
        if (pos_ < buffer_.size()) {
            if (taken == 0) return Fail();  // no progress: cannot happen with a sane decoder
            continue;
        }
        buffer_.clear();
        pos_ = 0;
        if (!input_(buffer_)) {
            ended_ = true;
            // Input that ends inside a frame (or stray bytes after the last) was cut.
            return expected_ == 0 ? false : Fail();
        }
    }
}

std::optional<std::string> Gunzip(std::string_view data, size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    // zlib takes at most 4 GiB of input at a time.
    constexpr size_t kFeed = size_t{1} << 30;
    size_t fed = 0;
    std::string out;
    for (;;) {
        if (z.avail_in == 0 && fed < data.size()) {
            const size_t n = std::min(kFeed, data.size() - fed);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));  // only read
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        // Room for one byte past the limit tells an oversized file apart.
        const size_t room = std::min(kPiece, limit - out.size() + 1);
        const size_t old = out.size();
        out.resize(old + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.resize(old + room - z.avail_out);
        if (out.size() > limit) return std::nullopt;
        if (rc == Z_STREAM_END) {
            // Another member may follow; anything else after a member is ignored, as gzip does.
            const size_t next = fed - z.avail_in;
            if (data.size() - next < 2 || static_cast<unsigned char>(data[next]) != 0x1f ||
                static_cast<unsigned char>(data[next + 1]) != 0x8b)
                return out;
            if (inflateReset(&z) != Z_OK) return std::nullopt;
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed < data.size()) continue;
        return std::nullopt;  // malformed, a checksum that does not match, or cut short
    }
}

}  // namespace cvncollector::inventory
