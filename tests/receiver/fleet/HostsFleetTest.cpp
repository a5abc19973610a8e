// A fleet of real machines: 20 homes of cvnhost, each with its own machine-id
// file and records of every kind the test collector hands out, different per
// machine, run with `cvnhost --once` (a few at a time) forwarding through a real
// mosquitto to a real cvnhost-receive that keeps the fleet store, on a SQLite file
// and on a real PostgreSQL. Phases: first inventories, installs, upgrades,
// removals. After each phase, once the receiver has applied every report, each
// machine's own view (`cvnhost show --all --json`) must equal the fleet's view of
// that terminal, every kind, every record, every field; and `cvnhost-fleet find
// software name=hello` must list exactly the machines that have it now.
//
// The snapshot tables name their columns after the record's members, the reports
// their elements after the body tables' rows. Which element a column becomes, and
// how (a text, a number, a word of a code, a composite, a group), is read from the
// body tables (report/BodyTables.h: every row names the member it reads), the
// records are written from them too, and the kinds are those of
// contract/ResourceTypes.def; nothing here is written per kind but the base
// information's entry (its report is not in the list) and the software the
// scenario is about. Fixed Chinese words are compared as stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Text.h"
#include "fleet/Database.h"
#include "fleet/Decode.h"
#include "fleet/FleetStore.h"
#include "report/BodyTables.h"
#include "tests/fakes/MosquittoBroker.h"
#ifndef CLIENT_LIB_DIR
#define CLIENT_LIB_DIR ""
#endif
#include "tests/fakes/ProcessSupport.h"
#include "tests/fakes/TempDir.h"
#include "tests/fleet/FleetScenario.h"
#include "tests/fleet/PostgresServer.h"

namespace {

using clienttest::Process;
using clienttest::ProcessResult;
using hostres::body::Part;
using hostres::body::PartKind;
using hostres::body::Row;
using hostres::body::Span;
using hostres::body::Value;
using mqtttest::MosquittoBroker;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kMachines = 20;
// Runs at a time: a --once is mostly waiting (Load, the broker's acknowledgements).
constexpr size_t kParallel = kSanitized ? 3 : 4;
constexpr double kRunSeconds = kSanitized ? 120 : 60;
// The texts of the machines' records are in this ANSI code page (GBK for the Chinese ones).
constexpr const char* kCodePage = "GBK";

// ---- the kinds, from contract/ResourceTypes.def ---------------------------------------------

struct KindCase {
    const char* show;  // `cvnhost show`'s name, which the fleet takes too
    const char* getter;
    size_t recordSize;
    bool oneRecord;  // the getter hands out one record, or only the first is reported
    // False when the envelope writes no action (the groups' says "Update" whatever
    // happened): a removal cannot be told from the report, so the scenario makes none.
    bool tellsRemovals;
    const char16_t* container;
    const char16_t* item;
    std::span<const Row> rows;
};

template <class Record>
KindCase Case(const char* getter, bool recordGetter, const char* action, const hostres::body::Table<Record>& body,
              const char* sending, const char* show) {
    return {show,
            getter,
            sizeof(Record),
            recordGetter || std::string_view(sending) == "FirstRecord",
            std::string_view(action) != "InOpening",
            body.container,
            body.item,
            body.rows};
}

const std::vector<KindCase>& Kinds() {
    using namespace hostres::body;
#define HOSTRES_REPORT(opening, action, closing, type, sending, subscribers, echo, body) #action, body, #sending
#define HOSTRES_SHOW(name, table, lead, what) name
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) \
    Case<Record>(#getter, false, report, show),
#define HOSTRES_RECORD_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) \
    Case<Record>(#getter, true, report, show),
    static const std::vector<KindCase> kinds = {
#include "contract/ResourceTypes.def"
        // The base information has a report of its own, outside the list's envelopes.
        Case<_HostBaseInfo>("CvnGetHostBaseInfo", true, "FixedUpdate", kBaseInfo, "Always", "base"),
    };
    return kinds;
}

// ---- the machines' records ----------------------------------------------------------------

std::string Ansi(const std::string& utf8) { return cvnclient::Convert("UTF-8", kCodePage, utf8).value_or("?"); }

void PutText(char* record, const Span& field, const std::string& text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(field.width) - 1);
    std::memset(record + field.offset, 0, field.width);
    std::memcpy(record + field.offset, text.data(), n);
}

void PutNumber(char* record, const Span& field, int64_t value) {
    if (field.width == 8) {
        std::memcpy(record + field.offset, &value, 8);
    } else {
        const auto narrow = static_cast<int32_t>(value);
        std::memcpy(record + field.offset, &narrow, 4);
    }
}

// Record `i` of machine `m`, every field that a row reads written from its member's
// name: texts begin with the record's number (keys stay apart when a field is cut),
// some hold what XML must escape or Chinese; `changed` alters everything but the key.
struct Filler {
    int m;
    int i;
    const char* lead;  // the key's member (kept by `changed`), or nullptr
    bool changed;

    std::string Text(const Span& field) const {
        std::string text = std::to_string(i) + "." + std::to_string(m) + " " + field.member;
        const bool key = lead != nullptr && std::string_view(field.member) == lead;
        if (changed && !key) text += " v2";
        std::string extra;
        if (i % 3 == 1) extra = " R&D <x> \"q\" 'a'";
        if (i % 3 == 2) extra = Ansi(" 办公套件");
        if (text.size() + extra.size() < field.width) text += extra;
        return text;
    }
    int64_t Number(const Span& field, int64_t scale) const {
        const bool key = lead != nullptr && std::string_view(field.member) == lead;
        return scale * (100 * i + m + 1) + (changed && !key ? 1000 : 0);
    }
    uint32_t Code(const hostres::body::Words& words) const {
        const size_t n = words.known.size();
        const size_t pick = static_cast<size_t>(i + m + (changed ? 1 : 0)) % (n + 1);
        return pick < n ? words.known[pick].code : 99;
    }
    void Fill(char* record, const KindCase& kind) const {
        for (const Row& row : kind.rows) {
            switch (row.value) {
                case Value::Text:
                case Value::Whole:
                case Value::PatchDate:
                    PutText(record, row.field, Text(row.field));
                    break;
                case Value::Composite:
                    PutText(record, row.field, Text(row.field));
                    if (row.second.width != 0) PutText(record, row.second, Text(row.second));
                    break;
                case Value::Int32:
                case Value::UInt32:
                    PutNumber(record, row.field, Number(row.field, 1));
                    break;
                case Value::Int64:
                    PutNumber(record, row.field, Number(row.field, 10000019));
                    break;
                case Value::Word: {
                    const uint32_t code = Code(*row.words);
                    std::memcpy(record + row.field.offset, &code, 4);
                    break;
                }
                case Value::Group:
                    for (const Part& part : row.parts) {
                        if (part.kind == PartKind::Text) PutText(record, part.field, Text(part.field));
                        if (part.kind == PartKind::Int64) PutNumber(record, part.field, Number(part.field, 1 << 20));
                    }
                    break;
                case Value::Literal:
                    break;
            }
        }
    }
};

// The lead column of `cvnhost show`, which is the member that keys a list.
const char* LeadOf(const char* show) {
    const char* lead = nullptr;
#define HOSTRES_SHOW(name, table, lead_, what) \
    if (std::string_view(show) == name) lead = lead_;
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show_) show_
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#include "contract/ResourceTypes.def"
    return lead;
}

struct Package {
    std::string name, version;
};

// What the scenario does to the machines, phase by phase.
enum Phase { kFirst, kInstalls, kUpgrades, kRemovals, kPhases };
constexpr const char* kPhaseNames[] = {"first inventories", "installs", "upgrades", "removals"};

bool HasHello(int m, int phase) {
    switch (m % 4) {
        case 0:
            return phase < kRemovals;  // had it, removed
        case 1:
            return phase >= kInstalls;  // installed, upgraded, kept
        case 2:
            return phase == kInstalls || phase == kUpgrades;  // installed, removed
        default:
            return false;
    }
}

std::vector<Package> PackagesOf(int m, int phase) {
    std::vector<Package> packages;
    for (int k = 0; k < 25; ++k) {
        std::string version = "1." + std::to_string(k) + "-" + std::to_string(1 + m % 3);
        if (k == 3 && m % 3 == 0 && phase >= kUpgrades) version = "1.3-9~deb12u1";
        packages.push_back({"lib-common-" + std::to_string(k), version});
    }
    for (int k = 0; k < 15; ++k) {
        if (k == 14 && phase >= kRemovals) continue;  // removed
        packages.push_back({"tool-" + std::to_string(m) + "-" + std::to_string(k), std::to_string(k) + ".0"});
    }
    packages.push_back({"R&D <tools> 'pro' " + std::to_string(m), "2.0"});
    packages.push_back({Ansi("办公套件 ") + std::to_string(m), "3.1"});
    if (phase >= kInstalls && m % 2 == 0) packages.push_back({"new-tool", "0.9"});
    if (HasHello(m, phase)) packages.push_back({"hello", m % 4 == 1 && phase >= kUpgrades ? "2.12-1" : "2.10-3"});
    return packages;
}

// The collector's files of machine m in `phase`.
void WriteCollector(const std::string& dir, int m, int phase) {
    std::filesystem::create_directories(dir);
    int kindIndex = 0;
    for (const KindCase& kind : Kinds()) {
        ++kindIndex;
        const int first = 2 + (m + kindIndex) % 3;
        int count = kind.oneRecord ? 1 : first + (phase >= kInstalls && (m + kindIndex) % 2 == 0 ? 1 : 0);
        if (!kind.oneRecord && kind.tellsRemovals && phase >= kRemovals) --count;
        const bool software = std::string_view(kind.show) == "software";
        const std::vector<Package> packages = software ? PackagesOf(m, phase) : std::vector<Package>{};
        if (software) count = static_cast<int>(packages.size());
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            std::string record(kind.recordSize, '\0');
            // From the upgrades on, the one record of a single kind has other values. (A list's
            // known record changes only its compared fields in the machine's table, which the
            // plug-in's update statements keep to; those changes are the software's upgrades.)
            const Filler filler{m, i, LeadOf(kind.show), phase >= kUpgrades && kind.oneRecord};
            filler.Fill(record.data(), kind);
            if (software) {
                constexpr Span kName{offsetof(_HostSoftware, SoftwareName), sizeof(_HostSoftware::SoftwareName)};
                constexpr Span kVersion{offsetof(_HostSoftware, version), sizeof(_HostSoftware::version)};
                PutText(record.data(), kName, packages[static_cast<size_t>(i)].name);
                PutText(record.data(), kVersion, packages[static_cast<size_t>(i)].version);
            }
            bytes += record;
        }
        clienttest::WriteFile(dir + "/" + kind.getter + ".bin", bytes);
    }
    for (const char* log : {"CvnGetHostSysLogList", "CvnGetHostAppLogList"})
        clienttest::WriteFile(dir + "/" + log + ".bin", "");
}

// ---- a machine's own view, as the fleet must hold it -----------------------------------------

std::string CellText(const json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    if (cell.is_null()) return "";
    return cell.dump();
}

// The text of a show row's column, or nullopt when the table keeps no such column.
std::optional<std::string> Column(const json& row, const char* member) {
    if (member == nullptr || !row.contains(member)) return std::nullopt;
    return CellText(row[member]);
}

// The element a body row writes, from the columns of the snapshot row that hold
// its fields; nullopt when a field it reads is not kept in the table.
std::optional<std::string> ElementFrom(const Row& row, const json& stored) {
    switch (row.value) {
        case Value::Text:
        case Value::Whole:
        case Value::Int32:
        case Value::UInt32:
        case Value::Int64:
            return Column(stored, row.field.member);
        case Value::PatchDate: {  // a date without "/" is copied, cut to 19 characters
            auto text = Column(stored, row.field.member);
            if (!text || text->find('/') != std::string::npos) return std::nullopt;
            return text->substr(0, 19);
        }
        case Value::Literal:
            return cvnclient::Utf16ToUtf8(row.literal);
        case Value::Word: {
            const auto code = Column(stored, row.field.member);
            if (!code) return std::nullopt;
            for (const auto& word : row.words->known)
                if (std::to_string(word.code) == *code) return cvnclient::Utf16ToUtf8(word.text);
            return cvnclient::Utf16ToUtf8(row.words->otherwise);
        }
        case Value::Composite: {
            std::string out;
            std::string_view format = row.format;
            const Span* next[] = {&row.field, &row.second};
            size_t argument = 0;
            for (size_t at = 0; at < format.size(); ++at) {
                if (format.substr(at, 2) != "%s") {
                    out += format[at];
                    continue;
                }
                const auto text = Column(stored, next[argument++]->member);
                if (!text) return std::nullopt;
                out += *text;
                ++at;
            }
            return out;
        }
        case Value::Group: {
            std::string out;
            for (const Part& part : row.parts) {
                if (part.kind == PartKind::Label) {
                    out += cvnclient::Utf16ToUtf8(part.label);
                    continue;
                }
                const auto text = Column(stored, part.field.member);
                if (!text) return std::nullopt;
                out += *text;
            }
            return out;
        }
    }
    return std::nullopt;
}

struct Tally {
    size_t records = 0, compared = 0, unknown = 0;
};

// One kind of one machine: show's rows against the fleet's current records.
void CompareKind(const KindCase& kind, const json& shown, cvnfleet::FleetStore& store, const std::string& terminal,
                 Tally& tally) {
    SCOPED_TRACE(kind.show);
    const cvnfleet::KindDescription* description = cvnfleet::FindKind(kind.show);
    ASSERT_NE(description, nullptr) << "the fleet knows no kind " << kind.show;
    const auto records = store.Records(terminal, *description, 1000000);
    ASSERT_TRUE(records.has_value()) << store.error();
    ASSERT_TRUE(shown.is_array()) << shown.dump();

    // The fleet's records by key, each as its elements in report order.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> fleet;
    for (const cvnfleet::CurrentRecord& r : *records) {
        auto& fields = fleet[r.key];
        EXPECT_TRUE(fields.empty()) << "two records of key " << r.key;
        const auto parsed = nlohmann::ordered_json::parse(r.fields, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << r.fields;
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            fields.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    }
    EXPECT_EQ(records->size(), shown.size()) << "records of the fleet against rows of show";

    for (const json& stored : shown) {
        std::vector<std::pair<std::string, std::optional<std::string>>> expected;
        for (const Row& row : kind.rows)
            expected.emplace_back(cvnclient::Utf16ToUtf8(row.element), ElementFrom(row, stored));
        std::string key;
        for (size_t k = 0; k < description->keys.size(); ++k) {
            const auto it = std::find_if(expected.begin(), expected.end(),
                                         [&](const auto& e) { return e.first == description->keys[k]; });
            ASSERT_NE(it, expected.end()) << "no element " << description->keys[k];
            ASSERT_TRUE(it->second.has_value()) << "the key " << it->first << " is not kept by show";
            key += (k > 0 ? std::string(1, cvnfleet::kKeySeparator) : std::string()) + *it->second;
        }
        SCOPED_TRACE("record " + cvnfleet::DisplayKey(key));
        const auto found = fleet.find(key);
        if (found == fleet.end()) {
            ADD_FAILURE() << "show has it, the fleet has not: " << stored.dump();
            continue;
        }
        ++tally.records;
        const auto& have = found->second;
        ASSERT_EQ(have.size(), expected.size()) << "elements of the fleet's record";
        for (size_t e = 0; e < expected.size(); ++e) {
            EXPECT_EQ(have[e].first, expected[e].first);
            if (!expected[e].second) {
                ++tally.unknown;
                continue;
            }
            ++tally.compared;
            EXPECT_EQ(have[e].second, *expected[e].second)
                << "element " << expected[e].first << " of " << stored.dump();
        }
        fleet.erase(found);
    }
    for (const auto& [key, fields] : fleet) ADD_FAILURE() << "the fleet has it, show has not: " << key;
}

// ---- the run ------------------------------------------------------------------------------

std::string TerminalId(int machine) {
    char id[40];
    std::snprintf(id, sizeof id, "c0ffee%026x", machine);
    return id;
}

struct Machine {
    int index;
    std::string terminal, home, collector, machineId;
    std::map<std::string, std::string> Env(const std::string& debug) const {
        return {{"LD_LIBRARY_PATH", TEST_COLLECTOR_DIR},
                {"CVN_TEST_COLLECTOR_DIR", collector},
                {"CVN_MACHINE_ID_FILES", machineId},
                {"CVN_ANSI_CODEPAGE", kCodePage},
                {"CVN_DEBUG_OUTPUT", debug}};
    }
};

// The value of one "  label   value" line of a run's summary.
std::string SummaryValue(const std::string& err, const std::string& label) {
    const size_t at = err.find("\n  " + label + " ");
    if (at == std::string::npos) return "";
    const size_t start = err.find_first_not_of(' ', at + 3 + label.size());
    return err.substr(start, err.find('\n', start) - start);
}

using fleettest::Count;

enum class Backend { kSqlite, kPostgres };

class HostsFleet : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::kPostgres) {
            if (fleettest::PostgresServer::BinDirectory().empty())
                GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh installs it)";
            server_ = std::make_unique<fleettest::PostgresServer>();
            ASSERT_TRUE(server_->Start()) << server_->why();
            db_ = server_->NewDatabase();
            ASSERT_NE(db_, "");
        } else {
            db_ = dir_.File("fleet.db");
        }
        ASSERT_EQ(broker_.Start(), "");
        for (int m = 0; m < kMachines; ++m) {
            Machine machine{m, TerminalId(m), dir_.File("home-" + std::to_string(m)),
                            dir_.File("collector-" + std::to_string(m)), dir_.File("machine-id-" + std::to_string(m))};
            clienttest::WriteFile(machine.machineId, machine.terminal + "\n");
            machines_.push_back(machine);
        }
        const std::string log = dir_.File("receiver.log");
        receiverLog_ = log;
        receiver_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + log + "'", CVNHOST_RECEIVE_PATH,
                                     "--broker", broker_.Url(), "--db", db_, "--client-id", "hosts-fleet"});
        ASSERT_TRUE(receiver_->PollUntil(
            [&] { return MosquittoBroker::ReadFile(log).find("receiving ") != std::string::npos; }, 30, 20))
            << MosquittoBroker::ReadFile(log);
    }
    void TearDown() override {
        if (receiver_ == nullptr) return;
        receiver_->Signal(SIGTERM);
        EXPECT_EQ(receiver_->Wait(30).exitCode, 0) << MosquittoBroker::ReadFile(receiverLog_);
    }

    // Every machine's `cvnhost --once` on its records of `phase`, a few at a time;
    // each must end with its spool delivered. Adds what they stored to stored_.
    void RunMachines(int phase) {
        for (const Machine& m : machines_) WriteCollector(m.collector, m.index, phase);
        struct Running {
            const Machine* machine;
            std::unique_ptr<Process> process;
        };
        std::vector<Running> running;
        size_t next = 0;
        while (next < machines_.size() || !running.empty()) {
            while (next < machines_.size() && running.size() < kParallel) {
                const Machine& m = machines_[next++];
                running.push_back({&m, std::make_unique<Process>(
                                           std::vector<std::string>{CVNHOST_PATH, "--home", m.home, "--plugin",
                                                                    PLUGIN_PATH, "--once", "--broker", broker_.Url()},
                                           m.Env(m.home + "-debug.txt"))});
            }
            for (auto it = running.begin(); it != running.end();) {
                it->process->PollUntil([&] { return it->process->OutputClosed(); }, 0.02, 5);
                if (!it->process->OutputClosed() && it->process->Seconds() < kRunSeconds) {
                    ++it;
                    continue;
                }
                const ProcessResult r = it->process->Wait(10);
                SCOPED_TRACE("machine " + std::to_string(it->machine->index));
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(SummaryValue(r.err, "messages still waiting"), "0") << r.err;
                EXPECT_EQ(SummaryValue(r.err, "plug-in error log lines"), "0") << r.err;
                const std::string stored = SummaryValue(r.err, "messages stored");
                stored_ += stored.empty() ? 0 : std::stoll(stored);
                it = running.erase(it);
            }
        }
    }

    // Until the receiver has stored and applied every report the machines stored.
    bool WaitApplied(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(db_, "SELECT count(*) FROM applied") >= stored_) return true;
            receiver_->PollUntil([] { return false; }, 0.05, 50);
        }
        return false;
    }

    json Shown(const Machine& m) {
        const ProcessResult r = clienttest::RunProcess({CVNHOST_PATH, "show", "--all", "--json", "--home", m.home},
                                                       {{"CVN_ANSI_CODEPAGE", kCodePage}}, {}, 60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    std::set<std::string> FoundWithHello() {
        const ProcessResult r = clienttest::RunProcess(
            {CVNHOST_FLEET_PATH, "--db", db_, "--json", "--limit", "100000", "find", "software", "name=hello"}, {}, {},
            60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::set<std::string> out;
        const json found = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(found.is_array()) << r.out;
        if (found.is_array())
            for (const json& row : found) out.insert(row.value("terminal", ""));
        return out;
    }

    std::unique_ptr<fleettest::PostgresServer> server_;
    fakes::TempDir dir_;
    std::string db_;
    MosquittoBroker broker_;
    std::vector<Machine> machines_;
    std::string receiverLog_;
    std::unique_ptr<Process> receiver_;
    long long stored_ = 0;
};

TEST_P(HostsFleet, EachMachinesOwnViewIsTheFleets) {
    Tally tally;
    for (int phase = kFirst; phase < kPhases; ++phase) {
        SCOPED_TRACE(kPhaseNames[phase]);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(RunMachines(phase));
        ASSERT_TRUE(WaitApplied(60)) << Count(db_, "SELECT count(*) FROM applied") << " of " << stored_ << "\n"
                                     << MosquittoBroker::ReadFile(receiverLog_);
        EXPECT_EQ(Count(db_, "SELECT count(*) FROM reports WHERE problem <> ''"), 0)
            << MosquittoBroker::ReadFile(receiverLog_);
        EXPECT_EQ(Count(db_, "SELECT count(*) FROM anomalies"), 0);

        std::string error;
        auto store = cvnfleet::FleetStore::Open(db_, error);
        ASSERT_NE(store, nullptr) << error;
        std::set<std::string> withHello;
        for (const Machine& m : machines_) {
            SCOPED_TRACE("machine " + std::to_string(m.index));
            const json shown = Shown(m);
            ASSERT_TRUE(shown.is_object());
            for (const KindCase& kind : Kinds()) {
                ASSERT_TRUE(shown.contains(kind.show)) << kind.show;
                CompareKind(kind, shown[kind.show], *store, m.terminal, tally);
            }
            if (HasHello(m.index, phase)) withHello.insert(m.terminal);
        }
        EXPECT_EQ(FoundWithHello(), withHello);
        std::printf("%s: %lld reports in all, compared in %.1f s\n", kPhaseNames[phase], stored_,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::printf("%zu records compared, %zu elements equal, %zu elements show does not keep\n", tally.records,
                tally.compared, tally.unknown);
    EXPECT_GT(tally.compared, 20000u);
}

INSTANTIATE_TEST_SUITE_P(Backends, HostsFleet, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return info.param == Backend::kSqlite ? "Sqlite" : "Postgres"; });

}  // namespace
