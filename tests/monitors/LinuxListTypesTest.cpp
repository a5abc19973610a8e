// The monitors of the Linux list types on a real database file: the free-space
// margin of the file systems, and what each of the others counts as a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/CHostFileSystem.h"
#include "monitors/CHostListenPort.h"
#include "monitors/CHostNetInterface.h"
#include "monitors/CHostVirtualization.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Rows;
using fakes::collector::Getter;
using fakes::collector::SetRecords;

constexpr int64_t kSize = 100'000'000'000;  // 100 GB: the margin is 5 GB

_FileSystemInfo Fs(const char* mountPoint, int64_t free, int64_t size = kSize) {
    _FileSystemInfo r{};
    hostres::SetFieldText(r.Device, "/dev/vda1");
    hostres::SetFieldText(r.MountPoint, mountPoint);
    hostres::SetFieldText(r.Type, "ext4");
    r.TotalSize = size;
    r.FreeSize = free;
    return r;
}

class LinuxListTypesTest : public fakes::MonitorFixture<> {
protected:
    // Calls until the monitor has scanned `scans` more times.
    template <class Monitor>
    static void Scan(Monitor& monitor, int period, int scans = 1) {
        for (int call = 0; call < period * scans; ++call) monitor.CheckHostResChanged();
    }
};

TEST_F(LinuxListTypesTest, FreeSpaceWithinTheMarginIsNoReportAndCrossingItIsOneUpdate) {
    fakes::RecordingListener<IHostFileSystemChangedNotify> listener;
    auto monitor = StartMonitor<CHostFileSystem>(listener);
    const int64_t start = 50'000'000'000;
    SetRecords(Getter::CvnGetHostFileSystemInfo, std::vector{Fs("/", start), Fs("/srv", 1'000'000'000)});
    Scan(*monitor, 6);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:2"}));

    // 20 scans while a busy disk fills and empties, never 5 GB away from the reported value.
    listener.calls.clear();
    const int64_t steps[] = {+1, +3, +4, +2, -1, -3, -4, +4, +4, +4, +3, +1, 0, -2, -4, +2, +4, +4, +3, +4};
    for (const int64_t tenths : steps) {
        SetRecords(Getter::CvnGetHostFileSystemInfo,
                   std::vector{Fs("/", start + tenths * 1'200'000'000), Fs("/srv", 1'000'000'000)});
        Scan(*monitor, 6);
    }
    EXPECT_EQ(fakes::collector::Calls(Getter::CvnGetHostFileSystemInfo), 21);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(Rows(Db(), "SELECT MountPoint, FreeSize FROM tlkHostFileSystem ORDER BY ID"),
              (std::vector<std::string>{"/|50000000000", "/srv|1000000000"}));

    // Exactly at the margin is still no change; past it is one update, of that file system only.
    SetRecords(Getter::CvnGetHostFileSystemInfo,
               std::vector{Fs("/", start - 5'000'000'000), Fs("/srv", 1'000'000'000)});
    Scan(*monitor, 6);
    EXPECT_TRUE(listener.calls.empty());
    SetRecords(Getter::CvnGetHostFileSystemInfo,
               std::vector{Fs("/", start - 5'000'000'001), Fs("/srv", 1'000'000'000)});
    Scan(*monitor, 6);
    ASSERT_EQ(listener.Sizes(), (std::vector<std::string>{"2:1"}));
    EXPECT_EQ(listener.calls[0].records[0].FreeSize, start - 5'000'000'001);
    EXPECT_EQ(Rows(Db(), "SELECT MountPoint, FreeSize FROM tlkHostFileSystem ORDER BY ID"),
              (std::vector<std::string>{"/|44999999999", "/srv|1000000000"}));

    // The margin counts from the reported value, also after a restart from the table.
    listener.calls.clear();
    fakes::RecordingListener<IHostFileSystemChangedNotify> restarted;
    auto again = StartMonitor<CHostFileSystem>(restarted);
    SetRecords(Getter::CvnGetHostFileSystemInfo,
               std::vector{Fs("/", start - 9'000'000'000), Fs("/srv", 1'000'000'000)});
    Scan(*again, 6);
    EXPECT_TRUE(restarted.calls.empty());
    SetRecords(Getter::CvnGetHostFileSystemInfo,
               std::vector{Fs("/", start - 11'000'000'000), Fs("/srv", 1'000'000'000)});
    Scan(*again, 6);
    EXPECT_EQ(restarted.Sizes(), (std::vector<std::string>{"2:1"}));
}

TEST_F(LinuxListTypesTest, OtherFileSystemChangesAreUpdatesAtOnceAndAnUnmountADeletion) {
    fakes::RecordingListener<IHostFileSystemChangedNotify> listener;
    auto monitor = StartMonitor<CHostFileSystem>(listener);
    SetRecords(Getter::CvnGetHostFileSystemInfo, std::vector{Fs("/", 10), Fs("/mnt", 10)});
    Scan(*monitor, 6);
    listener.calls.clear();
    _FileSystemInfo readOnly = Fs("/", 10);
    readOnly.ReadOnly = 1;
    SetRecords(Getter::CvnGetHostFileSystemInfo, std::vector{readOnly});
    Scan(*monitor, 6);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"1:1", "2:1"}));
    EXPECT_EQ(Rows(Db(), "SELECT MountPoint, ReadOnly FROM tlkHostFileSystem"), std::vector<std::string>{"/|1"});
}

TEST_F(LinuxListTypesTest, TheMarginIsAShareOfTheSize) {
    struct Case {
        int64_t before, now, size;
        bool moved;
    };
    const Case cases[] = {
        {100, 95, 100, false},
        {100, 94, 100, true},
        {0, 6, 100, true},
        {INT64_MAX, 0, INT64_MAX, true},  // no overflow for the largest sizes
        {INT64_MAX - 1, INT64_MAX, INT64_MAX, false},
        {5, 5, 0, false},
        {5, 6, 0, true},  // no size: any move counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHostFileSystem::FreeSpaceMoved(c.before, c.now, c.size), c.moved)
            << c.before << " -> " << c.now << " of " << c.size;
}

_NetInterfaceInfo Interface(const char* name, const char* addresses) {
    _NetInterfaceInfo r{};
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.MAC, "02-FC-00-00-00-01");
    hostres::SetFieldText(r.Addresses, addresses);
    hostres::SetFieldText(r.State, "up");
    r.Speed = 1000;
    r.MTU = 1500;
    return r;
}

TEST_F(LinuxListTypesTest, ANewAddressIsAnUpdateOfItsInterface) {
    fakes::RecordingListener<IHostNetInterfaceChangedNotify> listener;
    auto monitor = StartMonitor<CHostNetInterface>(listener);
    SetRecords(Getter::CvnGetHostNetInterfaceInfo,
               std::vector{Interface("eth0", "192.0.2.2/24"), Interface("lo", "127.0.0.1/8")});
    Scan(*monitor, 6);
    listener.calls.clear();
    SetRecords(Getter::CvnGetHostNetInterfaceInfo,
               std::vector{Interface("eth0", "192.0.2.7/24,fd00::2/64"), Interface("lo", "127.0.0.1/8")});
    Scan(*monitor, 6);
    EXPECT_EQ(listener.RecordKeys(&_NetInterfaceInfo::Addresses),
              (std::vector<std::string>{"2:192.0.2.7/24,fd00::2/64"}));
    EXPECT_EQ(Rows(Db(), "SELECT Name, Addresses, Speed, MTU FROM tlkHostNetInterface ORDER BY ID"),
              (std::vector<std::string>{"eth0|192.0.2.7/24,fd00::2/64|1000|1500", "lo|127.0.0.1/8|1000|1500"}));
}

_ListenPortInfo Port(const char* protocol, int port, int pid, const char* exe) {
    _ListenPortInfo r{};
    hostres::SetFieldText(r.Protocol, protocol);
    hostres::SetFieldText(r.Address, "0.0.0.0");
    r.Port = port;
    r.Pid = pid;
    hostres::SetFieldText(r.ProcessName, "sshd");
    hostres::SetFieldText(r.ExePath, exe);
    return r;
}

TEST_F(LinuxListTypesTest, APortsOwnerIsItsProgramNotItsProcessNumber) {
    fakes::RecordingListener<IHostListenPortChangedNotify> listener;
    auto monitor = StartMonitor<CHostListenPort>(listener);
    SetRecords(Getter::CvnGetHostListenPortInfo,
               std::vector{Port("tcp", 22, 100, "/usr/sbin/sshd"), Port("udp", 22, 100, "/usr/sbin/sshd")});
    Scan(*monitor, 6);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:2"}));  // the same port of two protocols is two
    listener.calls.clear();
    // A restarted daemon (another process id) is no change.
    SetRecords(Getter::CvnGetHostListenPortInfo,
               std::vector{Port("tcp", 22, 200, "/usr/sbin/sshd"), Port("udp", 22, 200, "/usr/sbin/sshd")});
    Scan(*monitor, 6);
    EXPECT_TRUE(listener.calls.empty());
    // Another program on the port is; a port given up is a deletion.
    SetRecords(Getter::CvnGetHostListenPortInfo, std::vector{Port("tcp", 22, 300, "/usr/bin/dropbear")});
    Scan(*monitor, 6);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"1:1", "2:1"}));
    EXPECT_EQ(Rows(Db(), "SELECT Protocol, Port, Pid, ExePath FROM tlkHostListenPort"),
              std::vector<std::string>{"tcp|22|300|/usr/bin/dropbear"});
}

_VirtualizationInfo Virt(const char* container, const char* hypervisor) {
    _VirtualizationInfo r{};
    const bool inContainer = std::string(container) != "none";
    hostres::SetFieldText(r.Virtualization, inContainer ? container : hypervisor);
    hostres::SetFieldText(r.Type, inContainer ? "container" : "vm");
    hostres::SetFieldText(r.Container, container);
    hostres::SetFieldText(r.Hypervisor, hypervisor);
    return r;
}

TEST_F(LinuxListTypesTest, VirtualisationIsOneRowUpdatedInPlace) {
    fakes::RecordingListener<IHostVirtualizationChangedNotify> listener;
    auto monitor = StartMonitor<CHostVirtualization>(listener);
    SetRecords(Getter::CvnGetHostVirtualizationInfo, std::vector{Virt("docker", "kvm")});
    Scan(*monitor, 60);
    Scan(*monitor, 60);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:1"}));
    SetRecords(Getter::CvnGetHostVirtualizationInfo, std::vector{Virt("none", "kvm")});
    Scan(*monitor, 60);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:1", "2:1"}));
    EXPECT_EQ(Rows(Db(), "SELECT Virtualization, Type, Container, Hypervisor FROM tlkHostVirtualization"),
              std::vector<std::string>{"kvm|vm|none|kvm"});
    // After a restart the row is the baseline: the same answer is no report.
    fakes::RecordingListener<IHostVirtualizationChangedNotify> restarted;
    auto again = StartMonitor<CHostVirtualization>(restarted);
    Scan(*again, 60);
    EXPECT_TRUE(restarted.calls.empty());
}

}  // namespace
