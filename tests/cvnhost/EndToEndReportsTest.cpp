// One whole run of cvnhost with the real plug-in over the test collector
// (TestCollector.cpp): the golden record of every kind goes in through the
// collector's files, and the spool must hold each kind's golden report text
// (tests/report/GoldenReports.h), byte for byte as UTF-16LE. On a fresh database
// every monitor reports its first inventory, so the list kinds arrive as "Add".
//
// The schedule sets the length: the first pass comes about 11 s after Load, the
// account monitor is first checked about 60 s after the scan thread starts. The
// test polls the spool and ends cvnhost with SIGTERM as soon as every expected
// report is there; --for is only the upper bound.
#include <signal.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "platform/CodePage.h"
#include "tests/fakes/ProcessSupport.h"
#include "tests/report/GoldenReports.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRunUpperBound = 100;  // seconds of --for
constexpr double kPollDeadline = 95;    // seconds until the test stops waiting

// The machine-id of the run, in a file of the test's own ($CVN_MACHINE_ID_FILES):
// every report must name it, whatever the machine has.
constexpr char kMachineId[] = "5f0c2d9e8a7b41c3b6e4d2a1f0e9c8b7";

using golden::Utf16LeBytes;

// For messages: the bytes as text again (an odd last byte is dropped).
std::string Readable(const std::string& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return hostres::Utf16ToUtf8(text);
}

template <class Record>
void WriteRecords(const std::string& path, const std::vector<Record>& records) {
    std::string bytes;
    for (const Record& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    WriteFile(path, bytes);
}

template <class Record>
void WriteRecord(const std::string& path, const Record& record) {
    WriteRecords(path, std::vector<Record>{record});
}

// The patch knowledge table, with one row that holds the golden patch's own
// texts: the lookup then rewrites the record with what it already has.
void CreatePatchKnowledge(const std::string& dbPath, const _HostSystemPatch& patch) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE tlkHostPatchsInfo (ID INTEGER PRIMARY KEY, KBID TEXT, Name TEXT, Msid TEXT, "
                           "Level TEXT, PubDate TEXT, Information TEXT, Description TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO tlkHostPatchsInfo (KBID, Name, Msid, Level, PubDate, Information, "
                                 "Description) VALUES (?, ?, ?, ?, ?, ?, ?);",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string values[] = {
        std::string(hostres::FieldText(patch.PatchName)), std::string(hostres::FieldText(patch.Name)),
        std::string(hostres::FieldText(patch.Msid)),      std::to_string(patch.Level),
        std::string(hostres::FieldText(patch.PubDate)),   std::string(hostres::FieldText(patch.Information)),
        std::string(hostres::FieldText(patch.Comment)),
    };
    for (int i = 0; i < 7; ++i) {
        sqlite3_bind_text(insert, i + 1, values[i].data(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

struct SpoolFile {
    std::string name;
    std::string type;   // the message type of the name
    std::string bytes;  // the file's content
};

// The spool's messages in sequence order ("NNNNNN_<type>.xml"; temporary files are skipped).
std::vector<SpoolFile> ReadSpool(const std::string& dir) {
    std::vector<SpoolFile> files;
    for (const std::string& name : ListDirectory(dir)) {  // sorted: the numbers have six digits
        const size_t underscore = name.find('_');
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || underscore == std::string::npos ||
            !name.ends_with(".xml")) {
            continue;
        }
        files.push_back(
            {name, name.substr(underscore + 1, name.size() - underscore - 1 - 4), ReadFile(dir + "/" + name)});
    }
    return files;
}

// One kind checked end to end: the texts it must leave in the spool, in order.
struct Kind {
    std::string name;
    std::string type;
    std::vector<std::string> texts;  // UTF-16LE bytes
};

// The kind's texts are in the spool, each exactly once, in the order of the case.
void CheckArrived(const Kind& kind, const std::vector<SpoolFile>& spool) {
    SCOPED_TRACE(kind.name);
    std::vector<const SpoolFile*> ofType;
    std::string arrived;
    for (const SpoolFile& f : spool) {
        if (f.type != kind.type) continue;
        ofType.push_back(&f);
        arrived += "\n  " + f.name + ": " + Readable(f.bytes);
    }
    size_t last = 0;
    for (size_t i = 0; i < kind.texts.size(); ++i) {
        std::vector<size_t> at;
        for (size_t j = 0; j < ofType.size(); ++j) {
            if (ofType[j]->bytes == kind.texts[i]) at.push_back(j);
        }
        ASSERT_EQ(at.size(), 1u) << "message " << i << " expected:\n  " << Readable(kind.texts[i])
                                 << "\narrived of this type:" << arrived;
        if (i > 0) {
            EXPECT_GT(at[0], last) << "message " << i << " out of order";
        }
        last = at[0];
    }
}

class EndToEndReports : public ::testing::Test {
protected:
    TempDir tmp;
    std::string home = tmp / "home";
    std::string collector = tmp / "collector";
    std::vector<Kind> kinds;

    void SetUp() override {
        fs::create_directory(home);
        fs::create_directory(collector);
    }

    template <class Case>
    void Expect(const std::string& name, const Case& c, std::u16string_view reporter, std::u16string_view action) {
        Kind kind{name, hostres::Utf16ToUtf8(c.expected.type), {}};
        for (const std::u16string& text : golden::Fill(c.expected, reporter, action)) {
            kind.texts.push_back(Utf16LeBytes(text));
        }
        kinds.push_back(std::move(kind));
    }

    // A list kind: its getter hands out all of the case's records.
    template <class Record>
    void ListKind(const char* getter, const std::string& name, const golden::ListCase<Record>& c,
                  std::u16string_view reporter, std::u16string_view action) {
        WriteRecords(collector + "/" + getter + ".bin", c.records);
        Expect(name, c, reporter, action);
    }

    bool AllArrived(const std::vector<SpoolFile>& spool) const {
        std::set<std::string> arrived;
        for (const SpoolFile& f : spool) arrived.insert(f.bytes);
        for (const Kind& kind : kinds) {
            for (const std::string& text : kind.texts) {
                if (!arrived.count(text)) return false;
            }
        }
        return true;
    }
};

TEST_F(EndToEndReports, EveryKindArrivesInTheSpoolAsItsGoldenText) {
    WriteFile(tmp / "machine-id", std::string(kMachineId) + "\n");
    const std::u16string reporter = hostres::Utf8ToUtf16(kMachineId);
    const std::u16string_view added = golden::ActionWord(0);  // a first inventory

    // The list kinds, each getter with all of the kind's golden records.
    ListKind("CvnGetHostSoftwareList", "Software", golden::Software(), reporter, added);
    ListKind("CvnGetHostDeviceInfo", "HardwareDevices", golden::HardwareDevices(), reporter, added);
    ListKind("CvnGetHostPatchInstSuccess", "InstalledPatches", golden::InstalledPatches(), reporter, added);
    ListKind("CvnGetHostAccountInfo", "Accounts", golden::Accounts(), reporter, added);
    ListKind("CvnGetHostGroupInfo", "Groups", golden::Groups(), reporter, added);
    ListKind("CvnGetHostNetshareInfo", "NetworkShares", golden::NetworkShares(), reporter, added);
    ListKind("CvnGetHostServiceInfo", "Services", golden::Services(), reporter, added);
    ListKind("CvnGetHostPlanInfo", "ScheduledJobs", golden::ScheduledJobs(), reporter, added);
    ListKind("CvnGetHostDriverInfo", "Drivers", golden::Drivers(), reporter, added);
    ListKind("CvnGetHostSPIInfo", "NetworkServiceProviders", golden::NetworkServiceProviders(), reporter, added);
    ListKind("CvnGetHostAutoStartInfo", "AutorunItems", golden::AutorunItems(), reporter, added);
    ListKind("CvnGetHostArpInfo", "ArpTable", golden::ArpTable(), reporter, added);
    ListKind("CvnGetHostUsbInfo", "UsbMedia", golden::UsbMedia(), reporter, added);
    ListKind("CvnGetHostIEPluginInfo", "BrowserPlugins", golden::BrowserPlugins(), reporter, added);
    ListKind("CvnGetHostPatchInstLeak", "MissingPatches", golden::MissingPatches(), reporter, added);
    ListKind("CvnGetHostLoginInfo", "LogonItems", golden::LogonItems(), reporter, added);
    ListKind("CvnGetHostProcessorInfo", "Processors", golden::Processors(0), reporter, added);

    // The single-record getters hand out the first record of their case.
    const auto summary = golden::HardwareSummary();
    WriteRecord(collector + "/CvnGetHostHardwareInfo.bin", summary.records.front());
    Expect("HardwareSummary", summary, reporter, added);
    const auto config = golden::SecurityConfiguration();
    WriteRecord(collector + "/CvnGetHostSafeConfigInfo.bin", config.records.front());
    Expect("SecurityConfiguration", config, reporter, added);
    const auto policy = golden::SecurityPolicyOfTwoRecords();
    WriteRecord(collector + "/CvnGetHostSafeStrategyInfo.bin", policy.records.front());
    Expect("SecurityPolicy", policy, reporter, added);
    const auto base = golden::BaseInformation();  // reported when its table is created (mask 127)
    WriteRecord(collector + "/CvnGetHostBaseInfo.bin", base.record);
    Expect("BaseInformation", base, reporter, u"");
    // The resource-usage monitor never collects: its record must not come back.
    WriteRecord(collector + "/CvnGetHostSysResource.bin", golden::ResourceUsage().records.front());

    // The user-assets report comes from the owner-identity refresh: its reporter is
    // "Machine/OwnerID|Machine/OwnerKeyID" and its identity "Runtime/IdentityID" (read by
    // the stand-in identity library). "Machine/Mac" also replaces the base information's
    // MAC, which is why both cases hold the same address.
    const auto assets = golden::UserAssets();
    const std::string binding = hostres::Utf16ToUtf8(assets.reporter);
    const size_t bar = binding.find('|');
    ASSERT_NE(bar, std::string::npos);
    Expect("UserAssets", assets, reporter, u"");

    // The installed-patch monitor scans only behind its INI gate, with the knowledge table present.
    WriteFile(home + "/CvnHostSysPatch.ini", "[AllPatchsInfo]\nAdded=1\n");
    ASSERT_NO_FATAL_FAILURE(
        CreatePatchKnowledge(home + "/HostResource.db", golden::InstalledPatches().records.front()));

    const auto start = Clock::now();
    Process cvnhost(
        {CVNHOST_PATH, "--home", home, "--plugin", PLUGIN_PATH, "--for", std::to_string(kRunUpperBound), "--set",
         "Machine/OwnerID=" + binding.substr(0, bar), "--set", "Machine/OwnerKeyID=" + binding.substr(bar + 1), "--set",
         "Machine/Mac=" + hostres::Utf16ToUtf8(assets.mac), "--set",
         "Runtime/IdentityID=" + hostres::Utf16ToUtf8(assets.identity)},
        {{"CVN_ANSI_CODEPAGE", "GBK"},
         {"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
         {"CVN_TEST_COLLECTOR_DIR", collector},
         {"CVN_DEBUG_OUTPUT", tmp / "debug.txt"},
         {"CVN_MACHINE_ID_FILES", tmp / "machine-id"}});

    // Wait for the reports, reading the child's output all along so that it never blocks.
    const std::string spoolDir = home + "/mq";
    bool arrived = false;
    while (!arrived && std::chrono::duration<double>(Clock::now() - start).count() < kPollDeadline) {
        const auto before = Clock::now();
        if (cvnhost.WaitForOutput("Unloaded\n", 0.5)) break;  // --for ran out
        if (Clock::now() - before < std::chrono::milliseconds(100)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // output closed: it has ended
        }
        arrived = AllArrived(ReadSpool(spoolDir));
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    cvnhost.Signal(SIGTERM);
    const ProcessResult r = cvnhost.Wait(30);
    RecordProperty("SecondsUntilAllArrived", std::to_string(waited));
    EXPECT_TRUE(arrived) << "not every report arrived within " << kPollDeadline << " s";
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("still running after Unload"), std::string::npos) << r.err;

    const std::vector<SpoolFile> spool = ReadSpool(spoolDir);
    for (const Kind& kind : kinds) CheckArrived(kind, spool);
    EXPECT_FALSE(fs::exists(home + "/terminal-id")) << "the machine-id was not used";

    // Nothing else of these types: every message is one of the expected texts, or the
    // history report that the scan thread sends at its start (its facts are the machine's).
    std::set<std::string> expectedTexts, checkedTypes;
    for (const Kind& kind : kinds) {
        checkedTypes.insert(kind.type);
        expectedTexts.insert(kind.texts.begin(), kind.texts.end());
    }
    const std::string history = Utf16LeBytes(GOLDEN_HEAD u"<HistoryInfoType action=\"Add\">");
    size_t histories = 0;
    for (const SpoolFile& f : spool) {
        if (f.bytes.starts_with(history)) {
            ++histories;
            continue;
        }
        if (checkedTypes.count(f.type)) {
            EXPECT_TRUE(expectedTexts.count(f.bytes)) << "unexpected " << f.name << ": " << Readable(f.bytes);
        }
        EXPECT_NE(f.type, hostres::Utf16ToUtf8(GOLDEN_MQ(u"SYSRESOURCE"))) << Readable(f.bytes);
        EXPECT_NE(f.type, hostres::Utf16ToUtf8(GOLDEN_MQ(u"PROCESS"))) << Readable(f.bytes);
    }
    EXPECT_EQ(histories, 1u);

    if (HasFailure()) {
        std::cerr << "cvnhost stdout:\n"
                  << r.out << "\ncvnhost stderr:\n"
                  << r.err << "\ndebug output:\n"
                  << ReadFile(tmp / "debug.txt") << "\nspool:";
        for (const SpoolFile& f : spool) std::cerr << "\n  " << f.name;
        std::cerr << "\n";
    }
    std::cout << "[ e2e ] " << (arrived ? "every report arrived" : "stopped waiting") << " after " << waited
              << " s; cvnhost ran " << r.seconds << " s\n";
}

}  // namespace
}  // namespace clienttest
