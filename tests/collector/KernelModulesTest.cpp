// Drivers: loaded kernel modules, their files, signers and authors.
#include <gtest/gtest.h>

#include <sstream>

#include "collector/machine/KernelModules.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Serves a byte string as if it were a file read in pieces. The lambda holds its own copy of the
// bytes, so a reader made from a temporary, such as the cut objects in the Modinfo test, stays
// valid.
modules::RangeReader ReaderOf(const std::string& bytes) {
    return [bytes](uint64_t offset, size_t length) -> std::optional<std::string> {
        // substr throws when its start lies past the end, so such an offset gives an empty string
        // instead. A length that runs over the end is cut by substr itself: offset 3 of "abcde"
        // with length 10 gives "de".
        if (offset > bytes.size()) return std::string();
        return bytes.substr(static_cast<size_t>(offset), length);
    };
}

TEST(ProcModules, NamesInTableOrder) {
    // The parser keeps the order of the table. Sorting by name happens later, in the records of
    // CollectDriversFrom.
    EXPECT_EQ(modules::ParseProcModules(Fixture("modules/proc_modules")),
              (std::vector<std::string>{"nf_tables", "e1000e", "snd_hda_codec_hdmi", "example", "out_of_tree"}));
    EXPECT_TRUE(modules::ParseProcModules("").empty());
}

TEST(ModulesDep, FilesByModuleName) {
    const auto files = modules::ParseModulesDep(Fixture("modules/modules.dep"));
    // The key is the module's name as /proc/modules has it, not its file name: directory and
    // suffix (.ko, .ko.xz, .ko.zst) are dropped and hyphens become underscores. Otherwise
    // snd-hda-codec-hdmi.ko.zst would not be found for snd_hda_codec_hdmi.
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"e1000e", "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko"},
                         {"example", "updates/dkms/example.ko"},
                         {"nf_tables", "kernel/net/netfilter/nf_tables.ko.xz"},
                         {"snd_hda_codec_hdmi", "kernel/sound/pci/hda/snd-hda-codec-hdmi.ko.zst"},
                     }));
}

TEST(ModuleSignature, SignerOfAnAppendedSignature) {
    const auto signer = modules::SignerFromModuleTail(Fixture("modules/signed.ko"));
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(signer->commonName, "Example Module Signing Key");
    EXPECT_EQ(signer->organization, "Example Org");
    EXPECT_FALSE(modules::SignerFromModuleTail(Fixture("modules/unsigned.ko")).has_value());
    EXPECT_FALSE(modules::SignerFromModuleTail("").has_value());

    // This fixture is the bare PKCS#7 message with no module around it. Its names are not ASCII
    // and must come out as UTF-8.
    const auto utf8 = modules::ParsePkcs7Signer(Fixture("modules/utf8-signer.p7"));
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->commonName, "示例模块签名密钥");
    EXPECT_EQ(utf8->organization, "示例公司");
}

TEST(ModuleSignature, TruncatedOrDamagedSignaturesNameNoSigner) {
    const std::string file = Fixture("modules/signed.ko");
    // Counted back from the end of the file: the 28-byte marker, the 12-byte trailer before it,
    // then 471 bytes of signature, so 511 in all. The 471 belongs to this fixture and has to
    // change if signed.ko is signed anew.
    const size_t signatureStart = file.size() - 28 - 12 - 471;
    // The end of a file cut short holds no marker; a file missing its start keeps the signature.
    for (size_t n = 0; n < file.size(); n += 5) {
        // Each n is tried twice: as a file that lost its end, then as one that lost its first n
        // bytes. The second still names a signer as long as n is not beyond signatureStart,
        // because the signature is located from the end.
        EXPECT_FALSE(modules::SignerFromModuleTail(std::string_view(file).substr(0, n)).has_value()) << n;
        const bool whole = n <= signatureStart;
        EXPECT_EQ(modules::SignerFromModuleTail(std::string_view(file).substr(n)).has_value(), whole) << n;
    }
    // Any damaged byte of the signature is survived.
    for (size_t i = signatureStart; i < file.size(); ++i) {
        // XOR with a nonzero value changes the byte whatever it was. The result is not checked,
        // since some damaged bytes may leave the names readable; the test is that the call
        // returns. The loop also reaches the trailer and the marker.
        std::string damaged = file;
        damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
        modules::SignerFromModuleTail(damaged);
    }
    const std::string der = Fixture("modules/utf8-signer.p7");
    // Here the step is one byte, so the cut falls inside every tag, length and value of the
    // message. No proper prefix may name a signer, even when the names themselves are still
    // complete.
    for (size_t n = 0; n < der.size(); ++n) {
        EXPECT_FALSE(modules::ParsePkcs7Signer(std::string_view(der).substr(0, n)).has_value()) << n;
    }
}

TEST(Modinfo, ValuesOfTheModinfoSection) {
    const std::string object = Fixture("modules/signed.ko");
    // In the order of the section (the compiler put the second one first).
    EXPECT_EQ(modules::ModinfoValues(ReaderOf(object), "author"),
              (std::vector<std::string>{"Second Author", "Example Devices Inc. <dev@example.com>"}));
    EXPECT_EQ(modules::ModinfoValues(ReaderOf(object), "license"), (std::vector<std::string>{"GPL"}));
    EXPECT_TRUE(modules::ModinfoValues(ReaderOf("not an object"), "author").empty());
    // Objects cut at many places, the empty one included. Only the return of the call matters, as
    // a late cut may leave the section readable.
    for (size_t n = 0; n < object.size(); n += 11) modules::ModinfoValues(ReaderOf(object.substr(0, n)), "author");
    // A section table that points past the file.
    std::string damaged = object;
    // Bytes 0x28 to 0x2f of a 64-bit ELF header hold the file offset of the section table, lowest
    // byte first. Setting the last to 0x7f makes the offset huge but still positive as a signed
    // number, and ReaderOf answers it with an empty string.
    damaged[0x28] = '\xff';
    damaged[0x2f] = '\x7f';
    EXPECT_TRUE(modules::ModinfoValues(ReaderOf(damaged), "author").empty());
}

// "name | sign | path | company" of each record.
std::vector<std::string> Items(const std::vector<_DriverInfo>& list) {
    std::vector<std::string> items;
    for (const auto& r : list) {
        // An empty field keeps its separators, so a driver without a signer shows two spaces
        // between the bars.
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Sign)) +
                        " | " + std::string(hostres::FieldText(r.Path)) + " | " +
                        std::string(hostres::FieldText(r.Company)));
    }
    return items;
}

TEST(Drivers, LoadedModulesWithFilesSignersAndCompanies) {
    ConfigTree tree;
    const std::string dir = "/lib/modules/6.1.0-test/";
    // Each module lacks something different. e1000e is signed and also belongs to a package,
    // example is unsigned, nf_tables has only the start of an xz file, snd_hda_codec_hdmi is named
    // in modules.dep but has no file, and out_of_tree is not in modules.dep. The xz literal is
    // split because "\xfd7" would be read as one longer escape.
    tree.WriteFixture("/proc/modules", "modules/proc_modules")
        .Write("/proc/sys/kernel/osrelease", "6.1.0-test\n")
        .WriteFixture(dir + "modules.dep", "modules/modules.dep")
        .WriteFixture(dir + "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko", "modules/signed.ko")
        .WriteFixture(dir + "updates/dkms/example.ko", "modules/unsigned.ko")
        .Write(dir + "kernel/net/netfilter/nf_tables.ko.xz",
               "\xfd"
               "7zXZ compressed")
        .Write("/var/lib/dpkg/status",
               "Package: linux-image-6.1.0-test\nStatus: install ok installed\n"
               "Maintainer: Debian Kernel Team <debian-kernel@lists.debian.org>\n")
        .Write("/var/lib/dpkg/info/linux-image-6.1.0-test.list",
               dir + "kernel/net/netfilter/nf_tables.ko.xz\n" + dir +
                   "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko\n");
    std::vector<_DriverInfo> list;
    ASSERT_TRUE(modules::CollectDriversFrom(tree.fs(), list));
    // Records are sorted by name. The module's own authors, without their mail addresses, win over
    // the package's maintainer, as e1000e shows; the maintainer serves for nf_tables, whose
    // authors cannot be read. A path from modules.dep is reported even when the file is absent.
    EXPECT_EQ(Items(list),
              (std::vector<std::string>{
                  "e1000e | Example Module Signing Key | " + dir +
                      "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko | Second Author, Example Devices Inc.",
                  "example |  | " + dir + "updates/dkms/example.ko | Second Author, Example Devices Inc.",
                  "nf_tables |  | " + dir + "kernel/net/netfilter/nf_tables.ko.xz | Debian Kernel Team",
                  "out_of_tree |  |  | ",
                  "snd_hda_codec_hdmi |  | " + dir + "kernel/sound/pci/hda/snd-hda-codec-hdmi.ko.zst | ",
              }));
}

// Links of the fixture "link -> target", with the unbound driver's files beside them.
void WriteSysBus(ConfigTree& tree) {
    std::istringstream lines(Fixture("modules/sys-bus-links"));
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        // Blank lines, "#" lines and lines without an arrow are not links. The target starts four
        // characters after the arrow's position, the length of " -> ".
        if (line.empty() || line[0] == '#' || arrow == std::string::npos) continue;
        tree.Link(line.substr(0, arrow), line.substr(arrow + 4));
    }
    tree.Write("/sys/bus/hid/drivers/hid-generic/bind", "").Write("/sys/bus/usb/drivers/usbfs/uevent", "");
}

TEST(Drivers, WithoutLoadableModulesTheBuiltInDriversThatServeADevice) {
    ConfigTree tree;
    WriteSysBus(tree);
    std::vector<_DriverInfo> list;
    // There is no /proc/modules in this tree, yet the call succeeds, because drivers bound to
    // devices were found under /sys/bus.
    ASSERT_TRUE(modules::CollectDriversFrom(tree.fs(), list));
    // hid-generic links only its module, usbfs nothing: no device of theirs.
    // "processor" of two buses is one driver (the first bus by name).
    EXPECT_EQ(Items(list), (std::vector<std::string>{
                               "processor |  | /sys/bus/acpi/drivers/processor | ",
                               "serial |  | /sys/bus/pnp/drivers/serial | ",
                               "serial8250 |  | /sys/bus/platform/drivers/serial8250 | ",
                               "virtio-pci |  | /sys/bus/pci/drivers/virtio-pci | ",
                               "virtio_net |  | /sys/bus/virtio/drivers/virtio_net | ",
                           }));

    // Loadable modules are listed as before, the bound drivers not added to them.
    tree.WriteFixture("/proc/modules", "modules/proc_modules");
    // Cleared so that the five records counted below can only come from the second call.
    list.clear();
    ASSERT_TRUE(modules::CollectDriversFrom(tree.fs(), list));
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(hostres::FieldText(list[0].Name), "e1000e");
}

TEST(Drivers, NoModuleTableFails) {
    ConfigTree empty;
    std::vector<_DriverInfo> list;
    // With neither a module table nor /sys/bus the call reports failure, so a caller can tell this
    // from a machine with no drivers.
    EXPECT_FALSE(modules::CollectDriversFrom(empty.fs(), list));
}

}  // namespace
