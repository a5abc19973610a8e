/*
 * Tests how facts about the host become one record of fixed-size text fields. Small parsers take
 * file contents and return an empty string for input they cannot use, BuildBaseInfoRecord copies a
 * filled BaseFacts into the record, and CollectBaseInfoFrom does both from a file tree. A missing
 * host name makes the collection fail, while a missing address or antivirus only leaves its fields
 * empty.
 */
#include "collector/machine/BaseInfo.h"
#include "collector/packages/DpkgDatabase.h"

#include <gtest/gtest.h>

#include "tests/collector/InventoryFixtures.h"

namespace {

using namespace cvncollector::inventory;
using inventory_test::Fixture;
using inventory_test::Text;

TEST(OsRelease, PrettyNameElseNameAndVersion) {
    EXPECT_EQ(ParseOsRelease(Fixture("os-release")), "Ubuntu 22.04.3 LTS \"Jammy\"");
    // Double and single quotes are both stripped, and the two values are joined with one space.
    EXPECT_EQ(ParseOsRelease("NAME=\"Ubuntu\"\nVERSION='22.04 LTS'\n"), "Ubuntu 22.04 LTS");
    EXPECT_EQ(ParseOsRelease("NAME=Alpine\n"), "Alpine");
    // A line without "=" and one with an empty key are both ignored.
    EXPECT_EQ(ParseOsRelease("garbage\n=\n"), "");
}

TEST(DefaultRoute, LowestMetricOfTheRoutesThatAreUp) {
    // docker0 has the lowest metric but is not up.
    EXPECT_EQ(DefaultRouteInterface(Fixture("route")), "eth0");
    EXPECT_EQ(DefaultRouteInterface("Iface\tDestination\n"), "");
    // The first line is skipped as a header, and a row with too few columns is passed over instead
    // of being read past its end.
    EXPECT_EQ(DefaultRouteInterface("header\neth0 00000000 short\n"), "");
    EXPECT_EQ(DefaultRouteInterface(""), "");
}

TEST(BaseTexts, MacVersionsAndClamAv) {
    // The input ends in a newline, as sysfs delivers it, and that must not reach the result.
    EXPECT_EQ(WindowsMac("02:fc:00:00:0a:01\n"), "02-FC-00-00-0A-01");
    // One byte per part, highest first: 0x0203040a splits into 02, 03, 04 and 0a, which reads as
    // 2.3.4.10.
    EXPECT_EQ(PluginVersionText(0x01000000u), "1.0.0.0");
    EXPECT_EQ(PluginVersionText(0x0203040au), "2.3.4.10");
    EXPECT_EQ(ParseClamDbVersion("ClamAV-VDB:14 Mar 2024 08:26 +0000:27214:2055321:90:sig:raynman:1710404762"),
              "27214");
    // The time may be written 08:26 or 10-37, so the version is the fourth colon-separated part
    // above but the third here. It has to be found after the time zone, not by counting colons,
    // and a header without a zone gives nothing.
    EXPECT_EQ(ParseClamDbVersion("ClamAV-VDB:07 Jun 2016 10-37 -0400:22156:1784622:63:x"), "22156");
    EXPECT_EQ(ParseClamDbVersion("ClamAV-VDB:no zone here:1:2"), "");
    EXPECT_EQ(ParseClamDbVersion("not a database"), "");
}

TEST(BaseTexts, ClamAvFromTheInstalledPackages) {
    const auto av = FindClamAv(ParseDpkgStatus(Fixture("status")));
    // Stops the test here when nothing is found, as the lines below dereference the optional.
    ASSERT_TRUE(av);
    EXPECT_EQ(av->name, "ClamAV");
    EXPECT_EQ(av->company, "Cisco Systems, Inc.");
    EXPECT_EQ(av->version, "1.0.7+dfsg-1~deb12u1");
    EXPECT_EQ(FindClamAv({}), std::nullopt);
}

class BaseRecord : public inventory_test::UtcTest {};

TEST_F(BaseRecord, HostFieldsFromTheCollectorAppInfoFieldsLeftEmpty) {
    BaseFacts f;
    f.hostName = "pc-01";
    f.systemVersion = "Debian GNU/Linux 12 (bookworm)";
    // This is 20228.5 days after the epoch, noon on 2025-05-20 in UTC, so the text expected below
    // holds only in that time zone.
    f.installTime = 1747742400;
    f.ip = "192.168.1.20";
    f.mac = "00-1A-2B-3C-4D-5E";
    f.clientVersion = "1.0.0.0";
    f.antivirus = Antivirus{"ClamAV", "Cisco Systems, Inc.", "1.0.7", "27214"};
    _HostBaseInfo r;
    BuildBaseInfoRecord(f, r);
    EXPECT_EQ(Text(r.HostName), "pc-01");
    EXPECT_EQ(Text(r.SystemVersion), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(Text(r.OSInstallTime), "2025-05-20 12:00:00");
    EXPECT_EQ(Text(r.IP), "192.168.1.20");
    EXPECT_EQ(Text(r.MAC), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(Text(r.ClientVer), "1.0.0.0");
    EXPECT_EQ(Text(r.AntiVirusDisPlayName), "ClamAV");
    EXPECT_EQ(Text(r.AntiVirusCompanyName), "Cisco Systems, Inc.");
    EXPECT_EQ(Text(r.AntiVirusVer), "1.0.7");
    EXPECT_EQ(Text(r.AntiVirusDBVer), "27214");
    // Reads the first byte of each field: a zero there means an empty string.
    for (const char* empty : {r.Username, r.Department, r.Netstate, r.DeviceType, r.SafeLevel}) EXPECT_EQ(*empty, 0);

    // A very long host name is cut within its field.
    f.hostName = std::string(200, 'h');
    // The same record is filled again, so the new name must replace the old one. Of its 200
    // characters 127 are kept.
    BuildBaseInfoRecord(f, r);
    EXPECT_EQ(Text(r.HostName), std::string(127, 'h'));
}

class BaseTree : public inventory_test::UtcTest {
protected:
    inventory_test::Tree tree_;
};

TEST_F(BaseTree, ReadsHostSystemAddressAndAntivirus) {
    tree_.Write("/proc/sys/kernel/hostname", "workstation\n");
    tree_.Write("/etc/os-release", Fixture("os-release"));
    // An interface this machine does not have: its MAC is still read from sysfs.
    tree_.Write("/proc/net/route",
                "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                "nosuch0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\n");
    tree_.Write("/sys/class/net/nosuch0/address", "00:1a:2b:3c:4d:5e\n");
    tree_.Write("/var/lib/dpkg/status", Fixture("status"));
    tree_.Write("/var/lib/clamav/daily.cld",
                "ClamAV-VDB:14 Mar 2024 08:26 +0000:27214:2055321:90:x" + std::string(600, ' '));
    _HostBaseInfo r;
    ASSERT_TRUE(CollectBaseInfoFrom(tree_.fs(), r));
    EXPECT_EQ(Text(r.HostName), "workstation");
    EXPECT_EQ(Text(r.SystemVersion), "Ubuntu 22.04.3 LTS \"Jammy\"");
    EXPECT_EQ(Text(r.MAC), "00-1A-2B-3C-4D-5E");
    // The address is asked of the running system, not of the tree, so an interface that does not
    // exist there has none.
    EXPECT_EQ(Text(r.IP), "");
    EXPECT_EQ(Text(r.AntiVirusDisPlayName), "ClamAV");
    EXPECT_EQ(Text(r.AntiVirusDBVer), "27214");
}

TEST_F(BaseTree, HostNameFallsBackToEtcHostnameAndItsAbsenceFails) {
    _HostBaseInfo r;
    EXPECT_FALSE(CollectBaseInfoFrom(tree_.fs(), r));
    // Only the first line counts, and the spaces around it are trimmed.
    tree_.Write("/etc/hostname", "  fallback  \nsecond line\n");
    tree_.Write("/usr/lib/os-release", "PRETTY_NAME=\"From usr lib\"\n");
    ASSERT_TRUE(CollectBaseInfoFrom(tree_.fs(), r));
    EXPECT_EQ(Text(r.HostName), "fallback");
    EXPECT_EQ(Text(r.SystemVersion), "From usr lib");
    // There is no dpkg status in this tree, which leaves the antivirus empty without failing the
    // call.
    EXPECT_EQ(Text(r.AntiVirusDisPlayName), "");
}

}  // namespace
