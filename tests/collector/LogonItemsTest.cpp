// Logon items: profile scripts and PAM session modules.
#include <gtest/gtest.h>

#include "collector/startup/LogonItems.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Runs the PAM session parser on fixture texts and the logon item collector on a ConfigTree,
// comparing each result with an exact list. Modules flattens a parsed entry to one string, with a
// leading "-" where optionalOnly is set, so one vector comparison checks name, order and flag
// together. LogonMachine lays out the tree before its test runs, and the collector reads it
// through tree.fs(). The last test starts from an empty tree and adds one directory to find the
// border between failure and an empty result.
std::vector<std::string> Modules(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& m : logon::ParsePamSessions(text)) out.push_back((m.optionalOnly ? "-" : "") + m.module);
    return out;
}

// The parser keeps file order and duplicates: pam_permit.so comes back twice here, and it is the
// collector that reduces it to one item.
TEST(PamSessions, ModulesOfTheSessionStackOnly) {
    EXPECT_EQ(Modules(Fixture("logon/common-session")),
              (std::vector<std::string>{"pam_permit.so", "pam_deny.so", "pam_permit.so", "pam_unix.so",
                                        "pam_systemd.so", "-pam_gnome_keyring.so"}));
    // Bracketed controls, with and without blanks inside; unterminated and empty lines are skipped.
    EXPECT_EQ(Modules(Fixture("logon/login")),
              (std::vector<std::string>{"pam_selinux.so", "pam_loginuid.so", "pam_motd.so",
                                        "/opt/vendor/lib/pam_vendor.so", "pam_spaced.so"}));
    // A name cut at the end of the text is returned as it stands; the parser does not ask for a
    // ".so" ending.
    EXPECT_EQ(Modules(Fixture("logon/truncated")), (std::vector<std::string>{"pam_env.so", "pam_lim"}));
}

class LogonMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken from LibraryDirs() rather than written out, so the files laid here and the paths
        // expected in the test follow the same directory.
        const std::string security = cfgio::LibraryDirs().front() + "/security/";
        // README lacks the .sh ending and subdir.sh is a directory, so neither becomes an item.
        // "login" exists in both pam.d directories and only the /etc one counts; "vendor-only" has
        // no such rival and is read.
        tree.Write("/etc/profile.d/cuda.sh", "export PATH=$PATH:/usr/local/cuda/bin\n")
            .Write("/etc/profile.d/bash_completion.sh", "# completion\n")
            .Write("/etc/profile.d/README", "not a script\n")
            .Mkdir("/etc/profile.d/subdir.sh")
            .WriteFixture("/etc/pam.d/common-session", "logon/common-session")
            .WriteFixture("/etc/pam.d/login", "logon/login")
            .Write("/usr/lib/pam.d/login", "session required pam_hidden_by_etc.so\n")
            .Write("/usr/lib/pam.d/vendor-only", "session required pam_vendor_dir.so\n");
        for (const char* module : {"pam_permit.so", "pam_deny.so", "pam_unix.so", "pam_systemd.so", "pam_loginuid.so",
                                   "pam_motd.so", "pam_vendor_dir.so"}) {
            // The literal is split because a hex escape takes every hex digit that follows:
            // "\x7fELF" would read the E as part of the number.
            tree.Write(security + module,
                       "\x7f"
                       "ELF");
        }
        // Only pam_unix.so is in a package's file list, so it alone gets a company; the mail
        // address is dropped from the maintainer.
        tree.Write("/var/lib/dpkg/status",
                   "Package: libpam-modules\nStatus: install ok installed\nMaintainer: Steve Langasek "
                   "<vorlon@debian.org>\n")
            .Write("/var/lib/dpkg/info/libpam-modules:amd64.list", security + "pam_unix.so\n");
    }
    ConfigTree tree;
};

TEST_F(LogonMachine, ProfileScriptsAndEachSessionModuleOnce) {
    std::vector<_LoginInfo> list;
    ASSERT_TRUE(logon::CollectLogonItemsFrom(tree.fs(), list));
    const std::string security = cfgio::LibraryDirs().front() + "/security/";
    std::vector<std::string> items;
    for (const auto& r : list) {
        items.push_back(std::string(hostres::FieldText(r.Name)) + " | " + std::string(hostres::FieldText(r.Path)) +
                        " | " + std::string(hostres::FieldText(r.Company)));
    }
    // Items are sorted by name, not in the order they were configured. A module given by absolute
    // path keeps that path and is named by its last part, even with no such file in the tree.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "bash_completion.sh | /etc/profile.d/bash_completion.sh | ",
                         "cuda.sh | /etc/profile.d/cuda.sh | ",
                         "pam_deny.so | " + security + "pam_deny.so | ",
                         "pam_loginuid.so | " + security + "pam_loginuid.so | ",
                         "pam_motd.so | " + security + "pam_motd.so | ",
                         "pam_permit.so | " + security + "pam_permit.so | ",
                         // Not installed: listed as configured (the missing "-session" module is not).
                         "pam_selinux.so | pam_selinux.so | ",
                         "pam_spaced.so | pam_spaced.so | ",
                         "pam_systemd.so | " + security + "pam_systemd.so | ",
                         "pam_unix.so | " + security + "pam_unix.so | Steve Langasek",
                         "pam_vendor.so | /opt/vendor/lib/pam_vendor.so | ",
                         "pam_vendor_dir.so | " + security + "pam_vendor_dir.so | ",
                     }));
}

TEST(LogonAbsent, NoProfileAndNoPamFails) {
    ConfigTree empty;
    std::vector<_LoginInfo> list;
    EXPECT_FALSE(logon::CollectLogonItemsFrom(empty.fs(), list));
    // An empty pam.d is enough for success: false means that no source exists, not that nothing
    // was found.
    empty.Mkdir("/etc/pam.d");
    EXPECT_TRUE(logon::CollectLogonItemsFrom(empty.fs(), list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
