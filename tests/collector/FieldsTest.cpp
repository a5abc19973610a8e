// Texts written into record fields take the ANSI code page: the one named when
// a getter call began for the whole call, the environment's otherwise.
#include "collector/files/Fields.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/collector/InventoryFixtures.h"

namespace {

using cvncollector::ToAnsi;

TEST(FieldTexts, ACallKeepsTheCodePageItBeganWith) {
    const std::string utf8 = "\xE6\x9C\xAA\xE7\x9F\xA5";  // 未知
    const std::string gbk = "\xCE\xB4\xD6\xAA";
    inventory_test::ScopedEnv outer("CVN_ANSI_CODEPAGE", "GBK");
    EXPECT_EQ(ToAnsi(utf8), gbk);
    {
        const cvncollector::CodePageOfCall call;
        inventory_test::ScopedEnv changed("CVN_ANSI_CODEPAGE", "UTF-8");
        EXPECT_EQ(ToAnsi(utf8), gbk);
        // Cut by the double-byte rule of GBK (by UTF-8's, nothing of it would fit).
        char field[3];
        cvncollector::PutAnsi(field, sizeof field, utf8);
        EXPECT_EQ(std::string(field), utf8.substr(0, 2));
    }
    inventory_test::ScopedEnv after("CVN_ANSI_CODEPAGE", "UTF-8");
    EXPECT_EQ(ToAnsi(utf8), utf8);
}

}  // namespace
