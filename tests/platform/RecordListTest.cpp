// A list that expands its records as they are read gives what a list of
// pointers to the same records gives, through every way of reading it.
#include "platform/RecordList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Rec {
    int value;
    char padding[60];
};

struct Source {
    std::vector<Rec> records;
    mutable int expansions = 0;
};

void ExpandRec(const void* source, size_t index, Rec& out) {
    const auto* s = static_cast<const Source*>(source);
    ++s->expansions;
    out = s->records[index];
}

std::vector<int> Values(const hostres::RecordList<Rec>& list) {
    std::vector<int> values;
    for (const Rec& r : list) values.push_back(r.value);
    return values;
}

TEST(ExpandingRecordList, ReadsAsTheListOfPointersDoes) {
    Source source;
    for (int i = 0; i < 10; ++i) source.records.push_back(Rec{i * 10, {}});
    const hostres::RecordList<Rec> pointers(source.records);
    const hostres::RecordList<Rec> expanding(source.records.size(), &source, &ExpandRec);

    EXPECT_EQ(expanding.size(), 10u);
    EXPECT_EQ(Values(expanding), Values(pointers));
    EXPECT_EQ(source.expansions, 10);  // one per record read
    EXPECT_EQ(Values(expanding.Part(3, 4)), Values(pointers.Part(3, 4)));
    EXPECT_EQ(Values(expanding.Part(3, 4).Part(1, 2)), (std::vector<int>{40, 50}));
    EXPECT_EQ(expanding.front().value, 0);
    EXPECT_EQ(expanding.end() - expanding.begin(), 10);
    EXPECT_EQ(expanding.ToVector().back().value, 90);
    const hostres::RecordList<Rec> copy(expanding);
    EXPECT_EQ(Values(copy), Values(pointers));
    EXPECT_TRUE(hostres::RecordList<Rec>(0, &source, &ExpandRec).empty());

    // A record read by index lasts for the next three reads, and an iterator's
    // record until it moves, also while a copy of it reads another.
    const Rec& second = expanding[2];
    const Rec& third = expanding[3];
    (void)expanding[4];
    (void)expanding[5];
    EXPECT_EQ(second.value + third.value, 50);
    auto it = expanding.begin();
    const Rec& atFirst = *it;
    auto later = it;
    ++later;
    EXPECT_EQ(later->value, 10);
    EXPECT_EQ(atFirst.value, 0);
    EXPECT_EQ((it++)->value, 0);
    EXPECT_EQ(it->value, 10);
}

}  // namespace
