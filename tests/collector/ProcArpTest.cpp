// The ARP table of /proc/net/arp.
#include <gtest/gtest.h>

#include <cstdlib>

#include "collector/machine/ProcArp.h"
#include "tests/collector/ConfigTree.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;
using configtest::Fixture;

// Checks the ARP table on two levels: the parser turns text into neighbours, and the collector
// turns the file of a tree into records with a state word. Describe() flattens neighbours into one
// line each, so that order, address form and the static mark are compared together.
std::vector<std::string> Describe(const std::vector<arp::Neighbour>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.ip + " " + n.mac + (n.permanent ? " static" : ""));
    return out;
}

// The hardware addresses come out in capitals with dashes, and the list is ordered by address.
TEST(ProcArp, CompleteEntriesOncePerMacByAddress) {
    // The router answering for three addresses is given once, with its lowest one;
    // the incomplete entry is left out.
    EXPECT_EQ(Describe(arp::ParseProcArp(Fixture("arp/arp"))),
              (std::vector<std::string>{"10.0.0.1 00-1A-2B-3C-4D-5E", "10.0.0.9 52-54-00-12-34-56 static",
                                        "192.168.1.20 3C-22-FB-AA-BB-CC"}));
}

TEST(ProcArp, MalformedAndTruncatedLinesAreSkipped) {
    EXPECT_EQ(Describe(arp::ParseProcArp(Fixture("arp/malformed"))),
              (std::vector<std::string>{"10.1.1.5 00-11-22-33-44-66"}));
    EXPECT_EQ(Describe(arp::ParseProcArp(Fixture("arp/truncated"))),
              (std::vector<std::string>{"192.0.2.1 02-FC-00-00-00-05"}));
    // An empty text is a valid table without entries, unlike a missing file, which makes the
    // collector fail.
    EXPECT_TRUE(arp::ParseProcArp("").empty());
    // Without the header line the first entry still counts.
    EXPECT_EQ(arp::ParseProcArp("192.0.2.1 0x1 0x2 02:fc:00:00:00:05 * eth0\n").size(), 1u);
}

TEST(ProcArp, RecordsHoldTheStateWord) {
    ConfigTree tree;
    tree.WriteFixture("/proc/net/arp", "arp/arp");
    std::vector<_ArpInfo> list;
    ASSERT_TRUE(arp::CollectArpFrom(tree.fs(), list));
    // Stops here on a wrong count, since the lines below index the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(hostres::FieldText(list[1].IP), "10.0.0.9");
    EXPECT_EQ(hostres::FieldText(list[1].MAC), "52-54-00-12-34-56");
    EXPECT_EQ(hostres::FieldText(list[1].State), "静态");
    EXPECT_EQ(hostres::FieldText(list[0].State), "动态");
}

TEST(ProcArp, TheStateWordIsInTheAnsiCodePage) {
    const char* saved = std::getenv("CVN_ANSI_CODEPAGE");
    // Copied at once, because setenv() may invalidate the text getenv() pointed to.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("CVN_ANSI_CODEPAGE", "GBK", 1);
    ConfigTree tree;
    tree.WriteFixture("/proc/net/arp", "arp/truncated");
    std::vector<_ArpInfo> list;
    // Checked only after the variable is restored: a failing ASSERT returns at once and would
    // leave GBK set for later tests.
    const bool collected = arp::CollectArpFrom(tree.fs(), list);
    if (saved != nullptr) setenv("CVN_ANSI_CODEPAGE", previous.c_str(), 1);
    else unsetenv("CVN_ANSI_CODEPAGE");
    ASSERT_TRUE(collected);
    ASSERT_EQ(list.size(), 1u);
    // Two bytes per character in GBK, where UTF-8 would take three.
    EXPECT_EQ(hostres::FieldText(list[0].State), "\xB6\xAF\xCC\xAC");
}

TEST(ProcArp, NoTableFails) {
    ConfigTree empty;
    std::vector<_ArpInfo> list;
    EXPECT_FALSE(arp::CollectArpFrom(empty.fs(), list));
}

}  // namespace
