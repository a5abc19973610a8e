// The XML function table that the policy read walks: entry 12 asked for the
// indexes of a name in order is linear, any order of lookups answers what a
// walk from the first child would, handles stay one per node across threads,
// and entry 3 (and the check cvnhost runs before it) refuses what is not one
// well-formed document.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Text.h"
#include "common/XmlTable.h"
#include "contract/abi.h"

namespace {

struct Api {
    Api() {
        void* const* t = cvnclient::XmlApiTable();
        release = reinterpret_cast<XmlReleaseFn>(t[kXmlRelease]);
        load = reinterpret_cast<XmlLoadFn>(t[kXmlLoad]);
        count = reinterpret_cast<XmlChildCountFn>(t[kXmlChildCount]);
        child = reinterpret_cast<XmlChildByNameFn>(t[kXmlChildByName]);
        path = reinterpret_cast<XmlNodeByPathFn>(t[kXmlNodeByPath]);
        text = reinterpret_cast<XmlNodeTextFn>(t[kXmlNodeText]);
    }
    XmlReleaseFn release;
    XmlLoadFn load;
    XmlChildCountFn count;
    XmlChildByNameFn child;
    XmlNodeByPathFn path;
    XmlNodeTextFn text;
};

const Api api;

// A loaded document, released at the end of the scope.
class Doc {
public:
    explicit Doc(const std::u16string& text) : doc_(api.load(text.c_str(), 0, 0)) {}
    ~Doc() { api.release(doc_); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    void* get() const { return doc_; }

private:
    void* doc_;
};

std::string Text(void* node) {
    const char16_t* t = api.text(node);
    return t == nullptr ? std::string("(null)") : cvnclient::Utf16ToUtf8(t);
}

// <List> with children named by `names`; child i has the text "<name><i>".
std::u16string ListOf(const std::vector<std::string>& names) {
    std::string xml = "<Policy><List>";
    for (size_t i = 0; i < names.size(); ++i)
        xml += "<" + names[i] + ">" + names[i] + std::to_string(i) + "</" + names[i] + ">";
    xml += "</List></Policy>";
    return cvnclient::Utf8ToUtf16(xml);
}

// What entry 12 must answer: the text of the index-th child called `name`.
std::string Expected(const std::vector<std::string>& names, const std::string& name, int32_t index) {
    int32_t seen = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name && seen++ == index) return name + std::to_string(i);
    }
    return "(null)";
}

TEST(XmlTable, EveryOrderOfLookupsAnswersTheIndexThChildOfThatName) {
    const std::vector<std::string> names = {"Item", "Note", "Item", "Item", "Note", "Item", "Other", "Item"};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int32_t>> lookups;
    } cases[] = {
        {"in order, then past the end",
         {{"Item", 0}, {"Item", 1}, {"Item", 2}, {"Item", 3}, {"Item", 4}, {"Item", 5}, {"Item", 6}}},
        {"the same index twice", {{"Item", 2}, {"Item", 2}, {"Item", 3}}},
        {"backwards", {{"Item", 4}, {"Item", 3}, {"Item", 1}, {"Item", 0}}},
        {"skipping ahead", {{"Item", 0}, {"Item", 3}, {"Item", 4}, {"Item", 1}}},
        {"names taking turns", {{"Item", 0}, {"Note", 0}, {"Item", 1}, {"Note", 1}, {"Item", 2}, {"Note", 2}}},
        {"past the end, then before it", {{"Item", 9}, {"Item", 4}, {"Item", 5}, {"Item", 0}}},
        {"a name that is absent", {{"Missing", 0}, {"Missing", 1}, {"Item", 1}}},
        {"names compared exactly", {{"item", 0}, {"Item", 0}, {"Items", 0}}},
        {"a negative index", {{"Item", 1}, {"Item", -1}, {"Item", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc doc(ListOf(names));
        ASSERT_NE(doc.get(), nullptr);
        void* list = api.path(doc.get(), u"List", 0);
        ASSERT_NE(list, nullptr);
        for (const auto& [name, index] : c.lookups) {
            const std::u16string wide = cvnclient::Utf8ToUtf16(name);
            const std::string want = index < 0 ? "(null)" : Expected(names, name, index);
            void* got = api.child(list, wide.c_str(), index);
            EXPECT_EQ(got == nullptr ? "(null)" : Text(got), want) << name << " " << index;
        }
    }
}

TEST(XmlTable, OneHandlePerNodeWhicheverWayItWasReached) {
    Doc doc(ListOf({"Item", "Note", "Item"}));
    void* list = api.path(doc.get(), u"List", 0);
    ASSERT_NE(api.child(doc.get(), u"Policy", 0), nullptr);
    EXPECT_EQ(api.child(api.child(doc.get(), u"Policy", 0), u"List", 0), list);
    void* second = api.child(list, u"Item", 1);
    api.child(list, u"Note", 0);  // moves the cursor elsewhere
    EXPECT_EQ(api.child(list, u"Item", 1), second);
    EXPECT_EQ(api.path(list, u"Item", 0), api.child(list, u"Item", 0));
    const char16_t* text = api.text(second);
    api.child(list, u"Item", 0);
    EXPECT_EQ(api.text(api.child(list, u"Item", 1)), text);  // the same text, not a new copy
    EXPECT_EQ(api.count(list), 3);
    EXPECT_EQ(api.count(list), 3);  // counted once, answered again
}

// Reads every Item of a list of `items` Items (and `others` other children
// between them) the way the policy read does: index 0 to the child count.
double SecondsToReadAll(int items, int others) {
    std::u16string xml = u"<Policy><List>";
    for (int i = 0; i < items; ++i) {
        xml += u"<Item>08:00-18:00</Item>";
        if (i == 0) {
            for (int k = 0; k < others; ++k) xml += u"<Note/>";
        }
    }
    xml += u"</List></Policy>";
    // The thread's CPU time, not the wall clock: a loaded machine that takes the
    // CPU away in the middle of the large run does not make it look quadratic.
    const auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double start = cpuSeconds();
        Doc doc(xml);
        void* list = api.path(doc.get(), u"List", 0);
        const int32_t n = api.count(list);
        int read = 0;
        for (int32_t i = 0; i < n; ++i) {
            void* item = api.child(list, u"Item", i);
            if (item != nullptr && api.text(item)[0] == u'0') ++read;
        }
        EXPECT_EQ(read, items);
        best = std::min(best, cpuSeconds() - start);
    }
    return best;
}

TEST(XmlTable, ReadingEveryItemInOrderGrowsLinearly) {
    // Ten times the children: ten to fifteen times the time when linear (caches
    // included), a hundred times when every lookup walks from the first child.
    // The best of three runs keeps the rest of a loaded machine's noise out.
    struct Case {
        const char* what;
        int items, others;
    } cases[] = {
        {"all children are items", 20000, 0},
        {"one item, then only other children", 1, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double small = SecondsToReadAll(c.items, c.others);
        const double large = SecondsToReadAll(c.items == 1 ? 1 : c.items * 10, c.others * 10);
        EXPECT_LT(large, 40 * std::max(small, 1e-3)) << "small " << small << " s, large " << large << " s";
    }
}

TEST(XmlTable, ThreadsWalkingOneNodeAtOnceGetTheSameHandlesAndTexts) {
    constexpr int kItems = 2000;
    std::u16string xml = u"<Policy><List>";
    for (int i = 0; i < kItems; ++i) xml += u"<Item>" + cvnclient::Utf8ToUtf16(std::to_string(i)) + u"</Item><Note/>";
    xml += u"</List></Policy>";
    Doc doc(xml);
    void* list = api.path(doc.get(), u"List", 0);
    constexpr int kThreads = 4;
    std::vector<std::vector<void*>> seen(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                // Half the threads go backwards, so the cursor is pulled both ways.
                const int index = t % 2 == 0 ? i : kItems - 1 - i;
                void* item = api.child(list, t == 3 ? u"Note" : u"Item", index);
                if (t != 3 && (item == nullptr || Text(item) != std::to_string(index))) ++wrong[t];
                seen[t].push_back(item);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    std::reverse(seen[1].begin(), seen[1].end());
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
}

TEST(XmlTable, TextsThatAreNotOneDocumentAreRefusedByLoadAndByTheCheck) {
    struct Case {
        const char* text;
        const char* reason;  // nullptr: a document
        size_t offset;
    } cases[] = {
        {"<Policy><Item>08:00-18:00</Item></Policy>", nullptr, 0},
        {"<?xml version=\"1.0\"?>\n<!-- c --><Policy/>\n  <?pi x?>", nullptr, 0},
        {"<Policy><Item></Policy>", "Start-end tags mismatch", 16},
        {"<Policy><Item>", "Start-end tags mismatch", 13},
        {"<Policy/><Policy/>", "More than one document element", 10},
        {"<Policy/>junk", "Text outside the document element", 9},
        {"junk<Policy/>", "Text outside the document element", 0},
        {"<Policy/><![CDATA[x]]>", "Text outside the document element", 18},
        {"", "No document element found", 0},
        {"  \n <!-- only a comment -->", "No document element found", 27},
        {"<Policy a=1/>", "Error parsing element attribute", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto refusal = cvnclient::CheckXmlDocument(c.text);
        void* doc = api.load(cvnclient::Utf8ToUtf16(c.text).c_str(), 0, 0);
        if (c.reason == nullptr) {
            EXPECT_FALSE(refusal) << refusal->reason;
            EXPECT_NE(doc, nullptr);
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->reason, c.reason);
            EXPECT_EQ(refusal->offset, c.offset);
            EXPECT_EQ(doc, nullptr);
        }
        api.release(doc);
    }
    // The wide text would end at a NUL, so the check refuses one.
    const std::string withNul("<Policy/>\0<b>", 13);
    const auto refusal = cvnclient::CheckXmlDocument(withNul);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, "NUL character");
    EXPECT_EQ(refusal->offset, 9u);
}

}  // namespace
