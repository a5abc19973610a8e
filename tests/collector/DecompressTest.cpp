/*
 * Decodes LZ4 frames and gzip files from fixtures and compares the result with the plain text,
 * which is either a fixture too or is rebuilt by a generator. The LZ4 reader pulls its input
 * through a callback, so the tests choose how the data is split; gzip input is passed whole, with
 * a limit on the output. On damaged input the two differ: the LZ4 reader keeps what it decoded so
 * far and reports failure, while Gunzip returns no value.
 */
#include "collector/files/Decompress.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;

// The text must match byte for byte what the fixtures were packed from, 1500 stanzas for the
// linked LZ4 file and 300 for the dynamic gzip file, so a change of the format string breaks both.
// A stanza with a four-digit number takes 97 characters, well within the buffer; snprintf would
// cut a longer one silently.
std::string Synthetic(int count) {
    std::string text;
    char stanza[160];
    for (int i = 0; i < count; ++i) {
        std::snprintf(
            stanza, sizeof stanza,
            "Package: pkg%04d\nVersion: 1.%d\nArchitecture: amd64\nDescription: synthetic package number %d\n\n", i, i,
            i);
        text += stanza;
    }
    return text;
}

// The output is kept even when decoding failed, so that a test can check it as a prefix.
struct Lz4Result {
    std::string out;
    bool failed = false;
};

// Decodes `data` handing it over `piece` bytes at a time.
Lz4Result Lz4(const std::string& data, size_t piece) {
    size_t pos = 0;
    Lz4FrameReader reader([&](std::string& chunk) {
        if (pos >= data.size()) return false;
        chunk = data.substr(pos, piece);
        pos += chunk.size();
        return true;
    });
    Lz4Result r;
    // Each call adds to the same string, hence the empty body. Next also returns false on an
    // error, so Failed tells the two ends apart.
    while (reader.Next(r.out)) {
    }
    r.failed = reader.Failed();
    return r;
}

TEST(Lz4Frames, TheVariantsOfTheFormat) {
    const std::string expected = Fixture("Packages");
    for (const char* file : {"Packages.lz4", "Packages-linked-checksum.lz4", "Packages-independent.lz4"}) {
        // Pieces of one byte split each header field, block size and checksum over several
        // callbacks.
        for (size_t piece : {1, 3, 64, 1 << 20}) {
            const Lz4Result r = Lz4(Fixture(file), piece);
            EXPECT_FALSE(r.failed) << file << " " << piece;
            EXPECT_EQ(r.out, expected) << file << " " << piece;
        }
    }
    // Linked 64 KiB blocks whose matches reach into the block before.
    const Lz4Result big = Lz4(Fixture("Packages-big-linked.lz4"), 4096);
    EXPECT_FALSE(big.failed);
    EXPECT_EQ(big.out, Synthetic(1500));
}

TEST(Lz4Frames, SkippableAndConcatenatedFrames) {
    const std::string frame = Fixture("Packages.lz4");
    // The length 13 is 4 bytes of magic, 4 of size and 5 of content; it is given because the zero
    // bytes would otherwise end the string. The literal is split since "\x00" directly before
    // "12345" would take the digits into the escape.
    const std::string skippable = std::string(
        "\x50\x2a\x4d\x18\x05\x00\x00\x00"
        "12345",
        13);
    const Lz4Result r = Lz4(skippable + frame + frame, 100);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.out, Fixture("Packages") + Fixture("Packages"));
}

TEST(Lz4Frames, TruncatedInputFailsWithAPrefix) {
    const std::string data = Fixture("Packages-big-linked.lz4");
    const std::string full = Synthetic(1500);
    for (size_t cut = 0; cut < data.size(); cut += 97) {
        const Lz4Result r = Lz4(data.substr(0, cut), 512);
        // A cut at 0 leaves an empty stream, which is no failure; a cut anywhere else must be
        // reported.
        EXPECT_TRUE(r.failed || cut == 0) << cut;
        EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0) << cut;
    }
    EXPECT_FALSE(Lz4("", 10).failed);  // nothing at all is an empty stream
}

TEST(Lz4Frames, CorruptInputNeverReadsOrWritesOutside) {
    EXPECT_TRUE(Lz4("not an lz4 frame", 10).failed);
    EXPECT_TRUE(Lz4(std::string("\x04\x22\x4d\x18\xc0\x40", 6), 10).failed);  // version 3
    const std::string data = Fixture("Packages-big-linked.lz4");
    // Flip bytes all over the compressed data: offsets, lengths and block sizes go wrong.
    for (size_t at = 7; at < data.size(); at += 131) {
        for (unsigned char value : {0x00, 0xff, 0x0f, 0x80}) {
            std::string bad = data;
            bad[at] = static_cast<char>(value);
            const Lz4Result r = Lz4(bad, 4096);
            // A byte may already have had the value, so success is allowed and only the size of
            // the output is bounded.
            EXPECT_LE(r.out.size(), size_t{8} << 20);
        }
    }
}

TEST(Lz4Frames, ChecksumsAndStrayBytesFail) {
    // Counts from the end, 1 being the last byte. The exclusive or changes the byte whatever it
    // was.
    const auto flip = [](std::string data, size_t fromEnd) {
        data[data.size() - fromEnd] = static_cast<char>(data[data.size() - fromEnd] ^ 0x01);
        return data;
    };
    const std::string plain = Fixture("Packages.lz4"), blocks = Fixture("Packages-linked-checksum.lz4");
    EXPECT_TRUE(Lz4(flip(plain, 1), 64).failed);                      // content checksum
    // The frame ends with a 4-byte end mark and the 4-byte content checksum, so the ninth byte
    // from the end is the last one of the block's checksum.
    EXPECT_TRUE(Lz4(flip(blocks, 9), 64).failed);                     // checksum of the last block
    EXPECT_TRUE(Lz4(plain + std::string("\x04\x22", 2), 64).failed);  // a frame begun after the last
}

TEST(Gzip, StoredFixedAndDynamicBlocks) {
    EXPECT_EQ(Gunzip(Fixture("gz-stored.gz"), 1 << 20), Fixture("history.log"));
    EXPECT_EQ(Gunzip(Fixture("gz-fixed.gz"), 1 << 20), Fixture("history.log"));
    const std::string synthetic = Synthetic(300);
    EXPECT_EQ(Gunzip(Fixture("gz-dynamic.gz"), 1 << 20), synthetic);
    EXPECT_EQ(Gunzip(Fixture("gz-multi.gz"), 1 << 20), "first member\nsecond member\n");
}

TEST(Gzip, TruncatedOversizedAndForeignInputIsRefused) {
    const std::string data = Fixture("gz-dynamic.gz");
    // Leaves off at least nine bytes, more than the 8-byte trailer, so each cut falls before the
    // end of the compressed data.
    for (size_t cut = 0; cut + 8 < data.size(); cut += 7)
        EXPECT_EQ(Gunzip(data.substr(0, cut), 1 << 20), std::nullopt) << cut;
    EXPECT_EQ(Gunzip(data, 1000), std::nullopt);  // more than the limit
    EXPECT_EQ(Gunzip("plain text", 1 << 20), std::nullopt);
    EXPECT_EQ(Gunzip("", 1 << 20), std::nullopt);
    const std::string text = Fixture("history.log"), fixed = Fixture("gz-fixed.gz");
    // A gzip member ends with its CRC-32 and its size, 4 bytes each, which is why the cases cut at
    // 8 and 4 from the end.
    const struct {
        std::string input;
        std::optional<std::string> expected;
    } members[] = {
        {fixed + std::string(16, '\0'), text},        // padding after the last member is ignored
        {fixed + fixed.substr(0, 12), std::nullopt},  // a member begun and cut short
        {fixed + fixed.substr(0, fixed.size() - 3), std::nullopt},
        {fixed.substr(0, fixed.size() - 8) + "\x01\x02\x03\x04" + fixed.substr(fixed.size() - 4),
         std::nullopt},                                                          // CRC-32 of another content
        {fixed.substr(0, fixed.size() - 4) + "\x01\x02\x03\x04", std::nullopt},  // another size
    };
    for (const auto& m : members) EXPECT_EQ(Gunzip(m.input, 1 << 20), m.expected) << m.input.size();
    // Starts behind the fixed 10-byte header. A change in an optional field such as the file name
    // does not touch the content, so a result is allowed but must keep to the limit.
    for (size_t at = 10; at < data.size(); at += 13) {
        std::string bad = data;
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        const auto r = Gunzip(bad, 1 << 20);
        if (r) {
            EXPECT_LE(r->size(), size_t{1} << 20);
        }
    }
}

}  // namespace
