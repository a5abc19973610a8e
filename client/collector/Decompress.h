// The two compressed formats that package-manager files come in here: LZ4
// frames (apt keeps its package lists so when configured to) read as a stream
// with bounded memory, and gzip members (rotated logs) read whole up to a cap.
// Both are written defensively: malformed input ends the stream with an
// error, never with a read or write outside the buffers. Checksums are not
// verified (the files are local and were verified when they were written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvncollector::inventory {

// Pulls the next piece of compressed input; returns false at its end.
using InputPull = std::function<bool(std::string& piece)>;

class Lz4FrameReader {
public:
    explicit Lz4FrameReader(InputPull input) : input_(std::move(input)) {}
    // Appends the next decompressed block (at most 4 MiB) to `out`. false at the
    // end of the input or on malformed input (then Failed() tells which).
    bool Next(std::string& out);
    bool Failed() const { return failed_; }

private:
    bool Need(size_t bytes);  // at least `bytes` of unread input, pulling more as needed
    std::string_view Take(size_t bytes);
    bool ReadFrameHeader();
    bool DecodeBlock(std::string_view block);
    bool Fail() {
        failed_ = true;
        return false;
    }

    InputPull input_;
    std::string buffer_;
    size_t pos_ = 0;
    bool inFrame_ = false;
    bool independent_ = false;
    bool blockChecksum_ = false;
    bool contentChecksum_ = false;
    size_t maxBlock_ = 0;
    std::string history_;  // the last 64 KiB of output: matches of linked blocks reach into it
    bool failed_ = false;
};

// The whole content of a gzip file (members concatenated), nullopt when it is
// malformed or decompresses to more than `limit` bytes.
std::optional<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace cvncollector::inventory
