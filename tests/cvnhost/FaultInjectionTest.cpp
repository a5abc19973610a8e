// Faults injected into whole runs of cvnhost with the real plug-in over the test
// collector: the process is killed (SIGKILL) at points chosen by its progress (rows
// in the snapshot database, messages in the spool, lines in the audit log), then
// started again on the same home; or the spool refuses pushes for a while. What a
// clean run on a fresh home delivers is the reference: after a kill and a restart,
// every report record and every audit record of the clean run must have reached
// the host in one of the two runs (a duplicate is allowed, a loss is not), and the
// database must be intact. After a refusal every report must still arrive, in the
// clean run's order.
//
// A run ends when the plug-in tells the host "scan state 2" (the first inventory of
// the run is complete; "Runtime/HostResInventoryNow" makes it start at once).
#include <fcntl.h>
#include <stdio.h>

#include <iostream>

#include "contract/abi.h"
#include "tests/cvnhost/FaultSupport.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest::fault {
namespace {

constexpr double kRedeliverySeconds = 45;  // after the spool is back: the next pass retries

std::string KillText(const KillPoint& p) {
    return std::string("killed when ") + p.what + " first reached " + std::to_string(p.k);
}

bool HasKey(const std::set<Tuple>& tuples, const std::string& label, const std::string& action,
            const std::string& key) {
    const auto from = tuples.lower_bound({label, action, key, ""});
    return from != tuples.end() && from->label == label && from->action == action && from->key == key;
}

bool HasLabel(const std::set<Tuple>& tuples, const std::string& label) {
    return std::any_of(tuples.begin(), tuples.end(), [&](const Tuple& t) { return t.label == label; });
}

// Lists what of (label, action, keys) is not in the tuples.
struct Expectation {
    std::string missing;
    void Keys(const std::set<Tuple>& tuples, const std::string& label, const std::string& action,
              const std::vector<std::string>& keys) {
        std::vector<std::string> absent;
        for (const std::string& key : keys) {
            if (!HasKey(tuples, label, action, key)) absent.push_back(key);
        }
        if (!absent.empty()) missing += "\n    " + label + " " + action + ": " + KeyList(absent);
    }
    template <class Record, class KeyFn>
    void Records(const std::set<Tuple>& tuples, const std::string& label, const std::string& action,
                 const std::vector<Record>& records, KeyFn key) {
        std::vector<std::string> keys;
        for (const Record& r : records) keys.emplace_back(key(r));
        Keys(tuples, label, action, keys);
    }
};

class FaultRig : public ::testing::Test {
protected:
    TempDir tmp;
    const Inventory first = FirstInventory();
    const std::string firstCollector = tmp / "collector-first";

    void SetUp() override { WriteCollector(firstCollector, first); }

    std::string NewHome(const std::string& name) {
        const std::string home = tmp / name;
        fs::create_directories(home);
        return home;
    }

    // One run until the end of its first inventory, then SIGTERM.
    void RunToInventoryEnd(const std::string& home, const std::string& collector, const std::string& what) {
        HostRun run(home, collector, home + ".debug.txt");
        const bool ended = run.WaitForInventory();
        const double inventory = run.process().Seconds();
        const ProcessResult r = run.Stop();
        std::cout << "[ fault ] " << what << ": " << (ended ? "first inventory ended" : "gave up") << " after "
                  << inventory << " s, ended " << r.seconds - inventory << " s after SIGTERM\n";
        EXPECT_TRUE(ended) << what << ": cvnhost never reported \"scan state 2\" (first inventory complete) within "
                           << kInventorySeconds << " s; it ran " << r.seconds << " s. Standard error:\n"
                           << Tail(r.err);
        EXPECT_FALSE(run.TablesFailed()) << what << ": tables could not be initialised:\n" << Tail(r.err);
        EXPECT_FALSE(r.timedOut) << what << ": did not end within " << kStopSeconds << " s of SIGTERM";
        EXPECT_EQ(r.exitCode, 0) << what << ": exit code " << r.exitCode << ", signal " << r.signal << "\n"
                                 << Tail(r.err);
    }

    // A run on `home` killed when the kill point is reached; false when it was not.
    bool RunAndKill(const std::string& home, const std::string& collector, const KillPoint& p, std::string& atKill) {
        HostRun run(home, collector, home + ".killed-debug.txt");
        ProgressReader progress(home);
        std::optional<int64_t> last;
        run.process().PollUntil(
            [&] {
                last = progress.Value(p);
                return (last && *last >= p.k) || run.InventoryEnded() || run.process().OutputClosed();
            },
            kInventorySeconds, 2);
        const bool reached = last && *last >= p.k;
        const ProcessResult r = run.Kill();
        atKill = progress.Summary();
        EXPECT_TRUE(reached) << "kill point " << p.name << " not reached: " << p.what << " stayed at "
                             << (last ? std::to_string(*last) : std::string("none")) << " (wanted " << p.k << ")"
                             << (run.InventoryEnded() ? " until the first inventory ended" : "") << "; cvnhost ran "
                             << r.seconds << " s, signal " << r.signal << "\n"
                             << Tail(r.err);
        return reached;
    }

    // The value the kill point's counter has at the end of a clean run: below k the point is never reached.
    void ExpectReachable(const std::string& cleanHome, const KillPoint& p) {
        ProgressReader progress(cleanHome);
        const auto value = progress.Value(p);
        EXPECT_TRUE(value && *value >= p.k) << "kill point " << p.name << " lies beyond the clean run: " << p.what
                                            << " ends at " << (value ? std::to_string(*value) : "none");
    }

    // Kills a run on `home` (prepared like the clean one) at `p`, restarts it, and
    // holds what reached the host in both runs against the clean run's `reference`.
    void KillRestartAndCompare(const std::string& home, const std::string& collector, const KillPoint& p,
                               const Observation& reference) {
        std::string atKill;
        ASSERT_TRUE(RunAndKill(home, collector, p, atKill));
        const Observation beforeRestart = Observe(home);
        const std::string afterKill = IntegrityOfCopy(home, tmp / "integrity-after-kill");
        RunToInventoryEnd(home, collector, "restart after the kill");
        const Observation both = Observe(home);  // the killed run's and the restart's deliveries

        const std::string context = KillText(p) + " (at the kill: " + atKill + "; " +
                                    std::to_string(beforeRestart.ReportTuples().size()) + " report records and " +
                                    std::to_string(beforeRestart.audits.size()) + " audit records had arrived)";
        EXPECT_EQ(afterKill, "ok") << "database damaged by the kill: " << context;
        EXPECT_EQ(IntegrityCheck(home + "/HostResource.db"), "ok") << "database damaged after the restart: " << context;
        EXPECT_TRUE(both.unreadable.empty()) << "unreadable deliveries: " << KeyList(both.unreadable);

        const std::set<Tuple> expected = reference.ReportTuples();
        const std::set<Tuple> got = both.ReportTuples();
        const std::string lostReports = DescribeLostReports(expected, got);
        EXPECT_TRUE(lostReports.empty()) << context << ": report records of the clean run that reached the host "
                                         << "in neither the killed run nor the restart:" << lostReports;
        const std::set<AuditTuple> expectedAudits = reference.AuditTuples();
        const std::string lostAudits = DescribeLostAudits(expectedAudits, both.AuditTuples());
        EXPECT_TRUE(lostAudits.empty()) << context << ": audit records of the clean run that reached the host "
                                        << "in neither the killed run nor the restart:" << lostAudits;
        RecordProperty("AtKill", atKill);
        std::cout << "[ fault ] " << context << "\n";
    }

    // The clean run must hold the whole first inventory, or it cannot serve as the reference.
    void ExpectFirstInventory(const Observation& o) {
        const std::set<Tuple> t = o.ReportTuples();
        Expectation e;
        e.Records(t, "software", "Add", first.software, [](auto& r) { return hostres::FieldText(r.SoftwareName); });
        e.Records(t, "group", "Update", first.groups, [](auto& r) { return hostres::FieldText(r.Name); });
        e.Records(t, "account", "Add", first.accounts, [](auto& r) { return hostres::FieldText(r.AccountName); });
        e.Records(t, "service", "Add", first.services, [](auto& r) { return hostres::FieldText(r.Name); });
        e.Records(t, "driver", "Add", first.drivers, [](auto& r) { return hostres::FieldText(r.Name); });
        e.Records(t, "ARP entry", "Add", first.arp, [](auto& r) { return hostres::FieldText(r.MAC); });
        e.Records(t, "hardware device", "Add", first.devices,
                  [](auto& r) { return hostres::FieldText(r.HardwareName); });
        e.Records(t, "missing patch", "Add", first.missingPatches,
                  [](auto& r) { return "KB" + std::string(hostres::FieldText(r.PatchKBID)); });
        for (const char* single :
             {"base information", "hardware summary", "security configuration", "security policy"}) {
            if (!HasLabel(t, single)) e.missing += std::string("\n    ") + single;
        }
        EXPECT_TRUE(e.missing.empty()) << "the clean run is not a complete first inventory, so it is no reference; "
                                       << "missing:" << e.missing;
        size_t softwareAudits = 0;
        for (const AuditTuple& a : o.AuditTuples()) softwareAudits += a.ObjectType() == "主机软件信息";
        EXPECT_EQ(softwareAudits, first.software.size()) << "audit records of added software in the clean run";
    }
};

// ---- kills during the first inventory ----------------------------------------------------

const KillPoint kFirstInventoryKills[] = {
    {"SoftwareTableCreated", Counter::Rows, "SELECT count(*) FROM tlkTerminalSoftware", 0, "rows of software"},
    {"BaseInformationStored", Counter::Rows, "SELECT count(*) FROM tlkTerminalBaseInfo", 1, "rows of base information"},
    {"HalfTheSoftwareStored", Counter::Rows, "SELECT count(*) FROM tlkTerminalSoftware", 150, "rows of software"},
    {"HalfTheSoftwareAudited", Counter::AuditLines, nullptr, 150, "lines of the audit log"},
    {"FortyMessagesSpooled", Counter::SpoolFiles, nullptr, 40, "messages in the spool"},
    {"TwentyGroupsStored", Counter::Rows, "SELECT count(*) FROM tlkTerminalHostGroup", 20, "rows of groups"},
    {"TenAccountsStored", Counter::Rows, "SELECT count(*) FROM tlkHostAccountInfo", 10, "rows of accounts"},
};

class FaultKillDuringFirstInventory : public FaultRig, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(FaultKillDuringFirstInventory, RestartDeliversEveryRecordOfTheCleanRun) {
    const KillPoint& p = GetParam();
    const std::string clean = NewHome("clean");
    RunToInventoryEnd(clean, firstCollector, "clean run");
    const Observation reference = Observe(clean);
    ExpectFirstInventory(reference);
    ExpectReachable(clean, p);

    KillRestartAndCompare(NewHome("killed"), firstCollector, p, reference);
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultKillDuringFirstInventory, ::testing::ValuesIn(kFirstInventoryKills),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- kills during a pass with changes ----------------------------------------------------

const KillPoint kChangesKills[] = {
    {"FirstMessageSpooled", Counter::SpoolFiles, nullptr, 1, "messages in the spool"},
    {"HalfTheNewSoftwareStored", Counter::Rows,
     "SELECT count(*) FROM tlkTerminalSoftware WHERE SoftwareName LIKE 'new-%'", 8, "rows of added software"},
    {"HalfTheOldSoftwareDeleted", Counter::Rows,
     "SELECT 10 - count(*) FROM tlkTerminalSoftware WHERE SoftwareName IN ('pkg-020', 'pkg-045', 'pkg-070', "
     "'pkg-095', 'pkg-120', 'pkg-145', 'pkg-170', 'pkg-195', 'pkg-220', 'pkg-245')",
     5, "deleted rows of removed software"},
    {"SoftwareChangesHalfAudited", Counter::AuditLines, nullptr, 12, "lines of the audit log"},
    {"NewGroupsStored", Counter::Rows, "SELECT count(*) FROM tlkTerminalHostGroup WHERE Name LIKE 'new-%'", 2,
     "rows of added groups"},
    {"NewAccountsStored", Counter::Rows, "SELECT count(*) FROM tlkHostAccountInfo WHERE AccountName LIKE 'new-%'", 2,
     "rows of added accounts"},
};

class FaultKillDuringChanges : public FaultRig, public ::testing::WithParamInterface<KillPoint> {
protected:
    Changes changes;
    const Inventory second = ChangedInventory(first, changes);
    const std::string secondCollector = tmp / "collector-changed";

    void SetUp() override {
        FaultRig::SetUp();
        WriteCollector(secondCollector, second);
    }

    // The clean pass must hold every change, or it is no reference.
    void ExpectChanges(const Observation& o) {
        const std::set<Tuple> t = o.ReportTuples();
        Expectation e;
        e.Keys(t, "software", "Add", changes.addedSoftware);
        e.Keys(t, "software", "Delete", changes.removedSoftware);
        e.Keys(t, "service", "Add", changes.addedServices);
        e.Keys(t, "service", "Delete", changes.removedServices);
        e.Keys(t, "service", "Update", changes.restartedServices);
        for (const auto* groups : {&changes.addedGroups, &changes.removedGroups, &changes.regroupedGroups}) {
            e.Keys(t, "group", "Update", *groups);
        }
        e.Keys(t, "account", "Add", changes.addedAccounts);
        e.Keys(t, "account", "Delete", changes.removedAccounts);
        e.Keys(t, "account", "Update", changes.disabledAccounts);
        EXPECT_TRUE(e.missing.empty()) << "the clean pass does not report every change, so it is no reference; "
                                       << "missing:" << e.missing;
    }
};

TEST_P(FaultKillDuringChanges, RestartDeliversEveryChangeOfTheCleanPass) {
    const KillPoint& p = GetParam();
    const std::string inventoried = NewHome("inventoried");
    RunToInventoryEnd(inventoried, firstCollector, "first inventory");

    const std::string clean = tmp / "clean-changes";
    CopyHomeState(inventoried, clean);
    RunToInventoryEnd(clean, secondCollector, "clean pass with changes");
    const Observation reference = Observe(clean);
    ExpectChanges(reference);
    ExpectReachable(clean, p);

    const std::string killed = tmp / "killed";
    CopyHomeState(inventoried, killed);
    KillRestartAndCompare(killed, secondCollector, p, reference);
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultKillDuringChanges, ::testing::ValuesIn(kChangesKills),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the queue refuses for a while -------------------------------------------------------

// The spool comes back in one step (the regular file and the directory swap
// places), so that no push finds neither; without the exchange a push in
// between makes a fresh directory, and the old files move into it.
bool RestoreSpool(const std::string& spool, const std::string& away) {
    if (renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, spool.c_str(), RENAME_EXCHANGE) == 0) {
        return unlink(away.c_str()) == 0;
    }
    if (unlink(spool.c_str()) != 0) return false;
    if (rename(away.c_str(), spool.c_str()) == 0) return true;
    for (const std::string& name : ListDirectory(away)) {
        if (rename((away + "/" + name).c_str(), (spool + "/" + name).c_str()) != 0) return false;
    }
    return rmdir(away.c_str()) == 0;
}

struct Stream {
    std::vector<std::string> signatures;
    // For messages: each report in short, its spool file, kind with action, and key
    // (the key only for reports of one record, else a line break).
    std::vector<std::string> texts, files, kinds, keys;
};

// The reports in the order of each thread that makes them: the missing-patch check runs
// beside the scan thread, so only the order within each is fixed. The history report is
// left out: every start makes one.
std::map<std::string, Stream> Streams(const Observation& o) {
    std::map<std::string, Stream> streams;
    for (const Report& r : o.reports) {
        if (r.label == "history") continue;
        Stream& s = streams[r.label == "missing patch" ? "missing-patch reports" : "scan-thread reports"];
        s.signatures.push_back(r.Signature());
        std::vector<std::string> keys;
        for (const Tuple& t : r.tuples) keys.push_back(t.key);
        s.texts.push_back(r.file + ": " + r.label + " " + r.action +
                          (keys.size() == 1 && keys[0].empty() ? std::string() : " " + KeyList(keys)));
        s.files.push_back(r.file);
        s.kinds.push_back(r.label + " " + r.action);
        s.keys.push_back(keys.size() == 1 ? keys[0] : "\n");
    }
    return streams;
}

// Empty when `got` is `expected`; else what was lost, what came twice or unasked, and where the order broke.
std::string CompareStream(const Stream& expected, const Stream& got) {
    std::map<std::string, int> balance;
    for (const std::string& s : expected.signatures) ++balance[s];
    for (const std::string& s : got.signatures) --balance[s];
    std::string out;
    std::map<std::string, int> left = balance;
    // Runs of lost reports of one kind (services and missing patches come one record each) make one line.
    std::vector<size_t> run;
    auto endRun = [&] {
        if (run.empty()) return;
        if (run.size() == 1) {
            out += "\n    lost: " + expected.texts[run[0]];
        } else {
            std::vector<std::string> keys;
            for (size_t i : run) keys.push_back(expected.keys[i]);
            out += "\n    lost: " + std::to_string(run.size()) + " reports " + expected.kinds[run[0]] + " " +
                   KeyList(keys) + " (as " + expected.files[run.front()] + " to " + expected.files[run.back()] +
                   " in the clean run)";
        }
        run.clear();
    };
    for (size_t i = 0; i < expected.signatures.size(); ++i) {
        const bool lost = left[expected.signatures[i]] > 0;
        if (lost) --left[expected.signatures[i]];
        const bool single = !expected.keys[i].empty() && expected.keys[i].find('\n') == std::string::npos;
        if (!run.empty() && (!lost || !single || expected.kinds[i] != expected.kinds[run[0]])) endRun();
        if (lost && single) {
            run.push_back(i);
        } else if (lost) {
            out += "\n    lost: " + expected.texts[i];
        }
    }
    endRun();
    left = balance;
    for (size_t i = 0; i < got.signatures.size(); ++i) {
        if (left[got.signatures[i]] < 0) {
            ++left[got.signatures[i]];
            out += "\n    not in the clean run (or more often): " + got.texts[i];
        }
    }
    // The order of what both have: each stream without its lost and its extra reports.
    std::map<std::string, int> common, inGot;
    for (const std::string& sig : expected.signatures) ++common[sig];
    for (const std::string& sig : got.signatures) ++inGot[sig];
    for (auto& [sig, n] : common) n = std::min(n, inGot[sig]);
    auto keep = [](const Stream& stream, std::map<std::string, int> budget) {
        std::vector<size_t> kept;
        for (size_t i = 0; i < stream.signatures.size(); ++i) {
            if (budget[stream.signatures[i]]-- > 0) kept.push_back(i);
        }
        return kept;
    };
    const std::vector<size_t> ek = keep(expected, common), gk = keep(got, common);
    for (size_t i = 0; i < ek.size() && i < gk.size(); ++i) {
        if (expected.signatures[ek[i]] != got.signatures[gk[i]]) {
            out += "\n    out of order from the " + std::to_string(i + 1) + ". common report on: expected " +
                   expected.texts[ek[i]] + ", arrived " + got.texts[gk[i]];
            break;
        }
    }
    return out;
}

class FaultQueueRefusal : public FaultRig {};

TEST_F(FaultQueueRefusal, ReportsRefusedDuringTheFirstInventoryArriveLaterInOrder) {
    const std::string clean = NewHome("clean");
    RunToInventoryEnd(clean, firstCollector, "clean run");
    const Observation reference = Observe(clean);
    ExpectFirstInventory(reference);
    std::multiset<std::string> wanted;
    for (const auto& [name, stream] : Streams(reference))
        wanted.insert(stream.signatures.begin(), stream.signatures.end());

    const std::string home = NewHome("refused");
    const std::string spool = home + "/mq", away = home + "/mq.away";
    HostRun run(home, firstCollector, home + ".debug.txt");
    // The spool directory exists from Load on; from then on every push is refused.
    ASSERT_TRUE(run.process().PollUntil([&] { return fs::is_directory(spool); }, 20, 1))
        << "cvnhost made no spool directory\n"
        << Tail(run.process().Err());
    ASSERT_EQ(rename(spool.c_str(), away.c_str()), 0) << std::strerror(errno);
    WriteFile(spool, "");
    const bool ended = run.WaitForInventory();
    const size_t beforeRefusal = static_cast<size_t>(CountSpoolFiles(away));
    ASSERT_TRUE(RestoreSpool(spool, away)) << std::strerror(errno);
    EXPECT_TRUE(ended) << "the first inventory did not end within " << kInventorySeconds
                       << " s while the queue refused";
    EXPECT_LT(beforeRefusal, wanted.size() / 2) << "the queue refused too late to test anything";

    auto allArrived = [&] {
        std::multiset<std::string> arrived;
        for (const auto& [name, stream] : Streams(Observe(home))) {
            arrived.insert(stream.signatures.begin(), stream.signatures.end());
        }
        return std::includes(arrived.begin(), arrived.end(), wanted.begin(), wanted.end());
    };
    const auto restored = std::chrono::steady_clock::now();
    const bool arrived = run.process().PollUntil(allArrived, kRedeliverySeconds, 200);
    const double redelivery = std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count();
    const ProcessResult r = run.Stop();
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err);

    const Observation got = Observe(home);
    EXPECT_TRUE(got.unreadable.empty()) << "unreadable deliveries: " << KeyList(got.unreadable);
    const std::string context = std::to_string(beforeRefusal) + " reports went through before the spool refused; " +
                                "after it was back for " + std::to_string(redelivery) + " s";
    EXPECT_TRUE(arrived) << context << ", not every report of the clean run had arrived";
    const auto expectedStreams = Streams(reference);
    auto gotStreams = Streams(got);
    for (const auto& [name, stream] : expectedStreams) {
        const std::string difference = CompareStream(stream, gotStreams[name]);
        EXPECT_TRUE(difference.empty()) << context << "; " << name << " differ from the clean run's:" << difference;
    }
    const std::string lostAudits = DescribeLostAudits(reference.AuditTuples(), got.AuditTuples());
    EXPECT_TRUE(lostAudits.empty()) << context << "; audit records of the clean run that never arrived:" << lostAudits;
    RecordProperty("SecondsToRedeliver", std::to_string(redelivery));
}

// ---- the host function the rig waits for ------------------------------------------------

// A line when the state changes: the first pass, the first complete inventory
// once, the tables failing and working again; not every pass.
TEST(FaultRigHost, ScanStateIsOneLineOnStandardErrorWhenItChangesAndAnsweredWithZero) {
    static Library host("libCvnPluginHost.so");
    auto* link = static_cast<TelkinPluginLink*>(host.Symbol("g_TelkinPluginLink"));
    ASSERT_NE(link, nullptr);
    const auto callFunc = reinterpret_cast<CallFuncFn>(link->table[kHostLinkCallFunc]);
    TempDir dir;
    const std::string captured = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    const std::pair<int32_t, int32_t> reports[] = {{1, 7},  {1, 8},  {2, 8},  {1, 9}, {3, 0},  {3, 0},
                                                   {1, 10}, {1, 11}, {2, 12}, {3, 0}, {1, 13}, {1, 14}};
    std::vector<int32_t> answers;
    for (const auto& [state, pass] : reports) answers.push_back(callFunc("HostRes/ScanState", state, pass));
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    EXPECT_EQ(answers, std::vector<int32_t>(std::size(reports), 0));
    EXPECT_EQ(ReadFile(captured),
              "cvnhost: scan state 1 pass 7\ncvnhost: scan state 2 pass 8\ncvnhost: scan state 3 pass 0\n"
              "cvnhost: scan state 1 pass 10\ncvnhost: scan state 3 pass 0\ncvnhost: scan state 1 pass 13\n");
}

}  // namespace
}  // namespace clienttest::fault
