// The processors through cvnhost: the collector's packages become one "PROCESSOR"
// report and the rows that "cvnhost show processors" prints.
#include "tests/cvnhost/RunSupport.h"

namespace clienttest::tool {
namespace {

using fault::Tail;

// Feeds two processor packages to a cvnhost run and follows them to the spool and to the output of
// show. The records replace nothing but the processor data of an otherwise ordinary first
// inventory. The run must end before show is called, since show reads what the run stored in the
// home.
_ProcessorInfo Package(int socket, int cores, int threads, const char* name, const char* stepping) {
    _ProcessorInfo r{};
    r.SocketId = socket;
    r.Cores = cores;
    r.Threads = threads;
    r.SpeedMHz = 3300;
    hostres::SetFieldText(r.Name, name);
    hostres::SetFieldText(r.Vendor, "Intel");
    hostres::SetFieldText(r.Architecture, "x86_64");
    hostres::SetFieldText(r.Family, "6");
    hostres::SetFieldText(r.Model, "79");
    hostres::SetFieldText(r.Stepping, stepping);
    hostres::SetFieldText(r.SpeedSource, "max");
    return r;
}

TEST(ShowProcessors, OneReportAndOneRowPerPackage) {
    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    fault::WriteCollector(collector, fault::FirstInventory());
    // The packages differ in socket, cores, threads, name and stepping, so rows merged or swapped
    // would be noticed. The speed of 3300 differs from the 2.40GHz in the first name, which shows
    // that the column comes from the record's own field.
    fault::WriteRecords(collector + "/CvnGetHostProcessorInfo.bin",
                        std::vector{Package(0, 14, 28, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "1"),
                                    Package(1, 12, 24, "Xeon", "2")});
    const ProcessResult r =
        RunProcess(Cvnhost(home, {"--once"}), CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    ASSERT_EQ(r.exitCode, 0) << Tail(r.err, 30);
    EXPECT_EQ(SpoolMessages(home).count({"PROCESSOR", "Add"}), 1u) << r.err;

    const ProcessResult shown = ShowProcess({"processors", "--home", home});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // Numbers aligned to the right, the key first.
    EXPECT_EQ(shown.out,
              "Socket id  Name                                       Vendor  Architecture  Cores  Threads  Family  "
              "Model  Stepping  Speed MHz  Speed source\n"
              "        0  Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz  Intel   x86_64           14       28  6       "
              "79     1              3300  max\n"
              "        1  Xeon                                       Intel   x86_64           12       24  6       "
              "79     2              3300  max\n");
    // The singular is an alias of the type and must print the same bytes.
    EXPECT_EQ(ShowProcess({"processor", "--home", home}).out, shown.out);
    const ProcessResult json =
        ShowProcess({"processors", "--columns", "SocketId,Cores,Threads", "--json", "--home", home});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // The chosen columns appear in the order asked for under their stored names, and the numbers
    // stand without quotes.
    EXPECT_EQ(json.out,
              "[\n  {\"SocketId\": 0, \"Cores\": 14, \"Threads\": 28},\n"
              "  {\"SocketId\": 1, \"Cores\": 12, \"Threads\": 24}\n]\n");
}

}  // namespace
}  // namespace clienttest::tool
