// Configuration lists leave the collector sorted, with each name once.
#include <gtest/gtest.h>

#include <cstring>

#include "collector/RecordOrder.h"
#include "collector/files/Fields.h"

namespace {

using namespace cvncollector;

_LoginInfo Item(const std::string& name, const std::string& path) {
    _LoginInfo r;
    // Clears the whole record first, since SetText is called for two fields only and the rest
    // would otherwise hold whatever was on the stack.
    std::memset(&r, 0, sizeof r);
    SetText(r.Name, name);
    SetText(r.Path, path);
    return r;
}

std::vector<std::string> Describe(const std::vector<_LoginInfo>& list) {
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(std::string(hostres::FieldText(r.Name)) + "=" + std::string(hostres::FieldText(r.Path)));
    return out;
}

TEST(RecordOrder, SortedExactDuplicatesDroppedCollisionsNumbered) {
    std::vector<_LoginInfo> list{Item("b", "/2"), Item("a", "/1"), Item("b", "/1"), Item("a", "/1"),
                                 Item("b (2)", "/x")};
    SortUniqueByName(list);
    // Sorting by name, then path puts b=/1 ahead of b=/2, so /1 keeps the plain name. The second b
    // cannot become "b (2)", which a real entry already holds, and gets "b (3)"; it stays where
    // its old name sorted it, ahead of "b (2)".
    EXPECT_EQ(Describe(list), (std::vector<std::string>{"a=/1", "b=/1", "b (3)=/2", "b (2)=/x"}));
    // The order does not depend on the order found.
    std::vector<_LoginInfo> again{Item("b (2)", "/x"), Item("b", "/1"), Item("a", "/1"), Item("b", "/2")};
    SortUniqueByName(again);
    EXPECT_EQ(Describe(again), Describe(list));
}

TEST(RecordOrder, NamesCutToTheFieldStayDistinct) {
    const std::string longName(300, 'x');
    std::vector<_LoginInfo> list{Item(longName + "1", "/a"), Item(longName + "2", "/b")};
    SortUniqueByName(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(hostres::FieldText(list[0].Name), std::string(255, 'x'));
    // The suffix takes 4 characters, so the name is cut to 251 to make room: 251 + 4 = 255, the
    // length of the cut name above.
    EXPECT_EQ(hostres::FieldText(list[1].Name), std::string(251, 'x') + " (2)");
}

}  // namespace
