// The serial number of the system disk from its 512-byte ATA IDENTIFY block:
// the cleaning of the drive's padded text and the copy into the caller's buffer.
// Input: the block (zero-filled to 512 bytes), then one byte for the buffer size.
#include <array>
#include <memory>

#include "hoststate/CHostHDSerial.h"
#include "tests/fuzz/targets/FuzzSupport.h"

namespace {

class BlockProbe final : public hostres::IHostProbe {
public:
    explicit BlockProbe(const std::array<uint8_t, 512>& block) : block_(block) {}
    bool ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) override {
        block = block_;
        return true;
    }
    std::optional<std::string> ReadSystemDiskSerial() override { return std::nullopt; }
    bool ReadOsProduct(std::u16string&, std::u16string&) override { return false; }
    std::optional<int64_t> ReadOsInstallTime() override { return std::nullopt; }

private:
    const std::array<uint8_t, 512>& block_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<uint8_t, 512> block{};
    if (size > 0) std::memcpy(block.data(), data, std::min(size, block.size()));
    const size_t bufferSize = size > 512 ? 1 + data[512] % 64 : 50;

    const std::string serial = hostres::CleanIdentifySerial(block);
    // Words 10-19, each with its first character in the high byte.
    std::string field;
    for (size_t word = 10; word < 20; ++word) {
        field += static_cast<char>(block[2 * word + 1]);
        field += static_cast<char>(block[2 * word]);
    }
    fuzz::Require(serial.size() <= 20, "a serial longer than its field", serial);
    fuzz::Require(serial.find('\0') == std::string::npos, "a serial holding a NUL", serial);
    fuzz::Require(serial.find(' ') == std::string::npos, "a serial holding a blank", serial);
    fuzz::Require(field.find(serial) != std::string::npos, "a serial that is not part of its field", serial);

    BlockProbe probe(block);
    hostres::CHostHDSerial disk(probe);
    auto out = std::make_unique<char[]>(bufferSize);  // exactly the size given: ASan sees any write past it
    fuzz::Require(disk.GetDiskSerialNumber(out.get(), bufferSize) == 1, "a block read gave no serial");
    const std::string_view copied(out.get(), strnlen(out.get(), bufferSize));
    fuzz::Require(copied.size() < bufferSize, "the serial copy is not terminated within its buffer");
    fuzz::Require(copied == std::string_view(serial).substr(0, bufferSize - 1), "the serial copy differs", copied);
    return 0;
}
