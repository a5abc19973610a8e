#include "cvnhost/ShowText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/FixedWords.h"
#include "common/Text.h"

namespace cvnclient {
namespace {

// One code point of UTF-8 at `i` (well-formed input: it comes from the converters).
char32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + length > s.size()) length = 1;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += length;
    return c;
}

bool IsWide(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F}, {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
        {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
        {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& [low, high] : kWide)
        if (c >= low && c <= high) return true;
    return false;
}

bool IsZeroWidth(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

size_t CodePointWidth(char32_t c) { return IsZeroWidth(c) ? 0 : IsWide(c) ? 2 : 1; }

// The stored columns whose names do not read as English once split into words.
constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
    {"AccountName", "Account"},
    {"AccountOutDate", "Account expires"},
    {"AccountStatus", "Status"},
    {"AccountType", "Type"},
    {"Accounts", "Members"},
    {"AntiVirusCompanyName", "Antivirus vendor"},
    {"AntiVirusDBVer", "Antivirus signatures"},
    {"AntiVirusDisPlayName", "Antivirus"},
    {"AntiVirusVer", "Antivirus version"},
    {"Attribute", "Attributes"},
    {"Bios", "BIOS"},
    {"CheckLevel", "Check level"},
    {"ClientVer", "Client version"},
    {"Desc", "Description"},
    {"Detail", "Details"},
    {"DeviceID", "Device ID"},
    {"DisplayCard", "Graphics card"},
    {"FirstUsedTime", "First used"},
    {"HDSN", "Disk serial"},
    {"HardwareName", "Device"},
    {"HardwareState", "State"},
    {"HardwareType", "Type"},
    {"InstallDate", "Installed"},
    {"IP", "IP address"},
    {"LastPwdSetTime", "Password set"},
    {"LastUsedTime", "Last used"},
    {"Level", "Level"},
    {"LoginTime", "Last logon"},
    {"MAC", "MAC address"},
    {"MainBord", "Mainboard"},
    {"Mem", "Memory"},
    {"Msid", "Bulletin"},
    {"NetCard", "Network card"},
    {"Netstate", "Network"},
    {"PID_VID", "Product/vendor ID"},
    {"Parts", "Texts"},
    {"PatchAffect", "Affects"},
    {"PatchKBID", "KB"},
    {"PatchName", "Patch"},
    {"PubDate", "Published"},
    {"PwdChg", "Password changed"},
    {"PwdChgInterval", "Password max age"},
    {"PwdExpire", "Password expires"},
    {"PwdHistoryNum", "Password history"},
    {"PwdMinLen", "Password min length"},
    {"PwdOutDate", "Password expires"},
    {"PwdState", "Password state"},
    {"SN", "Serial number"},
    {"SafeLevel", "Security level"},
    {"Sign", "Signature"},
    {"SoftwareName", "Software"},
    {"SoftwareSize", "Size"},
    {"SoftwareState", "State"},
    {"SpeedMHz", "Speed MHz"},
    {"Suggestion", "Advice"},
    {"SystemVersion", "Operating system"},
    {"Type", "Type"},
    {"UseGuest", "Guest enabled"},
    {"UsedMode", "Mode"},
    {"UsedTimes", "Times used"},
    {"Username", "User"},
    {"VendorProductID", "Vendor/product ID"},
    {"bandwidth", "Bandwidth"},
    {"companyName", "Company"},
    {"cpuUsage", "CPU usage"},
    {"dispatcher", "Package"},
    {"frequency", "Use"},
    {"helpLink", "Help link"},
    {"logicDiskTotal", "Logical disks total"},
    {"logicdisknum", "Logical disks"},
    {"memFree", "Memory free"},
    {"memTotal", "Memory total"},
    {"remark", "Description"},
    {"runIcon", "Icon"},
    {"softID", "Package ID"},
    {"sysDiskFree", "System disk free"},
    {"sysDiskTotal", "System disk total"},
    {"useDate", "Last used"},
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// "PatchKnowledgeId" -> "Patch knowledge id", "OSName" -> "OS name", "pid_vid" -> "Pid vid".
std::string SplitIntoWords(std::string_view name) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-' || c == ' ') {
            if (!words.back().empty()) words.emplace_back();
            continue;
        }
        const bool afterLower = i > 0 && !IsUpper(name[i - 1]);
        const bool endsAbbreviation = i > 0 && IsUpper(name[i - 1]) && i + 1 < name.size() && IsLower(name[i + 1]);
        if (IsUpper(c) && (afterLower || endsAbbreviation) && !words.back().empty()) words.emplace_back();
        words.back().push_back(c);
    }
    std::string out;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        const bool abbreviation =
            word.size() > 1 && std::all_of(word.begin(), word.end(), [](char c) { return !IsLower(c); });
        std::string shown = abbreviation ? word : Lower(word);
        if (out.empty() && IsLower(shown[0])) shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
        out += (out.empty() ? "" : " ") + shown;
    }
    return out;
}

}  // namespace

size_t DisplayWidth(std::string_view utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) width += CodePointWidth(NextCodePoint(utf8, i));
    return width;
}

std::string ForTerminal(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = NextCodePoint(text, i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string CutToWidth(std::string_view text, size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    if (width == 0) return "";
    // Room for the ellipsis (one column); combining marks stay with their character.
    size_t used = 0, end = 0;
    while (end < text.size()) {
        size_t next = end;
        const size_t w = CodePointWidth(NextCodePoint(text, next));
        if (used + w > width - 1) break;
        used += w;
        end = next;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string StoredTextToUtf8(std::string_view stored, const std::string& codePage) {
    const auto repairUtf8 = [&] { return Utf16ToUtf8(Utf8ToUtf16(stored)); };
    if (Lower(codePage) == "utf-8" || Lower(codePage) == "utf8") return repairUtf8();
    iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return repairUtf8();
    std::string out;
    char buffer[1024];
    auto* in = const_cast<char*>(stored.data());
    size_t inLeft = stored.size();
    while (inLeft > 0) {
        char* to = buffer;
        size_t toLeft = sizeof buffer;
        const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A byte that does not decode (or a character cut at the end): U+FFFD, then on from the next byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string ColumnHeader(std::string_view column) {
    for (const auto& [name, header] : kHeaders)
        if (name == column) return std::string(header);
    return SplitIntoWords(column);
}

std::string_view Gloss(std::string_view column, std::string_view value) {
    // A device that is "正常" works; an account that is "正常" is in order.
    if (value == "正常" && column == "HardwareState") return "working";
    return cvnclient::FixedWordGloss(value);
}

std::string FieldKey(std::string_view name) {
    std::string key;
    for (const char c : name) {
        if (IsUpper(c)) {
            key.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (IsLower(c) || (c >= '0' && c <= '9')) {
            key.push_back(c);
        }
    }
    return key;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace cvnclient
