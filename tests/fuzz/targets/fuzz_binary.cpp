// The binary inputs of the collector: utmp/wtmp records, monitor EDID blocks,
// module signatures (PKCS#7 in DER) and ELF .modinfo sections, LZ4 frames and
// gzip members of apt's files, and the kept pci.ids names.
// Input: one byte that picks the parser, then its bytes.
#include "collector/files/Decompress.h"
#include "collector/logs/WtmpEvents.h"
#include "collector/machine/HardwareSummary.h"
#include "collector/machine/KernelModules.h"
#include "collector/machine/SysfsDevices.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;
using namespace cvncollector::inventory;

namespace {

// Runs one binary parser per input, picked by the first byte through kParsers, and checks what can
// be known without a reference decoder: record counts, terminators, size limits and agreement
// between two runs. LZ4 input is decoded twice with different piece sizes, and kept names are
// encoded again and decoded. This cap of 8 MiB bounds the LZ4 output, since a small frame can
// expand greatly.
constexpr size_t kOutputCap = size_t{8} << 20;

void Utmp(std::string_view bytes) {
    const std::vector<UtmpEntry> entries = ParseUtmp(bytes);
    // The division rounds down, so a partial record at the end must not yield an entry.
    fuzz::Require(entries.size() == bytes.size() / kUtmpRecordSize, "utmp records lost or added");
    WtmpFolder folder;
    folder.Add(entries);
    const auto records = PowerEventRecords(PowerEvents(entries), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0)
            fuzz::Require(records[i].RecordNumber > records[i - 1].RecordNumber, "wtmp record numbers do not increase");
        // reserved0 holds two texts back to back, the source and then the message. Each is
        // searched within its own width, because a search of the whole array would accept a
        // terminator from the other one.
        fuzz::Require(std::memchr(records[i].reserved0, 0, kEventSourceWidth) != nullptr,
                      "event source without terminator");
        fuzz::Require(std::memchr(records[i].reserved0 + kEventSourceWidth, 0, kEventMessageWidth) != nullptr,
                      "event message without terminator");
        fuzz::FieldOf(records[i].EventTime);
        fuzz::FieldOf(records[i].EventDate);
    }
}

void Edid(std::string_view bytes) {
    if (const auto m = ParseEdid(bytes)) fuzz::Require(bytes.size() >= 128, "an EDID shorter than its block");
}

void Signature(std::string_view bytes) {
    modules::ParsePkcs7Signer(bytes);
    modules::SignerFromModuleTail(bytes);
}

void Modinfo(std::string_view bytes) {
    const modules::RangeReader read = [&](uint64_t offset, size_t length) -> std::optional<std::string> {
        // substr throws for a start past the end, so such offsets answer nullopt. An offset equal
        // to the size gives an empty string, and a range running over the end is shortened.
        if (offset > bytes.size()) return std::nullopt;
        return std::string(bytes.substr(static_cast<size_t>(offset), length));
    };
    for (const char* key : {"author", "license", "description"}) modules::ModinfoValues(read, key);
}

struct Lz4Result {
    std::string out;
    bool failed = false;
};

Lz4Result Lz4(std::string_view data, size_t piece) {
    size_t pos = 0;
    Lz4FrameReader reader([&](std::string& chunk) {
        if (pos >= data.size()) return false;
        chunk = std::string(data.substr(pos, piece));
        // Advances by what was really taken, as the last piece can be shorter than the rest.
        pos += chunk.size();
        return true;
    });
    Lz4Result r;
    // The cap is tested before each call, so the output can end somewhat above it.
    while (r.out.size() < kOutputCap && reader.Next(r.out)) {
    }
    r.failed = reader.Failed();
    return r;
}

// A frame decodes the same however its input arrives.
void Lz4Frames(std::string_view bytes) {
    const Lz4Result whole = Lz4(bytes, bytes.size() + 1);
    // Runs stopped by the cap may have stopped at different points, so their outputs are not
    // comparable.
    if (whole.out.size() >= kOutputCap) return;
    const Lz4Result small = Lz4(bytes, 7);
    fuzz::Require(whole.failed == small.failed, "an LZ4 stream fails or not by how it is fed");
    if (!whole.failed) fuzz::Require(whole.out == small.out, "an LZ4 stream decodes by how it is fed");
}

void Gzip(std::string_view bytes) {
    if (const auto out = Gunzip(bytes, 1 << 20)) fuzz::Require(out->size() <= (1 << 20), "gunzip past its limit");
}

void KeptNames(std::string_view bytes) {
    IdsNames names;
    if (!names.Decode(bytes)) return;
    std::string again;
    names.Encode(again);
    IdsNames copy;
    fuzz::Require(copy.Decode(again), "kept names that were decoded do not decode again");
}

// The order gives the first byte its meaning, modulo 7: byte 9 picks index 2, Signature.
// Reordering or adding entries changes what saved inputs test.
constexpr void (*kParsers[])(std::string_view) = {Utmp, Edid, Signature, Modinfo, Lz4Frames, Gzip, KeptNames};

}  // namespace

FUZZ_PARSER_TARGET(kParsers)
