// A home that could turn a run against files outside it is refused before Load,
// with one line that says why: a link in the place of any file or folder cvnhost
// and the libraries use, and, as root, a home or an entry of another user's, or a
// home others may write to that holds files that are not cvnhost's. Nothing
// outside the home is touched.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

constexpr uid_t kNobody = 65534;

// Type, mode, owner, modification time and bytes of every file under `dir`.
std::map<std::string, std::string> StateOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        const std::string path = it->path().string();
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string state = std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " mtime " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) state += " bytes " + ReadFile(path);
        out[path] = state;
    }
    return out;
}

class HomeSafety : public ::testing::Test {
protected:
    void SetUp() override {
        fault::WriteCollector(collector, fault::FirstInventory());
        fs::create_directories(victims + "/spool");
        WriteFile(victims + "/victim.txt", "a file cvnhost must not touch\n");
        WriteFile(victims + "/spool/kept", "kept\n");
        chmod((victims + "/victim.txt").c_str(), 0644);
        chmod((victims + "/spool").c_str(), 0755);
    }

    ProcessResult RunOnce(const std::string& dir) {
        return RunProcess(Cvnhost(dir, {"--once"}), CollectorEnvironment(collector, tmp / "debug.txt"), {},
                          kRunSeconds);
    }

    // Refused with one line naming the reason, and nothing of the victims changed.
    void ExpectRefused(const std::string& dir, const std::string& line) {
        const auto before = StateOf(victims);
        const ProcessResult r = RunOnce(dir);
        ASSERT_FALSE(r.timedOut) << Tail(r.err);
        EXPECT_EQ(r.exitCode, 2) << Tail(r.err, 30);
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Loaded"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Loaded"), std::string::npos) << r.out;
        EXPECT_EQ(StateOf(victims), before);
        EXPECT_FALSE(fs::exists(victims + "/dbtarget"));
    }

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    const std::string victims = tmp / "victims";
};

struct LinkCase {
    const char* name;    // in the home
    const char* target;  // in the victims' directory
};
constexpr LinkCase kLinks[] = {
    {"HostResource.db", "dbtarget"},
    {"HostResource.db", "victim.txt"},
    {"HostResource.db-wal", "victim.txt"},
    {"HostResource.db-shm", "victim.txt"},
    {"HostResource.db-journal", "victim.txt"},
    {"HostResource.db.corrupt-20260101-000000", "victim.txt"},
    {"audit.log", "victim.txt"},
    {"appinfo.txt", "victim.txt"},
    {"cvnhost.lock", "victim.txt"},
    {"terminal-id", "victim.txt"},
    {"broker.conf", "victim.txt"},
    {"log4cxx.properties", "victim.txt"},
    {"mq", "spool"},
    {"mq/refused", "spool"},
    {"collector-cache", "spool"},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name << " -> " << c.target; }

class HomeLinks : public HomeSafety, public ::testing::WithParamInterface<LinkCase> {};

// For any user: a link is an error, never followed.
TEST_P(HomeLinks, AreRefusedBeforeLoadAndNotFollowed) {
    const LinkCase c = GetParam();
    fs::create_directories(std::string(c.name).starts_with("mq/") ? home + "/mq" : home);
    ASSERT_EQ(symlink((victims + "/" + c.target).c_str(), (home + "/" + c.name).c_str()), 0);
    ExpectRefused(home, "cvnhost: home directory " + fs::canonical(home).string() + ": " + c.name +
                            " is a symbolic link (to " + victims + "/" + c.target +
                            "), which cvnhost does not follow: put the file itself there, or remove the link\n");
    EXPECT_FALSE(fs::exists(home + "/cvnhost.lock") && !fs::is_symlink(home + "/cvnhost.lock"));
}

INSTANTIATE_TEST_SUITE_P(All, HomeLinks, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             std::string name = std::string(info.param.name) + "_" + info.param.target;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// As root, another user's home, made in a directory anyone may write to, with
// links to files elsewhere: refused whole, nothing in or outside it touched.
TEST_F(HomeSafety, AsRootAHomeOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the refusal of another user's home applies to root runs only";
    const std::string open = tmp / "world-writable";
    fs::create_directories(open + "/H");
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string h = open + "/H";
    ASSERT_EQ(chmod(h.c_str(), 0777), 0);
    ASSERT_EQ(symlink((victims + "/victim.txt").c_str(), (h + "/audit.log").c_str()), 0);
    ASSERT_EQ(symlink((victims + "/dbtarget").c_str(), (h + "/HostResource.db").c_str()), 0);
    ASSERT_EQ(symlink((victims + "/spool").c_str(), (h + "/mq").c_str()), 0);
    for (const char* name : {"", "/audit.log", "/HostResource.db", "/mq"})
        ASSERT_EQ(lchown((h + name).c_str(), kNobody, kNobody), 0) << name;
    const auto homeBefore = StateOf(h);
    ExpectRefused(h, "cvnhost: home directory " + h + ": belongs to ");
    EXPECT_EQ(StateOf(h), homeBefore);
    const ProcessResult r = RunOnce(h);
    EXPECT_NE(r.err.find("(uid 65534): as root, cvnhost does not use a home that another user controls; "),
              std::string::npos)
        << r.err;
}

// As root, root's own home with one link: refused, the victim unchanged.
TEST_F(HomeSafety, AsRootALinkedAuditLogInRootsHomeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: run as root to see a root run refuse the link";
    fs::create_directories(home);
    ASSERT_EQ(symlink((victims + "/victim.txt").c_str(), (home + "/audit.log").c_str()), 0);
    ExpectRefused(home, ": audit.log is a symbolic link (to " + victims + "/victim.txt)");
}

// As root, an entry of another user's in root's home (a spool folder with links in it
// could be made there): refused.
TEST_F(HomeSafety, AsRootAnEntryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: entries of other users are refused in root runs only";
    fs::create_directories(home + "/mq");
    ASSERT_EQ(lchown((home + "/mq").c_str(), kNobody, kNobody), 0);
    ExpectRefused(home, ": mq belongs to nobody (uid 65534), not to root: ");
}

// As root, a home of root's that others may write to: made private when it holds
// only cvnhost's files, refused when it holds others.
TEST_F(HomeSafety, AsRootAHomeOthersMayWriteToIsNarrowedOrRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the refusal of a shared home applies to root runs only";
    fs::create_directories(home);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    WriteFile(home + "/notes.txt", "someone else's\n");
    ExpectRefused(home,
                  " is mode 0777 and holds files that are not cvnhost's: as root, cvnhost does not use a "
                  "home that others may write to; ");
    ASSERT_EQ(unlink((home + "/notes.txt").c_str()), 0);
    const ProcessResult r = RunOnce(home);
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    EXPECT_NE(r.err.find(" was mode 0777, made 0700 (it holds private data)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace clienttest::tool
