// A list call right after a generation call takes its checks: it hands out the
// list the generation stood for, without stat'ing the inputs again; later, or
// without a generation call, a change is seen.
#include "collector/cache/CarriedChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/cache/Memo.h"
#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector;

std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point ManualNow() { return g_now; }

class CarriedChecks : public ::testing::Test {
protected:
    void SetUp() override { cache::SetCarryClockForTest(&ManualNow); }
    void TearDown() override {
        cache::DropCarriedChecks();
        cache::SetCarryClockForTest(nullptr);
    }
    // The source: one record per line of /list, read through the memo.
    std::vector<std::string> Collect(std::vector<std::string>& out) {
        out = *memo.Get("list", [&](std::vector<std::string>& records) {
            const auto text = cfgio::ReadFile(tree.fs(), "/list");
            if (!text) return;
            for (const auto line : cfgio::Lines(*text)) records.emplace_back(line);
        });
        return out;
    }
    std::vector<std::string> GenerationCall(uint64_t generation = 1) {
        cache::DropCarriedChecks();
        cache::Recorder call(cache::Recorder::Mode::Scope);
        std::vector<std::string> out;
        Collect(out);
        cache::CarryChecks(call, generation);
        return out;
    }
    // A part of the list of `generation`: what it stood for, or checked afresh when
    // that generation was not the last told.
    std::vector<std::string> PartCall(uint64_t generation, bool* adopted = nullptr) {
        cache::Recorder call(cache::Recorder::Mode::Scope);
        const bool took = cache::AdoptChecksOf(generation, call);
        if (adopted != nullptr) *adopted = took;
        std::vector<std::string> out;
        return Collect(out);
    }
    std::vector<std::string> ListCall() {
        cache::Recorder call(cache::Recorder::Mode::Scope);
        cache::AdoptCarriedChecks(call);
        std::vector<std::string> out;
        return Collect(out);
    }
    // Written long ago: not within the span in which a file is always read again.
    void Write(const std::string& text, int64_t mtime) { tree.WriteAt("/list", text, mtime); }

    inventory_test::Tree tree;
    cache::Memo<std::vector<std::string>> memo;
};

TEST_F(CarriedChecks, ListCallRightAfterTheGenerationHandsOutWhatItStoodFor) {
    Write("a\nb\n", 1'600'000'000);
    EXPECT_EQ(GenerationCall(), (std::vector<std::string>{"a", "b"}));
    Write("a\nb\nc\n", 1'600'000'100);
    g_now += cache::kCarriedFor / 2;
    EXPECT_EQ(ListCall(), (std::vector<std::string>{"a", "b"}));  // what the generation told

    g_now += cache::kCarriedFor;  // a while later: checked afresh
    EXPECT_EQ(ListCall(), (std::vector<std::string>{"a", "b", "c"}));

    Write("a\n", 1'600'000'200);
    EXPECT_EQ(ListCall(), (std::vector<std::string>{"a"}));  // nothing carried any more
    EXPECT_EQ(GenerationCall(), (std::vector<std::string>{"a"}));
}

TEST_F(CarriedChecks, PartsOfAGenerationKeepItsChecksHoweverLongTheyTake) {
    Write("a\nb\n", 1'600'000'000);
    EXPECT_EQ(GenerationCall(7), (std::vector<std::string>{"a", "b"}));
    Write("a\nb\nc\n", 1'600'000'100);
    g_now += cache::kCarriedFor * 20;
    bool adopted = false;
    EXPECT_EQ(PartCall(7, &adopted), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(adopted);
    // A whole list call is checked afresh by then; parts of another number too.
    EXPECT_EQ(ListCall(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(PartCall(8, &adopted), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(adopted);
    // A new generation call replaces what parts take.
    EXPECT_EQ(GenerationCall(9), (std::vector<std::string>{"a", "b", "c"}));
    PartCall(7, &adopted);
    EXPECT_FALSE(adopted);
}

}  // namespace
