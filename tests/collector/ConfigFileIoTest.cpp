#include "collector/files/ConfigFileIo.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/collector/ConfigTree.h"

namespace {

namespace cfgio = cvncollector::cfgio;

// A file is read whole up to the limit, at the sizes around the reads' steps,
// and a file of the kernel that tells no size is read to its end.
TEST(ReadFile, ReadsTheWholeFileUpToTheLimit) {
    configtest::ConfigTree tree;
    const struct {
        size_t size;
        size_t limit;
    } cases[] = {{0, 100},          {1, 100},         {16383, 1 << 20}, {16384, 1 << 20}, {16385, 1 << 20},
                 {100000, 1 << 20}, {100000, 100000}, {100000, 99999},  {100000, 16384},  {5, 0}};
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
        tree.Write("/file", content);
        const auto text = cfgio::ReadFile(tree.fs(), "/file", c.limit);
        ASSERT_TRUE(text.has_value()) << c.size << " " << c.limit;
        EXPECT_EQ(*text, content.substr(0, c.limit)) << c.size << " " << c.limit;
    }
    const auto status = cfgio::ReadFile(cfgio::ThisMachine(), "/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
    EXPECT_EQ(status->back(), '\n');
    const auto maps = cfgio::ReadFile(cfgio::ThisMachine(), "/proc/self/smaps");  // grows past the first step
    ASSERT_TRUE(maps.has_value());
    EXPECT_GT(maps->size(), 16384u);
    EXPECT_EQ(maps->back(), '\n');
    EXPECT_FALSE(cfgio::ReadFile(tree.fs(), "/missing").has_value());
}

}  // namespace
