// The processor monitor on a real database file: what counts as a change of a
// package, and that a current clock rate moving on every pass is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/CHostProcessor.h"
#include "tests/fakes/Fakes.h"
#include "tests/fakes/MonitorFixture.h"
#include "tests/fakes/RecordingListener.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestEnv.h"

namespace {

using fakes::Rows;
using fakes::collector::Getter;
using fakes::collector::SetRecords;

// Number of calls one Scan() makes. It has to equal the monitor's period: then each run of that
// many calls holds one working scan, whichever of the calls that is.
constexpr int kPeriod = 30;

// The record is value-initialised, so fields not set here are zero. The defaults of 8 cores and 16
// threads let a test change one property while the names and codes stay equal.
_ProcessorInfo Package(int socket, int speed, const char* source, int cores = 8, int threads = 16) {
    _ProcessorInfo r{};
    r.SocketId = socket;
    r.Cores = cores;
    r.Threads = threads;
    r.SpeedMHz = speed;
    hostres::SetFieldText(r.Name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    hostres::SetFieldText(r.Vendor, "Intel");
    hostres::SetFieldText(r.Architecture, "x86_64");
    hostres::SetFieldText(r.Family, "6");
    hostres::SetFieldText(r.Model, "79");
    hostres::SetFieldText(r.Stepping, "1");
    hostres::SetFieldText(r.SpeedSource, source);
    return r;
}

class CHostProcessorTest : public fakes::MonitorFixture<> {
protected:
    // The collector's records must be set before this is called, because the working scan among
    // the calls reads them at once.
    static void Scan(CHostProcessor& monitor) {
        for (int call = 0; call < kPeriod; ++call) monitor.CheckHostResChanged();
    }
    // Ordering by ID gives insertion order, so a row updated in place keeps its position in the
    // expected list.
    std::vector<std::string> Stored() {
        return Rows(Db(), "SELECT SocketId, Cores, Threads, SpeedMHz, SpeedSource FROM tlkHostProcessor ORDER BY ID");
    }
};

// The steps build on each other: every scan is compared with what the previous reports left
// behind, so they cannot be reordered or run alone.
TEST_F(CHostProcessorTest, ACurrentClockRateIsNoChangeAndEverythingElseIs) {
    fakes::RecordingListener<IHostProcessorChangedNotify> listener;
    auto monitor = StartMonitor<CHostProcessor>(listener);
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 2445, "current"), Package(1, 2445, "current")});
    Scan(*monitor);
    // Each entry is the action and the number of records: 0 is an addition, 1 a deletion, 2 an
    // update. Here "0:2" means one call that adds both packages.
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:2"}));
    listener.calls.clear();

    // The rate of the moment, pass after pass: nothing to report, the stored value stays.
    for (const int mhz : {1200, 3300, 2394, 2445, 1198}) {
        SetRecords(Getter::CvnGetHostProcessorInfo,
                   std::vector{Package(0, mhz, "current"), Package(1, mhz, "current")});
        Scan(*monitor);
    }
    EXPECT_TRUE(listener.calls.empty());
    // The last rate collected was 1198, yet both rows hold 2445 from the first scan.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"0|8|16|2445|current", "1|8|16|2445|current"}));

    // A core switched off is an update of its package, with the rate of then.
    SetRecords(Getter::CvnGetHostProcessorInfo,
               std::vector{Package(0, 1500, "current", 7, 16), Package(1, 1500, "current")});
    Scan(*monitor);
    ASSERT_EQ(listener.Sizes(), (std::vector<std::string>{"2:1"}));
    EXPECT_EQ(listener.calls[0].records[0].SocketId, 0);
    // Package 1 also reads 1500 now, but its cores and threads are unchanged, so its row keeps
    // 2445. Package 0 went from 8 to 7 cores and takes the new rate along.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"0|7|16|1500|current", "1|8|16|2445|current"}));
    listener.calls.clear();

    // A cpufreq driver loaded: the maximum is compared from now on.
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 3300, "max", 7), Package(1, 3300, "max")});
    Scan(*monitor);
    // Package 1 still has 8 cores and 16 threads, so its update comes from the source and rate
    // alone.
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"2:2"}));
    listener.calls.clear();
    // With "max" on both sides the rate counts: 3300 to 2900 updates package 1, while package 0
    // stays at 3300 and is left out.
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 3300, "max", 7), Package(1, 2900, "max")});
    Scan(*monitor);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"2:1"}));
    EXPECT_EQ(listener.calls[0].records[0].SocketId, 1);
    listener.calls.clear();

    // A socket gone (a smaller virtual machine) is a deletion.
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 3300, "max", 7)});
    Scan(*monitor);
    EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"1:1"}));
    EXPECT_EQ(listener.calls[0].records[0].SocketId, 1);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"0|7|16|3300|max"}));
}

TEST_F(CHostProcessorTest, TheStoredRowsAreTheBaselineAfterARestart) {
    {
        fakes::RecordingListener<IHostProcessorChangedNotify> listener;
        auto monitor = StartMonitor<CHostProcessor>(listener);
        // Package 1 has no rate and an empty source, which checks that such a row also survives
        // being stored and loaded.
        SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 2445, "current"), Package(1, 0, "")});
        Scan(*monitor);
        EXPECT_EQ(listener.Sizes(), (std::vector<std::string>{"0:2"}));
    }
    fakes::RecordingListener<IHostProcessorChangedNotify> restarted;
    // The first monitor is destroyed by now, so this one can know the packages only from the
    // table.
    auto again = StartMonitor<CHostProcessor>(restarted);
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 2601, "current"), Package(1, 0, "")});
    Scan(*again);
    EXPECT_TRUE(restarted.calls.empty());
    // Threads drop from 16 to 8 on package 1. The update shows that the quiet scan before was a
    // real comparison with the loaded rows.
    SetRecords(Getter::CvnGetHostProcessorInfo, std::vector{Package(0, 2601, "current"), Package(1, 0, "", 8, 8)});
    Scan(*again);
    EXPECT_EQ(restarted.Sizes(), (std::vector<std::string>{"2:1"}));
}

}  // namespace
