// The software list read in parts and compared as it comes, the added records
// kept packed and expanded one at a time: the reports, rows, audit records and
// cache are exactly those of the whole list, across part and usage-chunk
// boundaries, and a list that changes while it is read is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "monitors/CHostSoftware.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::collector::Getter;
using hostres::FieldText;
using hostres::SetFieldText;

using Recorder = fakes::RecordingListener<IHostSoftwareChangedNotify>;

// More than four parts and more than one usage chunk.
constexpr size_t kPackages = 5 * 1024 + 17;

_HostSoftware Package(size_t i, const char* version = "1.0") {
    _HostSoftware r{};
    char name[32];
    std::snprintf(name, sizeof name, "pkg%05zu", i);
    SetFieldText(r.SoftwareName, name);
    SetFieldText(r.InstallDate, i % 3 == 0 ? "" : "20240102");
    SetFieldText(r.InstallPath, "/usr");
    SetFieldText(r.SoftwareState, "installed");
    SetFieldText(r.SoftwareSize, std::to_string(i * 7) + " KiB");
    SetFieldText(r.companyName, "Maintainer <m@example.org>");
    SetFieldText(r.version, version);
    SetFieldText(r.location, "dpkg");
    return r;
}

fakes::ScriptedInstaller::Product Used(const std::u16string& name, uint32_t count, uint16_t dosDate) {
    return {u"{" + name + u"}", name, {{u"Core", count, dosDate}}};
}

std::vector<_HostSoftware> Packages(size_t count) {
    std::vector<_HostSoftware> list;
    for (size_t i = 0; i < count; ++i) list.push_back(Package(i));
    return list;
}

class SoftwareParts : public fakes::MonitorFixture<::testing::Test> {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        CHostSoftware::ResetProcessStateForTest();
    }
    void TearDown() override {
        CHostSoftware::SetPartListForTest(nullptr);
        MonitorFixture::TearDown();
    }

    // Every told record, every row and every audit record of a first inventory,
    // then of an install, an upgrade and a removal, and of a restart.
    std::vector<std::string> Transcript() {
        std::vector<std::string> out;
        Recorder listener;
        // Used products on both sides of a usage chunk's end.
        testEnv.installer.SetProducts({Used(u"pkg00010", 5, 0x5871), Used(u"pkg04500", 150, 0x5A21)});
        fakes::collector::OfferGenerations(true);
        fakes::collector::SetRecords(Getter::Software, Packages(kPackages));
        auto monitor = StartMonitor<CHostSoftware>(listener);
        monitor->CheckHostResChanged();
        Told(listener, out);

        std::vector<_HostSoftware> changed = Packages(kPackages);
        changed[4000] = Package(4000, "2.0");
        changed.erase(changed.begin() + 2000);
        changed.push_back(Package(kPackages));
        fakes::collector::SetRecords(Getter::Software, changed);
        for (int i = 0; i < 3; ++i) monitor->CheckHostResChanged();
        Told(listener, out);

        // A new process finds the usage that changed since.
        testEnv.installer.SetProducts({Used(u"pkg00010", 6, 0x5A22), Used(u"pkg04500", 150, 0x5A21)});
        CHostSoftware::ResetProcessStateForTest();
        auto restarted = StartMonitor<CHostSoftware>(listener);
        restarted->CheckHostResChanged();
        Told(listener, out);
        for (const std::string& row : fakes::Rows(Db(), "SELECT * FROM tlkTerminalSoftware ORDER BY ID"))
            out.push_back(row);
        for (const auto& record : fakes::audit::Records())
            for (const std::u16string& text : record.texts) out.emplace_back(text.begin(), text.end());
        return out;
    }
    static void Told(Recorder& listener, std::vector<std::string>& out) {
        for (const auto& call : listener.calls) {
            out.push_back("call " + std::to_string(call.action) + " of " + std::to_string(call.records.size()));
            for (const _HostSoftware& r : call.records)
                out.push_back(std::string(FieldText(r.SoftwareName)) + "|" + std::string(FieldText(r.version)) + "|" +
                              std::string(FieldText(r.useDate)) + "|" + std::string(FieldText(r.frequency)) + "|" +
                              std::to_string(r.usageCount));
        }
        listener.calls.clear();
    }
    // The next run begins as a new machine.
    void Forget() {
        fakes::ResetAll();
        CHostSoftware::ResetProcessStateForTest();
        std::remove(Db().c_str());
    }
};

TEST_F(SoftwareParts, TellAndStoreExactlyWhatTheWholeListDoes) {
    const std::vector<std::string> whole = Transcript();
    EXPECT_EQ(fakes::collector::PartCalls(), 0);
    ASSERT_GT(whole.size(), kPackages * 2);
    EXPECT_EQ(whole.front(), "call 0 of " + std::to_string(kPackages));
    // The upgrade, then the usage a new process found.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), "call 2 of 1"), 2);
    EXPECT_NE(std::find(whole.begin(), whole.end(), "pkg04500|1.0|20250101|经常|150"), whole.end());

    Forget();
    CHostSoftware::SetPartListForTest(&fakes::collector::SoftwareListPart);
    const std::vector<std::string> inParts = Transcript();
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 0);  // never the whole list
    EXPECT_GE(fakes::collector::PartCalls(), 3 * 6);
    ASSERT_EQ(inParts.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(inParts[i], whole[i]) << "line " << i;
}

// The list changes between two parts: what was read is dropped, nothing is
// told or stored, and the next scan reads the list as it is then.
int32_t PartsOfAMovingList(uint64_t generation, int64_t first, int64_t count, ResourceList** out, int64_t* total) {
    if (first == 1024 && fakes::collector::PartCalls() < 3)
        fakes::collector::SetRecords(Getter::Software, Packages(3000));
    return fakes::collector::SoftwareListPart(generation, first, count, out, total);
}

TEST_F(SoftwareParts, AListThatMovesWhileReadIsReadAgainAtTheNextScan) {
    Recorder listener;
    fakes::collector::OfferGenerations(true);
    fakes::collector::SetRecords(Getter::Software, Packages(2500));
    CHostSoftware::SetPartListForTest(&PartsOfAMovingList);
    auto monitor = StartMonitor<CHostSoftware>(listener);
    monitor->CheckHostResChanged();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(fakes::Rows(Db(), "SELECT COUNT(*) FROM tlkTerminalSoftware"), std::vector<std::string>{"0"});

    for (int i = 0; i < 3; ++i) monitor->CheckHostResChanged();
    ASSERT_EQ(listener.Actions(), std::vector<uint32_t>{0});
    EXPECT_EQ(listener.calls[0].records.size(), 3000u);
    EXPECT_EQ(fakes::collector::Calls(Getter::Software), 0);
    EXPECT_EQ(fakes::Rows(Db(), "SELECT COUNT(*) FROM tlkTerminalSoftware"), std::vector<std::string>{"3000"});
}

}  // namespace
