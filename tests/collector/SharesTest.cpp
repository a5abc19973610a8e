// Network shares: NFS exports and Samba shares.
#include <gtest/gtest.h>

#include <map>

#include "collector/machine/Shares.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Joins name, path and mode into one string per share, so a list can be compared in one step with
// its order included.
std::vector<std::string> Describe(const std::vector<shares::Share>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name + " | " + s.path + " | " + s.mode);
    return out;
}

TEST(Exports, OneSharePerDirectoryWritableWhenAnyClientMayWrite) {
    // The expected order is not alphabetical: ParseExports does not sort, which is left to
    // CollectSharesFrom.
    EXPECT_EQ(Describe(shares::ParseExports(Fixture("shares/exports"))),
              (std::vector<std::string>{
                  "/srv/nfs4 | /srv/nfs4 | NFS rw",
                  "/srv/homes | /srv/homes | NFS rw",
                  "/srv/public | /srv/public | NFS rw",
                  "/srv/with space | /srv/with space | NFS rw",
                  "/srv/octal dir | /srv/octal dir | NFS rw",
                  "/srv/continued | /srv/continued | NFS rw",
                  "/srv/world | /srv/world | NFS ro",
              }));
    // Read-only is the default when a client names neither mode, as with (sync). For /srv/c the
    // line's default options say rw, but the client's own (ro) overrides them.
    EXPECT_EQ(
        Describe(shares::ParseExports("/srv/a *(ro)\n/srv/b host(sync)\n/srv/c -rw host(ro)\n")),
        (std::vector<std::string>{"/srv/a | /srv/a | NFS ro", "/srv/b | /srv/b | NFS ro", "/srv/c | /srv/c | NFS ro"}));
    // Text that ends inside the parentheses still yields the share, with the options read so far.
    EXPECT_EQ(Describe(shares::ParseExports("/srv/cut host(rw")),
              (std::vector<std::string>{"/srv/cut | /srv/cut | NFS rw"}));
    // An unclosed quote and a trailing backslash must end the parse without producing a share.
    EXPECT_TRUE(shares::ParseExports("\"\n\\").empty());
}

TEST(SmbConf, SharesWithIncludesDefaultsAndMergedSections) {
    const std::map<std::string, std::string> files{{"/etc/samba/shares.conf", Fixture("shares/shares.conf")}};
    // Stands in for reading included files: a path that is not in the map gives nullopt, as a file
    // that cannot be read would.
    const auto include = [&](const std::string& path) -> std::optional<std::string> {
        const auto found = files.find(path);
        return found == files.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // A section without a path, such as homes, is kept with an empty one, and a printer share gets
    // "print" in place of ro or rw.
    EXPECT_EQ(Describe(shares::ParseSmbConf(Fixture("shares/smb.conf"), include)),
              (std::vector<std::string>{
                  "Projects | /srv/projects | SMB rw",
                  "homes |  | SMB ro",
                  "printers | /var/spool/samba | SMB print",
                  "print$ | /var/lib/samba/printers | SMB ro",
                  "Data | /srv/data2 | SMB rw",
              }));
    // The input stops in the middle of a path; the share is still listed with the part that was
    // there and the read-only default.
    EXPECT_EQ(Describe(shares::ParseSmbConf(Fixture("shares/truncated.conf"), include)),
              (std::vector<std::string>{"tail | /srv/ta | SMB ro"}));
    // A writable default in [global] applies to every share that does not say otherwise.
    EXPECT_EQ(
        Describe(shares::ParseSmbConf("[global]\nread only = no\n[a]\npath=/a\n[b]\npath=/b\nwritable=no\n", include)),
        (std::vector<std::string>{"a | /a | SMB rw", "b | /b | SMB ro"}));
}

TEST(Shares, CollectedFromAllFilesSortedByName) {
    ConfigTree tree;
    // /srv/public is exported read-only here and writable in extra.exports, and has to come out as
    // one rw share. The file ending in .conf must be passed over, since only names ending in
    // .exports count in that directory.
    tree.Write("/etc/exports", "/srv/public *(ro)\n")
        .Write("/etc/exports.d/extra.exports", "/srv/public admin(rw)\n/srv/more *(ro)\n")
        .Write("/etc/exports.d/ignored.conf", "/srv/ignored *(rw)\n")
        .WriteFixture("/etc/samba/smb.conf", "shares/smb.conf")
        .WriteFixture("/etc/samba/shares.conf", "shares/shares.conf");
    std::vector<_NetshareInfo> list;
    ASSERT_TRUE(shares::CollectSharesFrom(tree.fs(), list));
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Path)) +
                        " | " + std::string(hostres::FieldText(r.Mode)));
    }
    // The order is by byte value: "/" sorts before capitals, capitals before small letters, and
    // "print$" before "printers" because "$" is lower than "e".
    EXPECT_EQ(items, (std::vector<std::string>{
                         "/srv/more | /srv/more | NFS ro",
                         "/srv/public | /srv/public | NFS rw",
                         "Data | /srv/data2 | SMB rw",
                         "Projects | /srv/projects | SMB rw",
                         "homes |  | SMB ro",
                         "print$ | /var/lib/samba/printers | SMB ro",
                         "printers | /var/spool/samba | SMB print",
                     }));
}

TEST(Shares, AMachineWithoutSharesHasAnEmptyList) {
    ConfigTree empty;
    std::vector<_NetshareInfo> list;
    // Having neither exports nor a Samba configuration is a success with no rows, not a failure,
    // so a caller can tell "no shares" from an error.
    EXPECT_TRUE(shares::CollectSharesFrom(empty.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
