// The two compressed formats that package-manager files come in here: LZ4
// frames (apt keeps its package lists so when configured to) read as a stream
// with bounded memory, and gzip members (rotated logs) read whole up to a cap.
// The decoding is liblz4's and zlib's; malformed input, or a checksum that
// does not match, ends the stream with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct LZ4F_dctx_s;

namespace cvncollector::inventory {

// Pulls the next piece of compressed input; returns false at its end.
using InputPull = std::function<bool(std::string& piece)>;

class Lz4FrameReader {
public:
    explicit Lz4FrameReader(InputPull input);
    // Appends the next piece of decompressed output (at most 64 KiB) to `out`.
    // false at the end of the input or on malformed input (then Failed() tells which).
    bool Next(std::string& out);
    bool Failed() const { return failed_; }

private:
    struct FreeContext {
        void operator()(LZ4F_dctx_s* context) const;
    };
    bool Fail() {
        failed_ = true;
        return false;
    }

    InputPull input_;
    std::unique_ptr<LZ4F_dctx_s, FreeContext> context_;
    std::string buffer_;  // the input piece being decoded
    size_t pos_ = 0;
    size_t expected_ = 0;  // input the decoder still wants: 0 between frames
    bool ended_ = false;
    bool failed_ = false;
};

// The whole content of a gzip file (members concatenated), nullopt when it is
// malformed or decompresses to more than `limit` bytes.
std::optional<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace cvncollector::inventory
