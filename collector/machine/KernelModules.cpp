#include "collector/machine/KernelModules.h"
#include "common/Text.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "collector/RecordOrder.h"
#include "collector/cache/SourceCache.h"
#include "collector/files/Fields.h"
#include "collector/packages/PackageOwners.h"

namespace cvncollector::modules {

namespace {

bool IsModuleNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

}  // namespace

std::vector<std::string> ParseProcModules(std::string_view text) {
    std::vector<std::string> out;
    for (const auto line : cfgio::Lines(text)) {
        const auto words = cfgio::Words(line);
        if (words.empty()) continue;
        const auto name = words[0];
        if (!std::all_of(name.begin(), name.end(), IsModuleNameChar)) continue;
        out.emplace_back(name);
    }
    return out;
}

std::string ModuleNameOfFile(std::string_view path) {
    std::string name = cfgio::BaseName(path);
    const size_t ko = name.find(".ko");
    if (ko == std::string::npos || ko == 0) return {};
    name.resize(ko);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::map<std::string, std::string> ParseModulesDep(std::string_view text) {
    std::map<std::string, std::string> out;
    for (const auto line : cfgio::Lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto file = cfgio::Trim(line.substr(0, colon));
        const std::string name = ModuleNameOfFile(file);
        if (!name.empty()) out.emplace(name, std::string(file));
    }
    return out;
}

namespace {

// One DER element: tag and contents; `in` moves past it. Only low tag numbers
// and definite lengths occur in signatures.
bool NextElement(std::string_view& in, uint8_t& tag, std::string_view& value) {
    if (in.size() < 2) return false;
    tag = static_cast<uint8_t>(in[0]);
    if ((tag & 0x1f) == 0x1f) return false;
    const auto first = static_cast<uint8_t>(in[1]);
    size_t header = 2;
    size_t length = first;
    if (first >= 0x80) {
        const size_t bytes = first & 0x7f;
        if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<uint8_t>(in[2 + i]);
        header += bytes;
    }
    if (length > in.size() - header) return false;
    value = in.substr(header, length);
    in.remove_prefix(header + length);
    return true;
}

bool Expect(std::string_view& in, uint8_t wanted, std::string_view& value) {
    uint8_t tag = 0;
    return NextElement(in, tag, value) && tag == wanted;
}

// A directory string as UTF-8.
std::string DecodeString(uint8_t tag, std::string_view value) {
    std::string out;
    switch (tag) {
        case 0x0C:
        case 0x13:
        case 0x16:
        case 0x12:
        case 0x1A:  // UTF8, Printable, IA5, Numeric, Visible
            return std::string(value);
        case 0x14:  // Teletex, read as Latin-1
            for (const char c : value) cvnclient::AppendUtf8(out, static_cast<uint8_t>(c));
            return out;
        case 0x1E:  // BMP: UTF-16 big-endian
            for (size_t i = 0; i + 1 < value.size(); i += 2) {
                uint32_t unit = (static_cast<uint8_t>(value[i]) << 8) | static_cast<uint8_t>(value[i + 1]);
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < value.size()) {
                    const uint32_t low = (static_cast<uint8_t>(value[i + 2]) << 8) | static_cast<uint8_t>(value[i + 3]);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                cvnclient::AppendUtf8(out, unit);
            }
            return out;
        case 0x1C:  // Universal: UTF-32 big-endian
            for (size_t i = 0; i + 3 < value.size(); i += 4) {
                cvnclient::AppendUtf8(out, (static_cast<uint32_t>(static_cast<uint8_t>(value[i])) << 24) |
                                               (static_cast<uint32_t>(static_cast<uint8_t>(value[i + 1])) << 16) |
                                               (static_cast<uint32_t>(static_cast<uint8_t>(value[i + 2])) << 8) |
                                               static_cast<uint8_t>(value[i + 3]));
            }
            return out;
        default:
            return {};
    }
}

constexpr std::string_view kSignedDataOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
constexpr std::string_view kCommonNameOid("\x55\x04\x03", 3);
constexpr std::string_view kOrganizationOid("\x55\x04\x0A", 3);

}  // namespace

std::optional<Signer> ParsePkcs7Signer(std::string_view der) {
    std::string_view contentInfo, oid, wrapped, signedData, skip, signerInfos, signerInfo, sid, name;
    if (!Expect(der, 0x30, contentInfo)) return std::nullopt;
    if (!Expect(contentInfo, 0x06, oid) || oid != kSignedDataOid) return std::nullopt;
    if (!Expect(contentInfo, 0xA0, wrapped) || !Expect(wrapped, 0x30, signedData)) return std::nullopt;
    if (!Expect(signedData, 0x02, skip) || !Expect(signedData, 0x31, skip) || !Expect(signedData, 0x30, skip)) {
        return std::nullopt;
    }
    // Certificates [0] and revocation lists [1] may come before the signers.
    for (;;) {
        uint8_t tag = 0;
        std::string_view value;
        if (!NextElement(signedData, tag, value)) return std::nullopt;
        if (tag == 0xA0 || tag == 0xA1) continue;
        if (tag != 0x31) return std::nullopt;
        signerInfos = value;
        break;
    }
    if (!Expect(signerInfos, 0x30, signerInfo) || !Expect(signerInfo, 0x02, skip)) return std::nullopt;
    // The signer is known by its issuer and serial number (a key identifier names no one).
    if (!Expect(signerInfo, 0x30, sid) || !Expect(sid, 0x30, name)) return std::nullopt;
    Signer signer;
    std::string_view rdn;
    while (Expect(name, 0x31, rdn)) {
        std::string_view attribute;
        while (Expect(rdn, 0x30, attribute)) {
            std::string_view type, value;
            uint8_t valueTag = 0;
            if (!Expect(attribute, 0x06, type) || !NextElement(attribute, valueTag, value)) break;
            if (type == kCommonNameOid && signer.commonName.empty()) signer.commonName = DecodeString(valueTag, value);
            if (type == kOrganizationOid && signer.organization.empty()) {
                signer.organization = DecodeString(valueTag, value);
            }
        }
    }
    if (signer.commonName.empty() && signer.organization.empty()) return std::nullopt;
    return signer;
}

std::optional<Signer> SignerFromModuleTail(std::string_view tail) {
    constexpr std::string_view kMagic = "~Module signature appended~\n";
    constexpr size_t kInfo = 12;  // struct module_signature
    constexpr uint8_t kPkcs7 = 2;
    if (tail.size() < kMagic.size() + kInfo || tail.substr(tail.size() - kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    const auto info = tail.substr(tail.size() - kMagic.size() - kInfo, kInfo);
    if (static_cast<uint8_t>(info[2]) != kPkcs7) return std::nullopt;
    const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(info[8])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(info[9])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(info[10])) << 8) |
                            static_cast<uint8_t>(info[11]);
    const size_t available = tail.size() - kMagic.size() - kInfo;
    if (length == 0 || length > available) return std::nullopt;
    return ParsePkcs7Signer(tail.substr(available - length, length));
}

namespace {

uint64_t Little(std::string_view bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

constexpr size_t kMaxSections = 4096;
constexpr size_t kMaxNames = 1u << 20;
constexpr size_t kMaxModinfo = 256u * 1024;

}  // namespace

std::vector<std::string> ModinfoValues(const RangeReader& read, std::string_view key) {
    std::vector<std::string> out;
    const auto header = read(0, 64);
    if (!header || header->size() < 52 ||
        header->compare(0, 4,
                        "\x7f"
                        "ELF") != 0)
        return out;
    const bool wide = (*header)[4] == 2;
    if (((*header)[4] != 1 && !wide) || (*header)[5] != 1) return out;  // little-endian ELF32/ELF64 only
    if (wide && header->size() < 64) return out;
    const uint64_t shoff = wide ? Little(*header, 0x28, 8) : Little(*header, 0x20, 4);
    const size_t entSize = Little(*header, wide ? 0x3A : 0x2E, 2);
    const size_t count = Little(*header, wide ? 0x3C : 0x30, 2);
    const size_t namesIndex = Little(*header, wide ? 0x3E : 0x32, 2);
    const size_t minEnt = wide ? 64 : 40;
    if (entSize < minEnt || count == 0 || count > kMaxSections || namesIndex >= count) return out;
    const auto sections = read(shoff, entSize * count);
    if (!sections || sections->size() < entSize * count) return out;
    const auto section = [&](size_t i, uint64_t& offset, uint64_t& size, uint32_t& nameAt) {
        const size_t base = i * entSize;
        nameAt = static_cast<uint32_t>(Little(*sections, base, 4));
        offset = wide ? Little(*sections, base + 0x18, 8) : Little(*sections, base + 0x10, 4);
        size = wide ? Little(*sections, base + 0x20, 8) : Little(*sections, base + 0x14, 4);
    };
    uint64_t namesOffset = 0, namesSize = 0;
    uint32_t ignored = 0;
    section(namesIndex, namesOffset, namesSize, ignored);
    const auto names = read(namesOffset, static_cast<size_t>(std::min<uint64_t>(namesSize, kMaxNames)));
    if (!names) return out;
    for (size_t i = 0; i < count; ++i) {
        uint64_t offset = 0, size = 0;
        uint32_t nameAt = 0;
        section(i, offset, size, nameAt);
        if (nameAt >= names->size()) continue;
        const char* nameText = names->data() + nameAt;
        const size_t nameLength = strnlen(nameText, names->size() - nameAt);
        if (std::string_view(nameText, nameLength) != ".modinfo") continue;
        const auto info = read(offset, static_cast<size_t>(std::min<uint64_t>(size, kMaxModinfo)));
        if (!info) return out;
        const std::string prefix = std::string(key) + "=";
        std::string_view rest(*info);
        while (!rest.empty()) {
            const size_t nul = rest.find('\0');
            const auto item = rest.substr(0, nul);
            if (item.substr(0, prefix.size()) == prefix) out.emplace_back(item.substr(prefix.size()));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
        break;
    }
    return out;
}

namespace {

std::string KernelRelease(const cfgio::Fs& fs) {
    if (const auto text = cfgio::ReadFile(fs, "/proc/sys/kernel/osrelease", 256)) {
        const auto release = cfgio::Trim(*text);
        if (!release.empty() && release.find('/') == std::string_view::npos) return std::string(release);
    }
    if (!fs.root.empty()) return {};
    struct utsname names {};
    return uname(&names) == 0 ? std::string(names.release) : std::string();
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "Intel Corporation, <linux.nics@intel.com>" -> "Intel Corporation": a company, not its mail.
std::string AuthorName(std::string_view author) {
    std::string out;
    int depth = 0;
    for (const char c : author) {
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (depth == 0) out.push_back(c);
    }
    std::string_view trimmed = cfgio::Trim(out);
    while (!trimmed.empty() && (trimmed.back() == ',' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    return trimmed.empty() ? std::string(cfgio::Trim(author)) : std::string(trimmed);
}

// The module files of a kernel (modules.dep), kept while it is unchanged.
struct ModuleFiles {
    std::string moduleDir;
    std::map<std::string, std::string> files;  // name -> file as written
};

std::shared_ptr<const ModuleFiles> FilesOfKernel(const cfgio::Fs& fs, const std::string& release) {
    static auto* memo = new cache::Memo<ModuleFiles>;  // outlives every collecting thread
    return memo->Get(fs.root + '\0' + release, [&](ModuleFiles& into) {
        for (const char* base : {"/lib/modules/", "/usr/lib/modules/"}) {
            if (release.empty()) break;
            const std::string dir = base + release;
            if (const auto dep = cfgio::ReadFile(fs, dir + "/modules.dep", 16u << 20)) {
                into.moduleDir = dir;
                into.files = ParseModulesDep(*dep);
                break;
            }
        }
    });
}

// What a module file tells of itself: its signer and its authors.
struct ModuleFacts {
    std::string sign, authors;
};

std::shared_ptr<const ModuleFacts> FactsOf(const cfgio::Fs& fs, const std::string& path) {
    static auto* memo = new cache::Memo<ModuleFacts>(8192);  // outlives every collecting thread
    return memo->Get(fs.At(path), [&](ModuleFacts& into) {
        if (const auto size = cfgio::FileSize(fs, path)) {
            const size_t tail = static_cast<size_t>(std::min<uint64_t>(*size, kSignatureTail));
            if (const auto bytes = cfgio::ReadRange(fs, path, *size - tail, tail)) {
                if (const auto signer = SignerFromModuleTail(*bytes)) into.sign = signer->commonName;
            }
        }
        const RangeReader read = [&fs, &path](uint64_t offset, size_t length) {
            return cfgio::ReadRange(fs, path, offset, length);
        };
        for (const auto& raw : ModinfoValues(read, "author")) {
            const std::string author = AuthorName(raw);
            if (author.empty() || into.authors.find(author) != std::string::npos) continue;
            if (!into.authors.empty()) into.authors += ", ";
            into.authors += author;
        }
    });
}

}  // namespace

std::vector<BoundDriver> ReadBoundDrivers(const cfgio::Fs& fs) {
    std::vector<BoundDriver> drivers;
    for (const auto& bus : cfgio::ListDir(fs, "/sys/bus", 1000)) {
        const std::string driversDir = "/sys/bus/" + bus.name + "/drivers";
        for (const auto& driver : cfgio::ListDir(fs, driversDir, 5000)) {
            const std::string dir = driversDir + "/" + driver.name;
            // Beside its devices a driver's directory links its module and holds
            // bind/unbind files; only links into the device tree are devices.
            bool bound = false;
            for (const auto& entry : cfgio::ListDir(fs, dir, 5000)) {
                if (entry.kind != cfgio::Kind::Link) continue;
                const auto target = cfgio::ReadLink(fs, dir + "/" + entry.name);
                if (target && target->find("/devices/") != std::string::npos) {
                    bound = true;
                    break;
                }
            }
            if (bound) drivers.push_back(BoundDriver{driver.name, dir});
        }
    }
    std::sort(drivers.begin(), drivers.end(), [](const BoundDriver& a, const BoundDriver& b) {
        return a.name != b.name ? a.name < b.name : a.sysfsDir < b.sysfsDir;
    });
    return drivers;
}

bool CollectDriversFrom(const cfgio::Fs& fs, std::vector<_DriverInfo>& out) {
    // The loaded modules and the kernel release are read on every call; what
    // the files of the modules tell is kept while they are unchanged. One scope:
    // the package index is checked once, not once per module.
    cache::Recorder scope(cache::Recorder::Mode::Scope);
    const auto loaded = cfgio::ReadFile(fs, "/proc/modules", 4u << 20);
    if (!loaded) {
        // A kernel built without loadable modules has its drivers built in;
        // the ones that serve a device are the machine's drivers.
        if (!cfgio::IsDirectory(fs, "/sys/bus")) return false;
        // One driver name on two buses ("processor" of cpu and acpi) is one item.
        std::set<std::string> seen;
        for (const auto& driver : ReadBoundDrivers(fs)) {
            if (!seen.insert(driver.name).second) continue;
            _DriverInfo record;
            std::memset(&record, 0, sizeof record);
            SetText(record.Name, driver.name);
            SetText(record.Path, driver.sysfsDir);
            out.push_back(record);
        }
        SortUniqueByName(out);
        return true;
    }
    const auto kernel = FilesOfKernel(fs, KernelRelease(fs));
    for (const auto& name : ParseProcModules(*loaded)) {
        std::string path;
        const auto file = kernel->files.find(name);
        if (file != kernel->files.end())
            path = file->second.front() == '/' ? file->second : kernel->moduleDir + "/" + file->second;
        std::string sign, company;
        if (!path.empty() && EndsWith(path, ".ko")) {
            const auto facts = FactsOf(fs, path);
            sign = facts->sign;
            company = facts->authors;
        }
        if (company.empty() && !path.empty()) company = packages::CompanyOf(fs, path);
        _DriverInfo record;
        std::memset(&record, 0, sizeof record);
        SetText(record.Name, name);
        SetText(record.Sign, sign);
        SetText(record.Path, path);
        SetText(record.Company, company);
        out.push_back(record);
    }
    SortUniqueByName(out);
    return true;
}

}  // namespace cvncollector::modules
