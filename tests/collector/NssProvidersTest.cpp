// Network service providers: the modules of nsswitch.conf.
#include <gtest/gtest.h>

#include "collector/machine/NssProviders.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Checks the nsswitch.conf parser on text, then the provider collector on a ConfigTree. The parser
// keeps the order of first use, while the collector sorts by name and adds the library file and
// the maintainer of its package. A service without a library is still listed, with those fields
// empty; a missing nsswitch.conf makes the collector fail.
TEST(Nsswitch, EachServiceOnceInOrderOfFirstUse) {
    EXPECT_EQ(nss::ParseNsswitch(Fixture("nss/nsswitch.conf")),
              (std::vector<std::string>{"files", "systemd", "mdns4_minimal", "dns", "myhostname", "nis", "sss"}));
    EXPECT_EQ(nss::ParseNsswitch(Fixture("nss/truncated.conf")), (std::vector<std::string>{"files", "dn"}));
    EXPECT_TRUE(nss::ParseNsswitch("").empty());
    // None of these lines yields a service: one has no services, one no database name, and one is
    // a comment.
    EXPECT_TRUE(nss::ParseNsswitch("hosts:\n: files\n#passwd: files\n").empty());
}

TEST(Nsswitch, ProvidersWithTheirLibraries) {
    ConfigTree tree;
    const std::string lib = cfgio::LibraryDirs().front();
    // The two libraries lie in different directories, so the search must go beyond the first one.
    tree.WriteFixture("/etc/nsswitch.conf", "nss/nsswitch.conf")
        .Write(lib + "/libnss_files.so.2", "")
        .Write("/usr/lib/libnss_dns.so.2", "")
        .Write("/var/lib/dpkg/status",
               "Package: libc6\nStatus: install ok installed\nMaintainer: GNU Libc Maintainers "
               "<debian-glibc@lists.debian.org>\n")
        .Write("/var/lib/dpkg/info/libc6:amd64.list", lib + "/libnss_files.so.2\n");
    std::vector<SPIInfo> list;
    ASSERT_TRUE(nss::CollectNetworkProvidersFrom(tree.fs(), list));
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Path)) +
                        " | " + std::string(hostres::FieldText(r.Company)) + " | " +
                        std::string(hostres::FieldText(r.Sign)));
    }
    // dns has a path but no company because no package list names its file.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "dns | /usr/lib/libnss_dns.so.2 |  | ",
                         "files | " + lib + "/libnss_files.so.2 | GNU Libc Maintainers | ",
                         "mdns4_minimal |  |  | ",
                         "myhostname |  |  | ",
                         "nis |  |  | ",
                         "sss |  |  | ",
                         "systemd |  |  | ",
                     }));
}

TEST(Nsswitch, NoConfigurationFails) {
    ConfigTree empty;
    std::vector<SPIInfo> list;
    EXPECT_FALSE(nss::CollectNetworkProvidersFrom(empty.fs(), list));
}

}  // namespace
