// Drivers: the loaded kernel modules (/proc/modules), each with its file from
// the running kernel's modules.dep, the signer named in the signature that
// the module file carries at its end, and as company the module's author
// (its .modinfo section) or else the maintainer of the package that installed
// it. Compressed module files are not opened: their signer and author stay empty.
// A kernel without loadable modules lists its built-in drivers that serve a device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::modules {

// The module names of a /proc/modules text, in its order.
std::vector<std::string> ParseProcModules(std::string_view text);
// "e1000e" for "kernel/drivers/net/e1000e.ko.xz"; dashes become underscores as the kernel does.
std::string ModuleNameOfFile(std::string_view path);
// modules.dep: module name -> its file as written (relative to the module directory).
std::map<std::string, std::string> ParseModulesDep(std::string_view text);

struct Signer {
    std::string commonName;  // what modinfo calls the signer
    std::string organization;
};
// The issuer of the first signer of a PKCS#7 (CMS) signature in DER.
std::optional<Signer> ParsePkcs7Signer(std::string_view der);
// The signer of a module from the last bytes of its file ("~Module signature appended~").
std::optional<Signer> SignerFromModuleTail(std::string_view tail);
// How many bytes of a module's end hold its signature at most.
constexpr size_t kSignatureTail = 64 * 1024;

// Bytes of a file: (offset, length) -> at most length bytes, nullopt on failure.
using RangeReader = std::function<std::optional<std::string>(uint64_t, size_t)>;
// The values of `key` in the .modinfo section of an ELF object, in order.
std::vector<std::string> ModinfoValues(const RangeReader& read, std::string_view key);

// A driver that serves at least one device, from /sys/bus/*/drivers.
struct BoundDriver {
    std::string name;      // "virtio-pci", as sysfs names it
    std::string sysfsDir;  // "/sys/bus/pci/drivers/virtio-pci"
};
std::vector<BoundDriver> ReadBoundDrivers(const cfgio::Fs& fs);

// Without /proc/modules (a kernel without loadable modules) the drivers bound
// to devices, each with its sysfs directory as its path and no signer or
// company. False when neither can be read.
bool CollectDriversFrom(const cfgio::Fs& fs, std::vector<_DriverInfo>& out);

}  // namespace cvncollector::modules
