// The texts of /proc, /sys and the system's data files that the collector
// parses: cpuinfo, meminfo, mountinfo, /proc/stat, /proc/net/dev, mounts,
// the routing table, /proc/modules and modules.dep, syslog lines, pci.ids,
// cgroup events, the hardware names, a USB device's strings and the small
// number and date readers.
// Input: one byte that picks the parser, then its text.
#include "collector/files/ConfigFileIo.h"
#include "collector/files/InventoryText.h"
#include "collector/logs/SyslogEvents.h"
#include "collector/machine/BaseInfo.h"
#include "collector/machine/HardwareSummary.h"
#include "collector/machine/KernelModules.h"
#include "collector/machine/SysResource.h"
#include "collector/machine/SysfsDevices.h"
#include "collector/machine/UsbStorage.h"
#include "collector/startup/SystemdUnits.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;
using namespace cvncollector::inventory;

namespace {

// Passed to ParseSyslogLine for every line in place of a clock reading, so an input that fails
// gives the same records when it is replayed later.
constexpr int64_t kReference = 1700000000;  // the log file's time

// One text is offered to every hardware parser, whether or not it suits them, and whatever they
// accept is gathered in a single HardwareFacts. The parsers' results are not checked one by one:
// they count through BuildHardwareRecord, whose text fields must each pass RequireUtf8Field.
void Hardware(std::string_view text) {
    HardwareFacts facts;
    facts.cpu = ParseCpuInfo(text);
    facts.memTotalKiB = ParseMemTotalKiB(text);
    if (const auto root = ParseRootMount(text)) facts.diskModel = root->source;
    facts.diskSerial = ParseVpdSerial(text);
    const std::vector<std::string_view> lines = cfgio::Lines(text);
    // Each line overwrites the chassis, so the last one read decides it, while the adapter lists
    // grow. The size is tested after the push, so a text of twenty lines leaves nine display and
    // nine network adapters.
    for (const std::string_view line : lines) {
        facts.chassis = ChassisTypeName(line);
        facts.displayAdapters.push_back({ShortVendor(line), std::string(line)});
        facts.networkAdapters.emplace_back(line);
        if (facts.displayAdapters.size() > 8) break;
    }
    if (!lines.empty()) facts.boardVendor = facts.biosVendor = facts.productName = std::string(lines.front());
    // A negative number is turned away before the cast: -1 as uint64_t would become the largest
    // disk size there is.
    if (const auto n = LeadingNumber(text); n && *n >= 0) {
        facts.diskBytes = static_cast<uint64_t>(*n);
        DiskSizeText(static_cast<uint64_t>(*n));
        MemoryText(InstalledMemoryMiB(static_cast<uint64_t>(*n)));
    }
    _HostHardware r{};
    BuildHardwareRecord(facts, r);
    fuzz::RequireUtf8Field(r.CPU);
    fuzz::RequireUtf8Field(r.CPUText);
    fuzz::RequireUtf8Field(r.MemText);
    fuzz::RequireUtf8Field(r.MainBordText);
    fuzz::RequireUtf8Field(r.HardDiskText1);
    fuzz::RequireUtf8Field(r.HardDiskText2);
    fuzz::RequireUtf8Field(r.HDSN);
    fuzz::RequireUtf8Field(r.DisplayCard);
    fuzz::RequireUtf8Field(r.DisplayCardText);
    fuzz::RequireUtf8Field(r.BiosText);
    fuzz::RequireUtf8Field(r.NetCardText);
    fuzz::RequireUtf8Field(r.ComputerText1);
    fuzz::RequireUtf8Field(r.ComputerText2);
    fuzz::RequireUtf8Field(r.Computer);
}

// The first part serves as the earlier CPU sample and the second as the later one, and the usage
// is worked out only when both parse. The remaining parsers take the whole text, the separator
// between the parts included.
void Resources(std::string_view text) {
    const auto part = fuzz::Parts(text, 2);
    const auto before = ParseProcStat(part[0]);
    const auto after = ParseProcStat(part[1]);
    if (before && after) CpuUsageText(*before, *after);
    if (const auto m = ParseMeminfo(text)) (void)m;
    ParseInterfaceBytes(text, "eth0");
    for (const std::string_view line : cfgio::Lines(text)) {
        // Short lines of the input serve as interface names too, so a name can match one that the
        // same text holds. A line with a colon is left out, since in /proc/net/dev the colon ends
        // the name.
        if (line.size() > 1 && line.size() < 20 && line.find(':') == std::string_view::npos)
            ParseInterfaceBytes(text, line);
    }
    for (const DiskMount& m : ParseDiskMounts(text))
        fuzz::Require(m.source.rfind("/dev/", 0) == 0, "a disk mount whose source is not below /dev", m.source);
    DefaultRouteInterface(text);
}

void Modules(std::string_view text) {
    for (const std::string& name : modules::ParseProcModules(text))
        fuzz::Require(!name.empty(), "an empty module name");
    for (const auto& [name, file] : modules::ParseModulesDep(text)) {
        (void)file;
        fuzz::Require(!name.empty(), "an empty module name in modules.dep");
    }
    for (const std::string_view line : cfgio::Lines(text)) modules::ModuleNameOfFile(line);
}

void Syslog(std::string_view text) {
    std::vector<SyslogLine> lines;
    for (const std::string_view line : cfgio::Lines(text))
        if (auto parsed = ParseSyslogLine(line, kReference)) lines.push_back(std::move(*parsed));
    const auto records = SyslogRecords(lines, 0);
    uint32_t previous = 0;
    for (const EventLogRecord& r : records) {
        fuzz::Require(r.RecordNumber >= previous, "syslog record numbers step back");
        previous = r.RecordNumber;
        // reserved0 holds the source in its first 64 bytes and the message in the 500 after them.
        // Each piece is searched for its own NUL, so a source that fills its piece and runs on
        // into the message is caught.
        fuzz::Require(std::memchr(r.reserved0, 0, 64) != nullptr, "event source without terminator");
        fuzz::Require(std::memchr(r.reserved0 + 64, 0, 500) != nullptr, "event message without terminator");
        fuzz::FieldOf(r.EventTime);
        fuzz::FieldOf(r.EventDate);
    }
}

// A round trip: ids are asked for, the text is parsed, and the result is encoded and decoded into
// a second object. That object is never told which ids are wanted, so equal keys show that the
// wishes travel in the bytes along with the names.
void Ids(std::string_view text) {
    IdsNames names;
    names.WantDevice(0x8086, 0x100e);
    names.WantDevice(0x1af4, 0x1000);
    names.WantDevice(0x10de, 0x1b80);
    names.WantVendor(0x1234);
    names.WantClass(0x02, 0x00);
    names.WantClass(0x03, 0x00);
    names.WantClass(0x0c, 0x03);
    names.Parse(text);
    std::string bytes;
    names.Encode(bytes);
    IdsNames kept;
    fuzz::Require(kept.Decode(bytes), "the names kept do not decode");
    fuzz::Require(kept.WantedKey() == names.WantedKey(), "decoded names ask for other ids");
    fuzz::Require(kept.Device(0x8086, 0x100e) == names.Device(0x8086, 0x100e) &&
                      kept.Vendor(0x1af4) == names.Vendor(0x1af4) && kept.Class(0x02) == names.Class(0x02) &&
                      kept.Subclass(0x0c, 0x03) == names.Subclass(0x0c, 0x03),
                  "decoded names differ");
    // The first two devices share the class 0x020000, and one has an empty last field, so names
    // built from little information can collide. The inner loop below compares each record with
    // those before it, which covers every pair once.
    const std::vector<PciDevice> pci = {{"0000:00:01.0", 0x8086, 0x100e, 0x020000, "e1000"},
                                        {"0000:00:02.0", 0x1af4, 0x1000, 0x020000, ""},
                                        {"0000:00:03.0", 0x10de, 0x1b80, 0x030000, "nouveau"}};
    const std::vector<UsbDevice> usb = {{"1-1", 0x1234, 0x0001, "", "", 0, {0x08}, true}};
    const auto records = BuildDeviceRecords(pci, names, usb, names);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string_view name = fuzz::FieldOf(records[i].HardwareName);
        fuzz::Require(fuzz::IsUtf8(name), "device name is not whole UTF-8 characters", name);
        for (size_t j = 0; j < i; ++j)
            fuzz::Require(name != fuzz::FieldOf(records[j].HardwareName), "two devices share a name", name);
    }
}

void Numbers(std::string_view text) {
    const auto part = fuzz::Parts(text, 2);
    for (const char c : {'\n', '/', 'a'}) {
        // std::string's find is the measure, also for a start past the end, where it gives npos.
        // In "a//b" the pair of slashes is at 1 when searched from 0 or 1, and absent from 17.
        for (size_t from : {size_t{0}, size_t{1}, size_t{17}, part[0].size()}) {
            fuzz::Require(FindPair(part[0], c, from) == part[0].find(std::string(2, c), from),
                          "FindPair differs from find", part[0]);
        }
    }
    const std::string key = DigitsKey(part[0]);
    fuzz::Require(key.size() == 15 && key.find_first_not_of("0123456789") == std::string::npos,
                  "a digits key that is not 15 digits", key);
    // Apart from CollapseBlanks, the results are dropped: these calls only have to return for any
    // line.
    for (const std::string_view line : cfgio::Lines(part[1])) {
        ParseLocalDateTime(line);
        LeadingNumber(line);
        ParseUnsigned(line);
        ParseHex(line);
        const std::string collapsed = CollapseBlanks(line);
        fuzz::Require(collapsed.find("  ") == std::string::npos, "blanks left twice in a row", collapsed);
        Split(line, ':');
        systemd::CgroupEventsPopulated(line);
    }
}

// The strings of a USB device's sysfs files into its record.
void Usb(std::string_view text) {
    const auto part = fuzz::Parts(text, 7);
    usb::UsbDevice d;
    d.port = part[0];
    d.vendorId = part[1];
    d.productId = part[2];
    d.serial = part[3];
    d.manufacturer = part[4];
    d.product = part[5];
    d.diskModel = part[6];
    // The flags come from the length, so no input byte is spent on them: 6 bytes set both, 7
    // neither, 8 only removable, 9 only readOnly.
    d.removable = text.size() % 2 == 0;
    d.readOnly = text.size() % 3 == 0;
    d.attachedAt = LeadingNumber(text);
    usb::IsMassStorageClass(part[0]);
    const _UsbInfo r = usb::MakeRecord(d);
    fuzz::RequireUtf8Field(r.FirstUsedTime);
    fuzz::RequireUtf8Field(r.SN);
    fuzz::RequireUtf8Field(r.Name);
    fuzz::RequireUtf8Field(r.Type);
    fuzz::RequireUtf8Field(r.LastUsedTime);
    fuzz::RequireUtf8Field(r.UsedMode);
    fuzz::RequireUtf8Field(r.PID_VID);
}

// The order is part of the input format, because the leading byte picks the entry. Moving, adding
// or removing one can send a saved input to a different parser.
constexpr void (*kParsers[])(std::string_view) = {Hardware, Resources, Modules, Syslog, Ids, Numbers, Usb};

}  // namespace

FUZZ_PARSER_TARGET(kParsers)
