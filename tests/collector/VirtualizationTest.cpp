// What the machine runs in: a container tree captured from a Docker container
// on KVM, the marks of other managers and hypervisors, then this machine
// against systemd-detect-virt.
#include <gtest/gtest.h>

#include "collector/Collector.h"
#include "collector/machine/Virtualization.h"
#include "tests/collector/ConfigTree.h"
#include "tests/collector/SystemTool.h"

namespace {

using namespace cvncollector;
using configtest::ConfigTree;

const cfgio::Fs kDockerOnKvm{std::string(COLLECTOR_FIXTURES) + "/virt/docker-on-kvm"};

TEST(Virtualization, DockerOnKvm) {
    EXPECT_EQ(virt::DetectContainer(kDockerOnKvm), "docker");
    EXPECT_EQ(virt::DetectHypervisor(kDockerOnKvm, "KVMKVMKVM"), "kvm");
    _VirtualizationInfo record;
    virt::BuildRecord("docker", "kvm", record);
    EXPECT_STREQ(record.Virtualization, "docker");
    EXPECT_STREQ(record.Type, "container");
    EXPECT_STREQ(record.Container, "docker");
    EXPECT_STREQ(record.Hypervisor, "kvm");
}

TEST(Virtualization, ContainerMarks) {
    struct Case {
        const char* file;
        std::string content;
        const char* expected;
    };
    const Case cases[] = {
        {"/run/systemd/container", "systemd-nspawn\n", "systemd-nspawn"},
        {"/run/host/container-manager", "podman\n", "podman"},
        {"/run/systemd/container", "someone-new\n", "container-other"},
        {"/proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 24), "lxc"},
        {"/run/.containerenv", "", "podman"},
        {"/proc/sys/kernel/osrelease", "5.15.90.1-microsoft-standard-WSL2\n", "wsl"},
        // Process 1 is another number to the machine: a process name space of its own.
        {"/proc/1/sched", "bash (4711, #threads: 1)\n", "container-other"},
        {"/proc/1/sched", "systemd (1, #threads: 1)\n", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ConfigTree tree;
        tree.Write(c.file, c.content);
        EXPECT_EQ(virt::DetectContainer(tree.fs()), c.expected);
    }
    // "oci" names no manager: the marker files do, else it is some container.
    ConfigTree oci;
    oci.Write("/run/systemd/container", "oci\n");
    EXPECT_EQ(virt::DetectContainer(oci.fs()), "container-other");
    oci.Write("/.dockerenv", "");
    EXPECT_EQ(virt::DetectContainer(oci.fs()), "docker");
    ConfigTree nothing;
    EXPECT_EQ(virt::DetectContainer(nothing.fs()), "none");
}

TEST(Virtualization, Hypervisors) {
    const std::string flags = "processor\t: 0\nflags\t\t: fpu sse2 hypervisor lahf_lm\n\n";
    const std::string bare = "processor\t: 0\nflags\t\t: fpu sse2 lahf_lm\n\n";
    struct Case {
        std::string cpuinfo;
        const char* dmiFile;
        const char* dmi;
        const char* cpuVendor;
        const char* expected;
    };
    const Case cases[] = {
        {flags, "sys_vendor", "VMware, Inc.", "VMwareVMware", "vmware"},
        {flags, "product_name", "VirtualBox", "KVMKVMKVM", "oracle"},  // VirtualBox runs on KVM's interface
        {flags, "sys_vendor", "Amazon EC2", "KVMKVMKVM", "amazon"},
        {flags, "sys_vendor", "QEMU", "Microsoft Hv", "qemu"},  // QEMU showing Hyper-V's signature
        {flags, "sys_vendor", "Microsoft Corporation", "Microsoft Hv", "microsoft"},
        {flags, nullptr, nullptr, "TCGTCGTCGTCG", "qemu"},
        {flags, nullptr, nullptr, "NewVisor", "vm-other"},
        {bare, "sys_vendor", "Dell Inc.", "", "none"},
        {bare, "sys_vendor", "QEMU", "", "qemu"},  // the firmware alone tells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpuVendor) + " " + (c.dmi ? c.dmi : "-"));
        ConfigTree tree;
        tree.Write("/proc/cpuinfo", c.cpuinfo);
        if (c.dmiFile != nullptr) tree.Write(std::string("/sys/class/dmi/id/") + c.dmiFile, std::string(c.dmi) + "\n");
        EXPECT_EQ(virt::DetectHypervisor(tree.fs(), c.cpuVendor), c.expected);
    }
    ConfigTree xen;
    xen.Mkdir("/proc/xen");
    EXPECT_EQ(virt::DetectHypervisor(xen.fs(), ""), "xen");
}

TEST(Virtualization, NamesOfTheTables) {
    EXPECT_EQ(virt::ContainerFromName("docker"), "docker");
    EXPECT_EQ(virt::ContainerFromName(""), "container-other");
    EXPECT_EQ(virt::HypervisorFromCpuVendor(std::string("KVMKVMKVM\0\0\0", 12)), "kvm");
    EXPECT_EQ(virt::HypervisorFromCpuVendor("Linux KVM Hv"), "kvm");
    EXPECT_EQ(virt::HypervisorFromCpuVendor(""), "");
    EXPECT_EQ(virt::HypervisorFromDmi("innotek GmbH"), "oracle");
    EXPECT_EQ(virt::HypervisorFromDmi("LENOVO"), "");
    _VirtualizationInfo record;
    virt::BuildRecord("none", "none", record);
    EXPECT_STREQ(record.Virtualization, "none");
    EXPECT_STREQ(record.Type, "none");
    virt::BuildRecord("none", "kvm", record);
    EXPECT_STREQ(record.Virtualization, "kvm");
    EXPECT_STREQ(record.Type, "vm");
}

// This machine: the words of systemd-detect-virt, with --container and --vm.
TEST(VirtualizationLive, AgreesWithSystemdDetectVirt) {
    SKIP_WITHOUT_TOOL("systemd-detect-virt");
    // It answers "none" with exit status 1.
    const auto answer = [](const char* options) {
        const auto out = systemtool::Output(std::string("systemd-detect-virt ") + options + " || true");
        return out ? std::string(cfgio::Trim(*out)) : std::string("?");
    };
    std::vector<_VirtualizationInfo> list;
    ASSERT_TRUE(CollectList(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Virtualization, answer(""));
    EXPECT_EQ(list[0].Container, answer("--container"));
    EXPECT_EQ(list[0].Hypervisor, answer("--vm"));
}

}  // namespace
