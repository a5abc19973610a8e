#include "hoststate/CHostHDSerial.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace hostres {

namespace {

constexpr size_t kSerialFirstWord = 10;
constexpr size_t kSerialChars = 20;

// Copies as much of `text` as fits in `units` code units with the terminator,
// never leaving half of a surrogate pair at the cut.
void CopyWide(char16_t* out, size_t units, std::u16string_view text) {
    // Needs `units` of at least 1, which the callers check, or the subtraction wraps. With 4 units
    // and two letters followed by a surrogate pair, n starts at 3, the high half is dropped, and
    // two letters and the terminator are written.
    size_t n = std::min(text.size(), units - 1);
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = u'\0';
}

}  // namespace

std::string CleanIdentifySerial(const std::array<uint8_t, 512>& block) {
    char text[kSerialChars + 1] = {};
    for (size_t i = 0; i < kSerialChars / 2; ++i) {
        // Word 10 lies at bytes 20 and 21: byte 21 gives text[0] and byte 20 gives text[1].
        const size_t word = (kSerialFirstWord + i) * 2;  // little-endian: low byte first in memory
        text[2 * i] = static_cast<char>(block[word + 1]);
        text[2 * i + 1] = static_cast<char>(block[word]);
    }
    // The text ends at its first terminator; trailing blanks go, the first character stays.
    size_t length = std::strlen(text);
    while (length > 1 && text[length - 1] == ' ') text[--length] = '\0';
    const std::string_view serial(text, length);
    // "WD 123  " has become "WD 123" by now and gives "123". A field of blanks only was trimmed to
    // one blank and gives an empty string.
    const size_t lastBlank = serial.rfind(' ');
    return std::string(lastBlank == std::string_view::npos ? serial : serial.substr(lastBlank + 1));
}

std::string FormatLocalDateTime(int64_t secondsSinceEpoch) {
    const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
    tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) return {};
    char text[128];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, n);
}

int CHostHDSerial::GetDiskSerialNumber(char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    std::memset(out, 0, size);
    std::array<uint8_t, 512> block{};
    std::string serial;
    if (probe_.ReadSystemDiskIdentify(block)) {
        serial = CleanIdentifySerial(block);
    } else if (std::optional<std::string> kept = probe_.ReadSystemDiskSerial()) {
        serial = std::move(*kept);  // virtio, NVMe, SCSI: what the kernel or udev keeps
    } else {
        return 0;
    }
    std::memcpy(out, serial.data(), std::min(serial.size(), size - 1));
    return 1;
}

int CHostHDSerial::GetOSProductName(char16_t* out, size_t size) {
    const size_t units = size / sizeof(char16_t);
    if (out == nullptr || units == 0) return 0;
    std::u16string product, servicePack;
    if (!probe_.ReadOsProduct(product, servicePack)) return 0;
    // The product name is still delivered here, although the result is 0.
    if (servicePack.empty()) {
        CopyWide(out, units, product);
        return 0;
    }
    CopyWide(out, units, product + u" " + servicePack);
    return 1;
}

int CHostHDSerial::GetOSInstallTime(char16_t* out, size_t size) {
    const size_t units = size / sizeof(char16_t);
    if (out == nullptr || units == 0) return 0;
    const std::optional<int64_t> installed = probe_.ReadOsInstallTime();
    if (!installed) return 0;
    const std::string text = FormatLocalDateTime(*installed);  // ASCII digits and separators
    CopyWide(out, units, std::u16string(text.begin(), text.end()));
    return 1;
}

}  // namespace hostres
