#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/CodePage.h"
#include "platform/FileDescriptor.h"
#include "platform/LinuxEnv.h"

namespace hostres {

namespace {

constexpr size_t kMaxLines = 10000;  // os-release and mountinfo are small; never read without end
constexpr int kMaxStackDepth = 8;    // partitions and device-mapper layers above the disk
constexpr unsigned kSgTimeoutMs = 5000;
constexpr uint8_t kAtaIdentifyDevice = 0xEC;

// An os-release value: optionally quoted, with shell-style backslash escapes.
std::string UnquoteOsReleaseValue(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return value;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// "/" mount's source device from mountinfo, for file systems (btrfs, for
// example) whose st_dev is an anonymous device number.
std::optional<dev_t> RootMountSource() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, source;
    for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint, word;
        if (!(fields >> id >> parent >> numbers >> root >> mountPoint) || mountPoint != "/") continue;
        while (fields >> word && word != "-") {
        }
        std::string type, device;
        if (fields >> type >> device) source = device;  // the last mount on "/" is the visible one
    }
    struct stat st {};
    if (source.empty() || stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

std::optional<dev_t> RootDevice() {
    struct stat st {};
    if (stat("/", &st) == 0 && major(st.st_dev) != 0) return st.st_dev;
    return RootMountSource();
}

// The sysfs directory of the whole disk under a block device: a partition's
// parent, and through device-mapper layers (LVM, dm-crypt) their single
// underlying device. A volume over several disks has no one disk. `root`
// prefixes /sys (empty on the machine itself).
std::optional<std::string> WholeDiskNode(const std::string& root, unsigned deviceMajor, unsigned deviceMinor) {
    std::string node =
        RealPath(root + "/sys/dev/block/" + std::to_string(deviceMajor) + ":" + std::to_string(deviceMinor));
    for (int depth = 0; !node.empty() && depth < kMaxStackDepth; ++depth) {
        if (Exists(node + "/partition")) {
            node = node.substr(0, node.rfind('/'));
            continue;
        }
        const std::vector<std::string> slaves = DirectoryEntries(node + "/slaves");
        if (slaves.empty()) return node;
        if (slaves.size() > 1) return std::nullopt;
        node = RealPath(root + "/sys/class/block/" + slaves.front());
    }
    return std::nullopt;
}

std::optional<std::string> WholeDiskName(dev_t device) {
    const std::optional<std::string> node = WholeDiskNode("", major(device), minor(device));
    if (!node) return std::nullopt;
    std::string name = node->substr(node->rfind('/') + 1);
    std::replace(name.begin(), name.end(), '!', '/');  // sysfs writes "/" in a name as "!"
    return name;
}

// Blanks trimmed at both ends, as the hardware summary trims its serial.
std::string TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The first line of a small file, trimmed; "" when unreadable.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    return std::getline(in, line) ? TrimBlanks(line) : std::string();
}

// ID_SERIAL_SHORT of a block device ("253:0") in the udev database.
std::string UdevSerial(const std::string& root, const std::string& deviceNumber) {
    static constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
    if (deviceNumber.empty()) return {};
    std::ifstream in(root + "/run/udev/data/b" + deviceNumber);
    std::string line;
    for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n)
        if (line.compare(0, kKey.size(), kKey) == 0) return TrimBlanks(std::string_view(line).substr(kKey.size()));
    return {};
}

bool AllZero(const std::array<uint8_t, 512>& block) {
    return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

// IDENTIFY DEVICE through the SCSI/ATA translation: ATA PASS-THROUGH (16),
// PIO data-in, one 512-byte block. The block arrives as the drive sent it.
bool IdentifyThroughSgIo(int fd, std::array<uint8_t, 512>& block) {
    uint8_t cdb[16] = {};
    cdb[0] = 0x85;    // ATA PASS-THROUGH (16)
    cdb[1] = 4 << 1;  // protocol: PIO data-in
    cdb[2] = 0x0E;    // from the device, length in blocks, given by the sector count
    cdb[6] = 1;       // sector count
    cdb[14] = kAtaIdentifyDevice;
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.dxfer_len = static_cast<unsigned>(block.size());
    io.dxferp = block.data();
    io.timeout = kSgTimeoutMs;
    if (ioctl(fd, SG_IO, &io) != 0) return false;
    return (io.info & SG_INFO_OK_MASK) == SG_INFO_OK && io.status == 0 && io.host_status == 0 &&
           io.driver_status == 0 && io.resid == 0;
}

// The kernel's cached identify data. The kernel hands its text fields over in
// reading order, so they are put back into the drive's order (first character
// in the high byte of each word) to give the block as the drive sent it.
bool IdentifyThroughHdio(int fd, std::array<uint8_t, 512>& block) {
    if (ioctl(fd, HDIO_GET_IDENTITY, block.data()) != 0) return false;
    const std::pair<size_t, size_t> textWords[] = {{10, 20}, {23, 27}, {27, 47}};  // serial, firmware, model
    for (const auto& [first, end] : textWords)
        for (size_t word = first; word < end; ++word) std::swap(block[2 * word], block[2 * word + 1]);
    return true;
}

}  // namespace

bool LinuxHostProbe::ReadSystemDiskIdentify(std::array<uint8_t, 512>& block) {
    block.fill(0);
    const std::optional<dev_t> root = RootDevice();
    if (!root) return false;
    const std::optional<std::string> disk = WholeDiskName(*root);
    if (!disk) return false;
    const FileDescriptor fd(open(("/dev/" + *disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (IdentifyThroughSgIo(fd.get(), block) && !AllZero(block)) return true;
    block.fill(0);
    if (IdentifyThroughHdio(fd.get(), block) && !AllZero(block)) return true;
    block.fill(0);
    return false;
}

std::optional<std::string> LinuxHostProbe::ReadSystemDiskSerial() {
    const std::optional<dev_t> root = RootDevice();
    if (!root) return std::nullopt;
    return ReadDiskSerial("", major(*root), minor(*root));
}

std::optional<std::string> ReadDiskSerial(const std::string& root, unsigned deviceMajor, unsigned deviceMinor) {
    const std::optional<std::string> node = WholeDiskNode(root, deviceMajor, deviceMinor);
    if (!node) return std::nullopt;
    // virtio keeps it beside the disk, NVMe and SCSI on the device under it.
    for (const char* file : {"/serial", "/device/serial"}) {
        std::string serial = FirstLine(*node + file);
        if (!serial.empty()) return serial;
    }
    // The disk's own number ("253:0") names its udev record.
    std::string serial = UdevSerial(root, FirstLine(*node + "/dev"));
    if (!serial.empty()) return serial;
    return std::nullopt;
}

bool LinuxHostProbe::ReadOsProduct(std::u16string& productName, std::u16string& servicePack) {
    productName.clear();
    servicePack.clear();
    std::ifstream in(osReleasePath_);
    // os-release(5): /usr/lib/os-release stands in when /etc has none.
    if (!in && osReleasePath_ == "/etc/os-release") in.open("/usr/lib/os-release");
    std::string line;
    for (size_t lines = 0; lines < kMaxLines && std::getline(in, line); ++lines) {
        static constexpr std::string_view kKey = "PRETTY_NAME=";
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        productName = Utf8ToUtf16(UnquoteOsReleaseValue(line.substr(kKey.size())));
        if (productName.empty()) return false;
        // The kernel release takes the place of the service-pack text.
        utsname system{};
        if (uname(&system) == 0)
            servicePack = Utf8ToUtf16(std::string_view(system.release, strnlen(system.release, sizeof system.release)));
        return true;
    }
    return false;
}

std::optional<int64_t> LinuxHostProbe::ReadOsInstallTime() {
    struct statx st {};
    if (statx(AT_FDCWD, "/", 0, STATX_BTIME, &st) != 0) return std::nullopt;
    if ((st.stx_mask & STATX_BTIME) == 0 || st.stx_btime.tv_sec == 0) return std::nullopt;
    return static_cast<int64_t>(st.stx_btime.tv_sec);
}

}  // namespace hostres
