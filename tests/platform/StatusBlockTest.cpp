#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/LinuxEnv.h"
#include "tests/fakes/ChildTest.h"

namespace {

// Each test uses a block of its own name and removes it afterwards.
class StatusBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "/hostres-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        shm_unlink(name_.c_str());
    }
    void TearDown() override { shm_unlink(name_.c_str()); }

    // Creates the object as another component would, with `size` bytes.
    void Publish(off_t size, const std::string& text = "") {
        const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        if (!text.empty()) {
            ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        }
        close(fd);
    }
    struct stat Stat() {
        struct stat st {};
        const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        fstat(fd, &st);
        close(fd);
        return st;
    }

    std::string name_;
};

TEST_F(StatusBlockTest, CreatedWhenAbsentWithMode0644AndZeros) {
    const mode_t oldMask = umask(077);  // the created mode must not depend on it
    hostres::LinuxStatusBlock block(name_);
    const auto bytes = block.Read();
    umask(oldMask);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (std::array<uint8_t, 520>{}));
    const struct stat st = Stat();
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 520);
}

TEST_F(StatusBlockTest, ReadsWhatThePublisherWrote) {
    std::string published(520, '\0');
    published[0] = 2;
    std::memcpy(&published[4], "08:00-18:00", 11);
    published[260] = 3;
    published[519] = '\x7F';
    Publish(520, published);
    hostres::LinuxStatusBlock block(name_);
    const auto bytes = block.Read();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), published);
}

TEST_F(StatusBlockTest, ShorterObjectIsAFailureNotAnOverread) {
    Publish(100, "short");
    hostres::LinuxStatusBlock block(name_);
    EXPECT_FALSE(block.Read().has_value());
    EXPECT_EQ(Stat().st_size, 100);  // left as the publisher made it
}

TEST_F(StatusBlockTest, EmptyObjectIsSizedAndReadsZeros) {
    Publish(0);  // a peer that created it but has not sized it yet
    hostres::LinuxStatusBlock block(name_);
    const auto bytes = block.Read();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (std::array<uint8_t, 520>{}));
}

TEST_F(StatusBlockTest, ReadOnlyWhenNotWritable) {
    if (geteuid() == 0) return fakes::RunThisTestUnprivileged();  // root may write any object
    Publish(520, std::string("\x02", 1));
    ASSERT_EQ(chmod(("/dev/shm" + name_).c_str(), 0444), 0);
    hostres::LinuxStatusBlock block(name_);
    const auto bytes = block.Read();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ((*bytes)[0], 2);
}

TEST(StatusBlockNameTest, DefaultNameIsTheContractName) {
    EXPECT_STREQ(hostres::LinuxStatusBlock::kDefaultName, "/CvnHostStatusFileMappingObject");
}

}  // namespace
