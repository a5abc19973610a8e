// The spool's own state, without a broker: its instance (made once, kept, never
// guessed when unreadable), its ledger of numbers, the keyed push that takes a key
// once (also after the file was forwarded), and the files a killed writer left named
// in the ledger but not yet renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "contract/abi.h"
#include "mqtt/Protocol.h"
#include "tests/fakes/ScopedEnv.h"
#include "tests/fakes/TempDir.h"
#include "tests/mqtt/ForwardSupport.h"

namespace {

using namespace mqtttest;

std::string ReadFile(const std::string& path) { return MosquittoBroker::ReadFile(path); }

// What the calls inside write to standard error.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Text(); }
    std::string Text() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadFile(file_);
    }

private:
    std::string file_;
    int saved_ = -1;
};

int32_t PushKeyed(const std::vector<std::pair<std::u16string, std::string>>& messages) {
    std::vector<MQKeyedMessage> batch;
    for (const auto& [text, key] : messages)
        batch.push_back({u"T", text.c_str(), static_cast<uint32_t>(text.size() * 2), key.c_str()});
    return MQPushMessagesKeyed(batch.data(), static_cast<uint32_t>(batch.size()));
}

class SpoolState : public ::testing::Test {
protected:
    void SetUp() override { UseHome(home); }
    void TearDown() override { UnInit(); }
    void UseHome(const fakes::TempDir& dir) {
        home_.reset();
        home_.emplace("CVN_HOST_HOME", dir.path().c_str());
    }
    std::string Spool() const { return home.File("mq"); }
    std::string Instance(const fakes::TempDir& dir) const { return ReadFile(dir.File("mq") + "/.instance"); }

    fakes::TempDir home;
    std::optional<fakes::ScopedEnv> home_;
};

TEST_F(SpoolState, TheInstanceIsMadeOnceKeptWithTheSpoolAndNewInANewHome) {
    ASSERT_EQ(Init(), 0);
    const std::string instance = Instance(home);
    ASSERT_EQ(instance.size(), 33u);
    EXPECT_TRUE(cvnclient::mqtt::IsInstance(instance.substr(0, 32)));
    EXPECT_EQ(instance.back(), '\n');
    struct stat st {};
    ASSERT_EQ(stat((Spool() + "/.instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    EXPECT_EQ(UnInit(), 0);

    fakes::TempDir other;
    UseHome(other);
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);  // a first push makes it too
    EXPECT_NE(Instance(other), instance);
    EXPECT_TRUE(fs::exists(other.File("mq") + "/000001_T.xml"));

    UseHome(home);  // read again from the spool: the same instance, numbers going on
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    EXPECT_EQ(Instance(home), instance);
    EXPECT_TRUE(fs::exists(Spool() + "/000002_T.xml"));
}

// A state file that exists and cannot be read is never taken as "none": one line
// names it and says what to do, every push is refused (nothing numbered twice), and
// once it is mended the numbers go on.
TEST_F(SpoolState, AnUnreadableInstanceMarkOrLedgerRefusesPushesWithOneLine) {
    const struct {
        const char* file;
        const char* content;
        const char* said;
    } cases[] = {
        {".instance", "garbage\n", "is not 32 lowercase hexadecimal digits"},
        {".sequence", "garbage\n", "holds no sequence number"},
        {".sequence", "", "holds no sequence number"},
        {".ledger", "1 x\n", "line 1 is not a ledger record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + std::string(" = ") + c.content);
        fakes::TempDir dir;
        UseHome(dir);
        const std::string spool = dir.File("mq");
        ASSERT_EQ(Init(), 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
        ASSERT_EQ(UnInit(), 0);
        for (int i = 1; i <= 3; ++i) fs::remove(spool + "/00000" + std::to_string(i) + "_T.xml");  // forwarded
        const bool existed = fs::exists(spool + "/" + c.file);
        const std::string saved = ReadFile(spool + "/" + c.file);
        std::ofstream(spool + "/" + c.file, std::ios::trunc) << c.content;

        fakes::TempDir other;  // the state is read again when the spool comes back
        UseHome(other);
        ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
        UseHome(dir);
        StderrCapture err(dir.File("err"));
        EXPECT_NE(Init(), 0);
        EXPECT_NE(MQPushMessage(u"T", u"<r/>", 8), 0);
        EXPECT_NE(MQPushMessage(u"T", u"<r/>", 8), 0);
        const std::string said = err.Text();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(spool + "/" + c.file + ": " + c.said), std::string::npos) << said;
        EXPECT_NE(said.find("no message is numbered until it is mended"), std::string::npos) << said;
        EXPECT_EQ(SpoolMessages(spool), std::vector<std::string>{});

        if (existed) {
            std::ofstream(spool + "/" + c.file, std::ios::trunc) << saved;
        } else {
            fs::remove(spool + "/" + c.file);
        }
        ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
        EXPECT_EQ(SpoolMessages(spool), std::vector<std::string>{"000004_T.xml"});
        ASSERT_EQ(UnInit(), 0);
    }
}

TEST_F(SpoolState, AKeyIsTakenOnceAlsoAfterItsFileWasForwarded) {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(PushKeyed({{u"<a/>", "box-1"}, {u"<b/>", "box-2"}}), 0);
    EXPECT_EQ(SpoolMessages(Spool()), (std::vector<std::string>{"000001_T.xml", "000002_T.xml"}));
    // Again, with a new one behind, and one twice within the push: no second file.
    ASSERT_EQ(PushKeyed({{u"<a/>", "box-1"}, {u"<b/>", "box-2"}, {u"<c/>", "box-3"}, {u"<c/>", "box-3"}}), 0);
    EXPECT_EQ(SpoolMessages(Spool()), (std::vector<std::string>{"000001_T.xml", "000002_T.xml", "000003_T.xml"}));
    EXPECT_EQ(ReadFile(Spool() + "/000003_T.xml"), std::string("<\0c\0/\0>\0", 8));
    for (const std::string& name : SpoolMessages(Spool())) fs::remove(Spool() + "/" + name);  // forwarded
    ASSERT_EQ(PushKeyed({{u"<b/>", "box-2"}}), 0);
    EXPECT_EQ(SpoolMessages(Spool()), std::vector<std::string>{});
    ASSERT_EQ(UnInit(), 0);

    fakes::TempDir other;  // the ledger, read again by the next process, still holds them
    UseHome(other);
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    UseHome(home);
    ASSERT_EQ(PushKeyed({{u"<a/>", "box-1"}, {u"<d/>", "box-4"}}), 0);
    EXPECT_EQ(SpoolMessages(Spool()), std::vector<std::string>{"000004_T.xml"});
    EXPECT_EQ(ReadFile(Spool() + "/.ledger"),
              "1 box-1 000001_T.xml\n2 box-2 000002_T.xml\n3 box-3 000003_T.xml\n4 box-4 000004_T.xml\n");

    // Keys that do not fit a ledger line are refused, and nothing of that push is stored.
    const std::string longKey(129, 'k');
    for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\nb"), longKey})
        EXPECT_NE(PushKeyed({{u"<e/>", "box-5"}, {u"<e/>", bad}}), 0) << bad;
    EXPECT_NE(MQPushMessagesKeyed(nullptr, 1), 0);
    EXPECT_EQ(MQPushMessagesKeyed(nullptr, 0), 0);
    EXPECT_EQ(SpoolMessages(Spool()), std::vector<std::string>{"000004_T.xml"});
}

// Killed after the ledger named its files and before it renamed them: the next
// start gives them their names (their data was made durable first); a torn last
// ledger line is cut off and its number used again (it never had a file).
TEST_F(SpoolState, FilesALedgerNamedAreFinishedAtTheNextStart) {
    fs::create_directory(Spool());
    const pid_t gone = [] {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }();
    const std::string prefix = Spool() + "/.tmp." + std::to_string(gone) + ".n";
    std::ofstream(Spool() + "/.instance") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(Spool() + "/.ledger") << "7 box-7 000007_T.xml\n8 box-8 000008_T.xml\n9 box";
    std::ofstream(Spool() + "/000007_T.xml") << "seven";
    std::ofstream(prefix + "8") << "eight";
    std::ofstream(prefix + "9") << "nine";
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(SpoolMessages(Spool()), (std::vector<std::string>{"000007_T.xml", "000008_T.xml"}));
    EXPECT_EQ(ReadFile(Spool() + "/000008_T.xml"), "eight");
    EXPECT_FALSE(fs::exists(prefix + "9"));
    ASSERT_EQ(PushKeyed({{u"<a/>", "box-8"}, {u"<b/>", "box-9"}}), 0);
    EXPECT_EQ(SpoolMessages(Spool()), (std::vector<std::string>{"000007_T.xml", "000008_T.xml", "000009_T.xml"}));
    EXPECT_EQ(ReadFile(Spool() + "/.ledger"), "7 box-7 000007_T.xml\n8 box-8 000008_T.xml\n9 box-9 000009_T.xml\n");
}

// The ledger keeps the last few thousand numbers: it is rewritten, not grown for ever,
// and keeps the last number, so numbering never goes back.
TEST_F(SpoolState, TheLedgerIsPrunedToItsLastNumbers) {
    fs::create_directory(Spool());
    {
        std::ofstream ledger(Spool() + "/.ledger");
        char name[32];
        for (int i = 1; i <= 8192; ++i) {
            std::snprintf(name, sizeof name, "%06d_T.xml", i);
            ledger << i << " k" << i << " " << name << "\n";
        }
    }
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(PushKeyed({{u"<r/>", "k8193"}}), 0);
    const std::string ledger = ReadFile(Spool() + "/.ledger");
    EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 4096);
    EXPECT_EQ(ledger.substr(0, ledger.find('\n')), "4098 k4098 004098_T.xml");
    EXPECT_NE(ledger.find("8193 k8193 008193_T.xml\n"), std::string::npos);
    ASSERT_EQ(PushKeyed({{u"<r/>", "k8000"}}), 0);  // a recent key is still taken
    EXPECT_EQ(SpoolMessages(Spool()), std::vector<std::string>{"008193_T.xml"});
    ASSERT_EQ(MQPushMessage(u"T", u"<r/>", 8), 0);
    EXPECT_TRUE(fs::exists(Spool() + "/008194_T.xml"));
}

}  // namespace
