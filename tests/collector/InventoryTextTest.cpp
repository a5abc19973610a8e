#include "collector/files/InventoryText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cvncollector::inventory::FindPair;

TEST(InventoryText, FindPairIsFindOfTheTwoCharacters) {
    // Pairs at every place of the sixteen-byte blocks and in the bytes after them.
    for (size_t size = 0; size < 70; ++size) {
        for (size_t at = 0; at + 1 < size + 1; ++at) {
            std::string text(size, 'x');
            for (size_t i = 0; i < size; i += 3) text[i] = '\n';  // single ones everywhere
            if (at + 1 < size) text[at] = text[at + 1] = '\n';
            for (size_t from = 0; from <= size; from += 5)
                ASSERT_EQ(FindPair(text, '\n', from), text.find("\n\n", from)) << size << " " << at << " " << from;
        }
    }
    EXPECT_EQ(FindPair("/usr//lib", '/'), 4u);
    EXPECT_EQ(FindPair("", '/'), std::string::npos);
    EXPECT_EQ(FindPair("ab", '/', 7), std::string::npos);
}

}  // namespace
