// The stand-in libraries through their C functions, loaded from the build with
// dlopen as a host would, each test with a home directory of its own.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "contract/CollectorRecords.h"
#include "contract/abi.h"
#include "tests/fakes/ProcessSupport.h"

namespace clienttest {
namespace {

using GetAppInfoArg = char16_t*;
using KM3316FreeFn = void (*)(void*);
using StrToUtf8Fn = int32_t (*)(const char*, char*, int32_t);
using TextFn = const char16_t* (*)();
using MacFn = const char16_t* (*)(int32_t);
using IdentityFn = int32_t (*)(char*, int32_t);
using WriteLogFn = int32_t (*)(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                               const char16_t*);
using Write3x1Fn = int32_t (*)(int32_t, const char16_t*, const char16_t*, const char16_t*, int32_t, const char16_t*,
                               int32_t);
using XmlApiFn = void* const* (*)();
using VoidFn = int32_t (*)();
using PushFn = int32_t (*)(const char16_t*, const char16_t*, uint32_t);
using ListGetterFn = int32_t (*)(ResourceList**);
using LogGetterFn = int32_t (*)(ResourceList**, uint32_t);
using RecordGetterFn = int32_t (*)(void**);
using RecordDestroyFn = void (*)(void*);

// The library is loaded at the first use and shared by the tests of this process, so state inside
// it can outlast a test. What separates the tests is the home directory that each one sets.
const Library& HostLib() {
    static Library lib("libCvnPluginHost.so");
    return lib;
}
const Library& UtilLib() {
    static Library lib("libCvnUtil.so");
    return lib;
}

// A null pointer reads as an empty text, so a comparison can fail without a crash. Null and empty
// look alike afterwards, which is why tests that care about the difference check the pointer
// itself.
std::u16string U16(const char16_t* p) { return p == nullptr ? std::u16string() : std::u16string(p); }

class StandIn : public ::testing::Test {
protected:
    // The environment is set before the host is called, so a test's calls work in its own new
    // home, in the default code page and without a debug channel. Derived fixtures run this first
    // and add to it.
    void SetUp() override {
        setenv("CVN_HOST_HOME", home.str().c_str(), 1);
        unsetenv("CVN_ANSI_CODEPAGE");
        unsetenv("CVN_DEBUG_OUTPUT");
        // The symbol is a variable, not a function: its address is taken as a TelkinPluginLink,
        // and the table pointer is read from it. Each ASSERT guards the dereference that follows.
        auto* link = static_cast<TelkinPluginLink*>(HostLib().Symbol("g_TelkinPluginLink"));
        ASSERT_NE(link, nullptr);
        table = link->table;
        ASSERT_NE(table, nullptr);
        callFunc = reinterpret_cast<CallFuncFn>(table[kHostLinkCallFunc]);
        registerFunc = reinterpret_cast<RegisterFuncFn>(table[kHostLinkRegisterFunc]);
        hostFree = UtilLib().Get<KM3316FreeFn>("_KM3316_Free");
    }
    // Also clears what single tests set on top of SetUp, such as a GBK code page or a debug file.
    // Without this a later test of another fixture in the same process would inherit them.
    void TearDown() override {
        unsetenv("CVN_HOST_HOME");
        unsetenv("CVN_ANSI_CODEPAGE");
        unsetenv("CVN_DEBUG_OUTPUT");
    }

    // The host's entry takes a function name and two integers, so both texts travel as addresses.
    // They belong to the caller and need to live only for the call here. The host's answer is
    // returned as it is, 0 for success, because some tests expect a refusal.
    int32_t Set(const std::u16string& key, const std::u16string& value) {
        return callFunc("Telkin_AppInfo/SetAppInfoW", reinterpret_cast<intptr_t>(key.c_str()),
                        reinterpret_cast<intptr_t>(value.c_str()));
    }
    // The value, or nullopt when the host answers non-zero (the pointer then stays null).
    std::optional<std::u16string> Get(const std::u16string& key) {
        char16_t* text = nullptr;
        const int32_t r = callFunc("Telkin_AppInfo/GetAppInfoW", reinterpret_cast<intptr_t>(key.c_str()),
                                   reinterpret_cast<intptr_t>(&text));
        if (r != 0) {
            EXPECT_EQ(text, nullptr);
            return std::nullopt;
        }
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. U16 accepts the null that may follow.
        EXPECT_NE(text, nullptr);
        // The text is copied before it is released; the other way round, the copy would read freed
        // memory.
        std::u16string value = U16(text);
        hostFree(text);  // released by the utility library, as the plug-in does
        return value;
    }
    std::string Store() { return ReadFile(home / "appinfo.txt"); }

    TempDir home;
    void* const* table = nullptr;
    CallFuncFn callFunc = nullptr;
    RegisterFuncFn registerFunc = nullptr;
    KM3316FreeFn hostFree = nullptr;
};

// ---- host link --------------------------------------------------------------

TEST_F(StandIn, HostTableHasRegisterAndCallAmongTenEntries) {
    EXPECT_NE(table[kHostLinkRegisterFunc], nullptr);
    EXPECT_NE(table[kHostLinkCallFunc], nullptr);
    // Every other slot has to be null, so an entry that is filled in later makes this test fail
    // until it is listed here.
    for (int i = 0; i < kHostLinkMinEntries; ++i) {
        if (i != kHostLinkRegisterFunc && i != kHostLinkCallFunc) {
            EXPECT_EQ(table[i], nullptr) << i;
        }
    }
}

TEST_F(StandIn, UnknownOrNullNamesAnswerMinusOne) {
    EXPECT_EQ(callFunc("No/SuchFunction", 0, 0), -1);
    EXPECT_EQ(callFunc(nullptr, 0, 0), -1);
    EXPECT_EQ(registerFunc(nullptr, nullptr), -1);
    // A lambda without captures converts to a plain function pointer, which is what the table
    // entry takes.
    EXPECT_EQ(registerFunc("Test/Callback", [](intptr_t) -> int32_t { return 7; }), 0);
}

TEST_F(StandIn, AppInfoValuesSurviveTheFileWhateverTheyHold) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"Machine/Owner", u"张三"},
        {u"Runtime/HostSysLogNum", u"12345"},
        {u"Multi/Line", u"first\nsecond\r\nthird"},
        {u"Back/Slash", u"C:\\Temp\\n"},
        {u"Has/Equals", u"a=b=c"},
        {u"Empty/Value", u""},
        {u"Key=With\nSpecials\\", u"v"},
        {u"Surrogates", u"\U0001F600"},
    };
    // All values are stored before the first is read back, so a write that disturbed an earlier
    // entry would show. The keys hold the awkward characters too, among them the equals sign that
    // separates key from value in the file.
    for (const auto& [key, value] : cases) ASSERT_EQ(Set(key, value), 0);
    for (const auto& [key, value] : cases) EXPECT_EQ(Get(key), value);
    EXPECT_EQ(Get(u"Absent/Key"), std::nullopt);
    EXPECT_EQ(Get(u"machine/owner"), std::nullopt);  // keys keep their case
}

TEST_F(StandIn, AppInfoFileIsSortedKeyValueLinesWithEscapes) {
    ASSERT_EQ(Set(u"Machine/Owner", u"张三"), 0);
    ASSERT_EQ(Set(u"A/Multi", u"x\ny\\z"), 0);
    // The second write to this key must replace its line rather than add one. The expected file is
    // in key order, not in the order of the writes, and holds the line break as backslash and n
    // and the backslash doubled.
    ASSERT_EQ(Set(u"Machine/Owner", u"李四"), 0);
    EXPECT_EQ(Store(), "A/Multi=x\\ny\\\\z\nMachine/Owner=李四\n");
}

TEST_F(StandIn, AppInfoFileIsReplacedWholeOnEveryWrite) {
    ASSERT_EQ(Set(u"K1", u"v1"), 0);
    struct stat first {};
    ASSERT_EQ(stat((home / "appinfo.txt").c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    ASSERT_EQ(Set(u"K2", u"v2"), 0);
    struct stat second {};
    ASSERT_EQ(stat((home / "appinfo.txt").c_str(), &second), 0);
    // The first file still exists while its successor is being written, so the two cannot share an
    // inode number. A store rewritten in place would keep the number and fail here.
    EXPECT_NE(first.st_ino, second.st_ino);  // a new file was renamed over the old one
    EXPECT_EQ(ListDirectory(home.str()), std::vector<std::string>{"appinfo.txt"});  // no temporary left
}

// The 160 keys are all different and every write replaces the whole file, so two writers that
// started from the same old content would lose one of their keys. The threads do not check their
// results; a loss shows in the reads after the join.
TEST_F(StandIn, AppInfoWritesFromManyThreadsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                // The key is pure ASCII, so widening it character by character gives the right
                // UTF-16.
                const std::string key =
                    std::string("T").append(std::to_string(t)).append("/K").append(std::to_string(i));
                Set(std::u16string(key.begin(), key.end()), u"v");
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 20; ++i) {
            const std::string key = std::string("T").append(std::to_string(t)).append("/K").append(std::to_string(i));
            EXPECT_EQ(Get(std::u16string(key.begin(), key.end())), u"v") << key;
        }
    }
}

// In each call just one argument is null and the other is usable, so each refusal has a single
// cause. The refused writes must not even create the file.
TEST_F(StandIn, NullAppInfoArgumentsAreRefused) {
    char16_t* text = nullptr;
    EXPECT_EQ(callFunc("Telkin_AppInfo/GetAppInfoW", 0, reinterpret_cast<intptr_t>(&text)), -1);
    EXPECT_EQ(callFunc("Telkin_AppInfo/GetAppInfoW", reinterpret_cast<intptr_t>(u"K"), 0), -1);
    EXPECT_EQ(callFunc("Telkin_AppInfo/SetAppInfoW", 0, reinterpret_cast<intptr_t>(u"v")), -1);
    EXPECT_EQ(callFunc("Telkin_AppInfo/SetAppInfoW", reinterpret_cast<intptr_t>(u"K"), 0), -1);
    EXPECT_FALSE(fs::exists(home / "appinfo.txt"));
}

// ---- the AppInfo store parsed once -------------------------------------------------

// What the stand-in writes to standard error meanwhile.
class CapturedStderr {
public:
    // The redirection works on the descriptor, not on the stream, so it also catches what the
    // loaded libraries write. Pending output is flushed first, or it would land in the file. The
    // file's own descriptor can be closed at once because descriptor 2 keeps it open.
    explicit CapturedStderr(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { Restore(); }
    // Can be called while the capture is running, and each call returns everything since the
    // constructor, not just what is new. Counts taken from it are therefore totals.
    std::string Text() {
        std::fflush(stderr);
        return ReadFile(path_);
    }
    // Runs once: saved_ turns negative, so the destructor does nothing after an explicit call. If
    // a fatal assertion leaves the scope early, the destructor does the work instead.
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count as well: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The store says on the debug channel each time it parses the file.
class AppInfoStore : public StandIn {
protected:
    void SetUp() override {
        // The base comes first because it unsets CVN_DEBUG_OUTPUT; in the other order the debug
        // file would never be used.
        StandIn::SetUp();
        setenv("CVN_DEBUG_OUTPUT", debug.c_str(), 1);
    }
    // Counts the parse messages that name this test's store. The debug file lies in the test's own
    // home, so the count starts at none.
    size_t Parses() { return Occurrences(ReadFile(debug), "AppInfo store " + store + " read: "); }

    // Both paths can be built here because home is a member of the base class, and base members
    // are constructed before these.
    const std::string store = home / "appinfo.txt";
    const std::string debug = home / "debug.txt";
};

TEST_F(AppInfoStore, IsParsedOnceAcrossReadsAndWritesAndAgainOnlyAfterItChanged) {
    WriteFile(store, "A=1\nB=2\n");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Get(u"A"), u"1");
    EXPECT_EQ(Parses(), 1u);
    // Its own writes update what it holds: no parse of the file it just wrote.
    for (char16_t c = u'a'; c <= u'z'; ++c) ASSERT_EQ(Set(std::u16string(u"K/") + c, u"v"), 0);
    EXPECT_EQ(Get(u"K/q"), u"v");
    EXPECT_EQ(Get(u"B"), u"2");
    EXPECT_EQ(Parses(), 1u);

    // Changes made by others, each seen at the next read and parsed once.
    const struct {
        const char* name;
        // The changes are lambdas that return nothing, so they may use ASSERT. A failure there
        // leaves only the lambda, and the reads after it then report the wrong value under the
        // case's name.
        std::function<void()> change;
        std::optional<std::u16string> a;
        size_t parses;  // added by the change
    } changes[] = {
        {"replaced by a rename",
         [&] {
             // Written beside the store and moved over it, so the path leads to another file,
             // whereas the cases after it keep the file and change its content.
             WriteFile(store + ".new", "A=3\n");
             ASSERT_EQ(rename((store + ".new").c_str(), store.c_str()), 0);
         },
         u"3", 1},
        {"rewritten in place, another size", [&] { WriteFile(store, "A=444\n"); }, u"444", 1},
        {"rewritten in place, same size, later time",
         [&] {
             struct stat st {};
             ASSERT_EQ(stat(store.c_str(), &st), 0);
             // "A=444" and "A=555" have the same length and the file is the same, so the
             // modification time is the one sign of the change. It is moved five seconds ahead,
             // while the access time is handed back as it was.
             WriteFile(store, "A=555\n");
             // Within one tick of the file system's clock the time may not move: move it.
             const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
             ASSERT_EQ(utimensat(AT_FDCWD, store.c_str(), times, 0), 0);
         },
         u"555", 1},
        {"removed", [&] { ASSERT_EQ(unlink(store.c_str()), 0); }, std::nullopt, 0},
        {"made again", [&] { WriteFile(store, "A=6\n"); }, u"6", 1},
    };
    // The expected total is carried along from case to case. It starts at 1 and goes 2, 3, 4,
    // stays at 4 for the removal, where there is nothing to parse, and ends at 5. The ten reads in
    // each case must add no parse of their own.
    size_t parses = Parses();
    for (const auto& c : changes) {
        c.change();
        parses += c.parses;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(u"A"), c.a) << c.name;
        EXPECT_EQ(Parses(), parses) << c.name;
    }
}

// Each round stores a good value, breaks the file, and expects reads to go on giving the old value
// while writes are refused. It then repairs the store, which also leaves it ready for the next
// round.
TEST_F(AppInfoStore, AStoreThatBreaksKeepsItsLastValuesSaysSoOnceAndIsNotReplaced) {
    const struct {
        const char* name;
        std::function<void()> breakIt;
        const char* message;
        bool needsNonRoot;
    } breaks[] = {
        {"not a store", [&] { WriteFile(store, "Machine/Owner=x\ngarbage\n"); },
         "not a store of key=value lines: line 2: no unescaped \"=\" after the key", false},
        {"a directory",
         [&] {
             ASSERT_EQ(unlink(store.c_str()), 0);
             fs::create_directory(store);
         },
         "not a regular file", false},
        {"unreadable", [&] { ASSERT_EQ(chmod(store.c_str(), 0), 0); }, "cannot be read: Permission denied", true},
    };
    for (const auto& b : breaks) {
        if (b.needsNonRoot && geteuid() == 0) continue;  // root reads every file
        SCOPED_TRACE(b.name);
        ASSERT_EQ(Set(u"Machine/Owner", u"张三"), 0);
        EXPECT_EQ(Get(u"Machine/Owner"), u"张三");
        // The capture begins before the store is broken, so the very first complaint is in it.
        // Each round opens the file with truncation, so messages of earlier rounds are not counted
        // again.
        CapturedStderr err(home / "stderr.txt");
        b.breakIt();
        for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(u"Machine/Owner"), u"张三");
        // Left empty for the directory case, where there are no bytes to compare; the check after
        // the writes is skipped by the same condition.
        const std::string before = fs::is_regular_file(store) ? ReadFile(store) : std::string();
        // Two refused writes with different values, yet the message about writing is expected
        // once. Neither may leave its value in memory either, which the read of the same key below
        // checks.
        EXPECT_NE(Set(u"Other/Key", u"v"), 0);
        EXPECT_NE(Set(u"Other/Key", u"w"), 0);
        if (fs::is_regular_file(store)) {
            EXPECT_EQ(ReadFile(store), before);
        }
        EXPECT_EQ(Get(u"Other/Key"), std::nullopt);
        const std::string said = err.Text();
        // Reading and writing report the same cause with different beginnings, so neither count
        // includes the other's line. Ten reads must give one message, not ten.
        EXPECT_EQ(Occurrences(said, "cvnhost: AppInfo store " + store + ": " + b.message +
                                        "; the values read before are used\n"),
                  1u)
            << said;
        EXPECT_EQ(Occurrences(said, "cvnhost: AppInfo not written: AppInfo store " + store + ": " + b.message + "\n"),
                  1u)
            << said;

        // Repaired: read again, and said once.
        fs::remove_all(store);
        WriteFile(store, "Machine/Owner=李四\n");
        EXPECT_EQ(Get(u"Machine/Owner"), u"李四");
        EXPECT_EQ(Get(u"Machine/Owner"), u"李四");
        EXPECT_EQ(Occurrences(err.Text(), "cvnhost: AppInfo store " + store + " is readable again\n"), 1u);
        err.Restore();
    }
}

TEST_F(StandIn, DeviceAndLevelListsComeFromAppInfoWithinTheCapacity) {
    const struct {
        const char* function;
        const char16_t* key;
    } lists[] = {{"Telkin_AppInfo/GetDeviceList", u"Host/DeviceList"},
                 {"Telkin_AppInfo/GetLevelList", u"Host/LevelList"}};
    for (const auto& l : lists) {
        // The buffer has twice the units that the host is told of, so the upper eight serve as a
        // guard that a write past the capacity would change.
        std::vector<char16_t> buffer(16, 0);
        int32_t capacity = 8;
        EXPECT_NE(
            callFunc(l.function, reinterpret_cast<intptr_t>(buffer.data()), reinterpret_cast<intptr_t>(&capacity)), 0);
        EXPECT_EQ(buffer, std::vector<char16_t>(16, 0)) << "absent: buffer untouched";

        ASSERT_EQ(Set(l.key, u"a;b"), 0);
        EXPECT_EQ(
            callFunc(l.function, reinterpret_cast<intptr_t>(buffer.data()), reinterpret_cast<intptr_t>(&capacity)), 0);
        EXPECT_EQ(U16(buffer.data()), u"a;b");

        ASSERT_EQ(Set(l.key, u"0123456789"), 0);
        // Filled with a visible mark, so that the terminator found at index 7 must have been
        // written by this call and is not a zero left from before.
        std::fill(buffer.begin(), buffer.end(), u'#');
        EXPECT_EQ(
            callFunc(l.function, reinterpret_cast<intptr_t>(buffer.data()), reinterpret_cast<intptr_t>(&capacity)), 0);
        EXPECT_EQ(std::u16string(buffer.data(), 8), std::u16string(u"0123456\0", 8));  // capacity-1 units and a NUL
        EXPECT_EQ(buffer[8], u'#');                                                    // nothing past the capacity
    }
}

TEST_F(StandIn, ConfigChangedAnswersZeroAndDescribesTheHandOff) {
    setenv("CVN_DEBUG_OUTPUT", (home / "debug.txt").c_str(), 1);
    auto first = std::make_unique<ConfigChangeItem>();
    auto second = std::make_unique<ConfigChangeItem>();
    *first = ConfigChangeItem{};
    *second = ConfigChangeItem{};
    // The block carries the number of items and an array of pointers to them; the header says what
    // happened and to which kind of item. The debug line has to name both in words beside their
    // numbers, here operation 0 and item kind 3.
    first->itemKind = 3;
    std::strcpy(first->text4, "Updater");
    std::strcpy(first->text524, "C:\\up.exe");
    second->itemKind = 3;
    std::memset(second->text4, 'A', sizeof second->text4);  // a full field without terminator
    ConfigChangeItem* items[] = {first.get(), second.get()};
    ConfigChangeBlock block{2, 0, items, 0};
    ConfigChangeHeader header{0, 3};
    EXPECT_EQ(
        callFunc("HostConfig/ConfigChanged", reinterpret_cast<intptr_t>(&block), reinterpret_cast<intptr_t>(&header)),
        0);
    const std::string debug = ReadFile(home / "debug.txt");
    // The whole hand-off takes one line however many items it has. The path's backslash is
    // expected doubled in that line, which makes four in the literal below.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1) << debug;
    for (const char* part : {"HostConfig/ConfigChanged", "operation 0 (added)", "item kind 3 (autorun item)",
                             "2 item(s)", "\"Updater\" \"C:\\\\up.exe\" \"\" \"\"", "answer 0"}) {
        EXPECT_NE(debug.find(part), std::string::npos) << part << " in " << debug;
    }
    // The unterminated field is read within its 520 bytes only.
    EXPECT_NE(debug.find("\"" + std::string(520, 'A') + "\" \"\""), std::string::npos) << debug;
}

TEST_F(StandIn, ConfigChangedWithoutDebugChannelStillAnswersZero) {
    // No items and no array is a valid hand-off and answers 0, while null in place of the block
    // and header answers -1.
    ConfigChangeBlock block{0, 0, nullptr, 0};
    ConfigChangeHeader header{2, 1};
    EXPECT_EQ(
        callFunc("HostConfig/ConfigChanged", reinterpret_cast<intptr_t>(&block), reinterpret_cast<intptr_t>(&header)),
        0);
    EXPECT_EQ(callFunc("HostConfig/ConfigChanged", 0, 0), -1);
}

TEST_F(StandIn, PolicySubscriptionIsAccepted) {
    EXPECT_EQ(callFunc("CvnTelkin/PlyRegisterInterface",
                       reinterpret_cast<intptr_t>("/CorvaneTelkin/PushPolicy/HostResourceType"),
                       reinterpret_cast<intptr_t>("HostRes/PolicyChanged")),
              0);
    EXPECT_EQ(callFunc("CvnTelkin/PlyRegisterInterface", 0, reinterpret_cast<intptr_t>("x")), -1);
}

// ---- utility library ------------------------------------------------------------

TEST_F(StandIn, TerminalIdIsTheMachineIdAndKeepsItsPointer) {
    const auto id = UtilLib().Get<TextFn>("KM3316_GetTerminalId");
    std::string expected = ReadFile("/etc/machine-id");
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
    const char16_t* first = id();
    // The file in the home is read only after the call, since on such a machine the library writes
    // it then. Its first 32 characters are the identifier, and anything after them, such as a line
    // end, is left out.
    ASSERT_NE(first, nullptr);
    // A machine without one: the identifier made and kept in the home (TerminalIdTest has the cases).
    if (expected.empty()) expected = ReadFile(home / "terminal-id").substr(0, 32);
    EXPECT_EQ(expected.size(), 32u);
    EXPECT_EQ(U16(first), std::u16string(expected.begin(), expected.end()));
    // Compares addresses, not texts: repeated calls must hand out the same storage.
    EXPECT_EQ(id(), first);
}

TEST_F(StandIn, MacAddressIsAnInterfaceAddressInWindowsForm) {
    const auto mac = UtilLib().Get<MacFn>("KM3316_GetMACAddress");
    const char16_t* text = mac(0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(mac(0), text);
    const std::u16string wide = U16(text);
    const std::string got(wide.begin(), wide.end());
    // The test does not know which interface the library picks, so it collects the addresses of
    // all but lo, rewritten from "aa:bb" to "AA-BB", and asks that the answer be one of them.
    std::set<std::string> addresses;
    for (const std::string& name : ListDirectory("/sys/class/net")) {
        std::string a = ReadFile("/sys/class/net/" + name + "/address");
        while (!a.empty() && a.back() == '\n') a.pop_back();
        for (char& c : a) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name != "lo") addresses.insert(a);
    }
    if (got.empty()) GTEST_SKIP() << "no interface with an address";
    // "XX-XX-XX-XX-XX-XX", upper-case hexadecimal digits.
    ASSERT_EQ(got.size(), 17u) << got;
    for (size_t i = 0; i < got.size(); ++i) {
        // In 17 characters the indexes 2, 5, 8, 11 and 14 hold the dashes, and the other twelve
        // are digits. A decimal digit passes both parts of the test below; a lower-case letter
        // fails the second.
        if (i % 3 == 2) {
            EXPECT_EQ(got[i], '-') << got;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(got[i])) &&
                        !std::islower(static_cast<unsigned char>(got[i])))
                << got;
        }
    }
    EXPECT_NE(got, "00-00-00-00-00-00");
    EXPECT_EQ(addresses.count(got), 1u) << got;
}

TEST_F(StandIn, StrToUtf8ConvertsFromTheAnsiCodePageWithinTheBuffer) {
    const auto convert = UtilLib().Get<StrToUtf8Fn>("StrToUTF8");
    const struct {
        const char* codePage;  // null: unset (UTF-8)
        const char* source;
        int32_t size;
        // The number of UTF-8 bytes without the terminator, or -1. The two GBK characters take 6
        // bytes in UTF-8, so a size of 7 just fits them with the NUL. A size of 6 leaves room for
        // 5 bytes, hence for one character of 3.
        int32_t result;
        const char* expected;
    } cases[] = {
        {nullptr, "HostResource.db", 260, 15, "HostResource.db"},
        {"GBK", "\xC4\xE3\xBA\xC3", 260, 6, "你好"},
        {"GBK", "\xC4\xE3\xBA\xC3", 7, 6, "你好"},
        {"GBK", "\xC4\xE3\xBA\xC3", 6, -1, "你"},  // cut at a whole character, still terminated
        {nullptr, "abc", 1, -1, ""},
        {nullptr, "bad\xFF", 260, -1, ""},
        {"NO-SUCH-CODEPAGE", "abc", 260, 3, "abc"},  // an unknown code page reads as UTF-8, as in the plug-in
        {nullptr, "", 260, 0, ""},
    };
    for (const auto& c : cases) {
        if (c.codePage == nullptr) {
            unsetenv("CVN_ANSI_CODEPAGE");
        } else {
            setenv("CVN_ANSI_CODEPAGE", c.codePage, 1);
        }
        std::vector<char> buffer(300, '#');
        EXPECT_EQ(convert(c.source, buffer.data(), c.size), c.result) << c.source << " " << c.size;
        EXPECT_STREQ(buffer.data(), c.expected);
        // The first byte after the size given must still hold its mark, whichever way the call
        // ended. The vector is longer than every size in the table, so the index exists.
        EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "wrote past the size";
    }
    // Filled beforehand, so the empty text afterwards shows that a null source still writes a
    // terminator.
    char buffer[4] = "xy";
    EXPECT_EQ(convert(nullptr, buffer, 4), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(convert("abc", nullptr, 4), -1);
    hostFree(nullptr);  // accepted
}

// ---- identity library -------------------------------------------------------------

TEST_F(StandIn, IdentityIdIsTheAppInfoValueInTheAnsiCodePage) {
    static Library user("libCvnUser.so");
    const auto identity = user.Get<IdentityFn>("_GetIdentityID");
    char buffer[512];
    // Marked first, so that the empty text after the failed call must have been written by it and
    // is not luck.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_NE(identity(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");  // absent: empty

    ASSERT_EQ(Set(u"Runtime/IdentityID", u"ID-0042"), 0);
    EXPECT_EQ(identity(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "ID-0042");

    ASSERT_EQ(Set(u"Runtime/IdentityID", u"张三"), 0);
    setenv("CVN_ANSI_CODEPAGE", "GBK", 1);
    EXPECT_EQ(identity(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "\xD5\xC5\xC8\xFD");

    // Too long for the buffer: no identifier rather than a cut one.
    EXPECT_NE(identity(buffer, 4), 0);
    // The name takes 4 bytes in GBK and its terminator a fifth, one more than the size of 4
    // allows.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(identity(nullptr, 4), -1);
}

// ---- audit library ------------------------------------------------------------------

// The audit line without its time ("{" and what follows the time), or why the
// time is wrong: it must be local time with its offset, ISO 8601, within [from, to].
std::string WithoutTime(const std::string& line, time_t from, time_t to) {
    constexpr std::string_view head = "{\"time\":\"";
    // "2026-12-31T21:04:05+01:00"
    constexpr size_t kTimeLength = 25;
    // The length is tested before the second substr, so a short line is reported and not read past
    // its end. A failure comes back as text in place of the record, and the caller's comparison
    // then prints the reason.
    if (!line.starts_with(head) || line.size() < head.size() + kTimeLength + 2 ||
        line.substr(head.size() + kTimeLength, 2) != "\",")
        return "no time first: " + line;
    const std::string text = line.substr(head.size(), kTimeLength);
    tm fields{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    int hours = 0, minutes = 0;
    char sign = 0;
    if (rest == nullptr || std::sscanf(rest, "%c%2d:%2d", &sign, &hours, &minutes) != 3 || (sign != '+' && sign != '-'))
        return "not ISO 8601 with an offset: " + text;
    // The sign applies to hours and minutes together: "+01:00" gives 3600 and "-05:30" gives
    // -19800.
    const long offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    // timegm reads the fields as if they were UTC, so the offset has to come off: 21:04:05+01:00
    // is 20:04:05 UTC. The instant is then turned into local time again, to see whether the zone
    // really has that offset at that moment.
    const time_t when = timegm(&fields) - offset;
    tm local{};
    localtime_r(&when, &local);
    if (local.tm_gmtoff != offset) return "not the local offset: " + text;
    if (when < from || when > to) return "not the time of the call: " + text;
    return "{" + line.substr(head.size() + kTimeLength + 2);
}

std::vector<std::string> AuditLinesWithoutTime(const std::string& log, time_t from, time_t to) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    // getline accepts a last line without its line end, so this function cannot tell whether the
    // final record is complete. A test that needs to know looks at the raw text.
    for (std::string line; std::getline(in, line);) lines.push_back(WithoutTime(line, from, to));
    return lines;
}

TEST_F(StandIn, AuditRecordsAreJsonLinesWithTheirTimeAndEveryArgument) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const auto write3x1 = audit.Get<Write3x1Fn>("CorvaneWrite3x1LogW");
    // Taken before and after the calls, so a record's time can be checked without knowing it
    // exactly. Both bounds are inclusive, as the times are whole seconds.
    const time_t from = time(nullptr);
    EXPECT_EQ(writeLog(1, u"zjzt", u"软件\"Office\"", u"line\nnext\\\t\x01", u"成功", u"a"), 0);
    EXPECT_EQ(write3x1(4, u"wgcz", u"a", u"系统时间被修改", 1, nullptr, 0), 0);
    const time_t to = time(nullptr);
    const std::string log = ReadFile(home / "audit.log");
    ASSERT_TRUE(log.ends_with("\n")) << log;
    // Numbers stand without quotes, and the null text becomes null rather than an empty string, so
    // a reader of the log can tell a missing argument from an empty one.
    EXPECT_EQ(
        AuditLinesWithoutTime(log, from, to),
        (std::vector<std::string>{
            "{\"fn\":\"CorvaneWriteLogW\",\"args\":[1,\"zjzt\",\"软件\\\"Office\\\"\",\"line\\nnext\\\\\\t\\u0001\","
            "\"成功\",\"a\"]}",
            "{\"fn\":\"CorvaneWrite3x1LogW\",\"args\":[4,\"wgcz\",\"a\",\"系统时间被修改\",1,null,0]}"}));
}

template <class Text>
Text Repeated(const Text& piece, int times) {
    Text out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
template <class Unit>
std::basic_string<Unit> Repeated(const Unit* piece, int times) {
    // Lets a literal be passed as it is: it becomes a string first, which is what the overload
    // above can append to.
    return Repeated(std::basic_string<Unit>(piece), times);
}

// Each text of a record as JSON of its UTF-8: pairs joined, a lone surrogate as U+FFFD,
// the controls, quote and backslash escaped, everything else as it is.
TEST_F(StandIn, AuditTextsAreTheirUtf8Escaped) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const struct {
        // Lone surrogates are appended as single units because a literal cannot name them. Some
        // literals are split after a \x escape, since such an escape would swallow a following
        // letter that is also a hexadecimal digit.
        std::u16string text;
        std::string json;
    } cases[] = {
        {u"", "\"\""},
        {u"plain ASCII ~", "\"plain ASCII ~\""},
        {u"a\U0001F600b",
         "\"a\xF0\x9F\x98\x80"
         "b\""},
        {std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00), "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""},
        {std::u16string(u"end") + char16_t(0xDBFF), "\"end\xEF\xBF\xBD\""},
        {u"\x7F\u00E9\u4E2D\x1F\"\\\b\f\n\r\t/", "\"\x7F\xC3\xA9\xE4\xB8\xAD\\u001f\\\"\\\\\\b\\f\\n\\r\\t/\""},
        // Long enough to be written in several pieces, with escapes and pairs across their seams.
        {Repeated(u"\u6587\x01"
                  u"a\U0001F600\"",
                  400),
         "\"" + Repeated(std::string("\xE6\x96\x87\\u0001a\xF0\x9F\x98\x80\\\""), 400) + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Every case starts a new log, so the file holds this case's record alone. In the longest
        // case 400 repeats of 16 bytes make 6400 bytes of JSON text.
        std::filesystem::remove(home / "audit.log");
        const time_t from = time(nullptr);
        ASSERT_EQ(writeLog(1, u"zjzt", c.text.c_str(), u"m", u"成功", u"a"), 0);
        EXPECT_EQ(AuditLinesWithoutTime(ReadFile(home / "audit.log"), from, time(nullptr)),
                  std::vector<std::string>{"{\"fn\":\"CorvaneWriteLogW\",\"args\":[1,\"zjzt\"," + c.json +
                                           ",\"m\",\"成功\",\"a\"]}"});
    }
}

// The offset is the zone's at the time of the record, also west of Greenwich and with half hours.
TEST_F(StandIn, AuditTimeCarriesTheLocalOffset) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const char* saved = std::getenv("TZ");
    // Copied now, because the pointer from getenv may no longer be valid once setenv has changed
    // the variable.
    const std::string before = saved == nullptr ? std::string() : saved;
    // In this notation the sign is what must be added to reach UTC, the reverse of the record's:
    // "CET-1" is written as +01:00, "EST5" as -05:00 and "NPT-5:45" as +05:45.
    for (const char* zone : {"UTC0", "CET-1", "EST5", "IST-5:30", "NPT-5:45"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone; the check in WithoutTime relies on it as well,
        // through localtime_r.
        tzset();
        std::filesystem::remove(home / "audit.log");
        const time_t from = time(nullptr);
        ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
        const time_t to = time(nullptr);
        EXPECT_EQ(
            AuditLinesWithoutTime(ReadFile(home / "audit.log"), from, to),
            std::vector<std::string>{"{\"fn\":\"CorvaneWriteLogW\",\"args\":[1,\"zjzt\",\"o\",\"m\",\"成功\",\"a\"]}"})
            << zone;
    }
    // An unset variable is put back as unset, not as an empty one, which the C library would treat
    // differently. The last tzset then takes the restored zone up for the tests that follow.
    if (saved == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", before.c_str(), 1);
    }
    tzset();
}

TEST_F(StandIn, AuditLinesFromManyThreadsDoNotInterleave) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    // Each character takes 3 bytes in UTF-8, so one record is over 9000 bytes. Records of that
    // length would be likely to mix if they were written in separate pieces without a lock.
    const std::u16string longText(3000, u'文');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) writeLog(6, u"zjzt", longText.c_str(), u"m", u"成功", u"a");
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream log(ReadFile(home / "audit.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        // The lower bound is 0 because only the form of the line matters here. A record mixed with
        // another would have a wrong beginning or end, or change the number of lines from 8 times
        // 25.
        const std::string record = WithoutTime(line, 0, time(nullptr));
        ASSERT_EQ(record.rfind("{\"fn\":\"CorvaneWriteLogW\",\"args\":[6,", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - 2), "]}");
    }
    EXPECT_EQ(lines, 200);
}

TEST_F(StandIn, AuditLogIsCreatedPrivateAndAWiderOneIsMadePrivate) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const std::string log = home / "audit.log";
    auto mode = [&] {
        struct stat st {};
        EXPECT_EQ(stat(log.c_str(), &st), 0);
        return st.st_mode & 0777;
    };
    // Lines are counted by their ends and not parsed, since the old record planted below has no
    // time.
    auto lines = [&] {
        const std::string text = ReadFile(log);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_EQ(mode(), 0600u);
    // A log that an older build left readable by others: tightened when it is opened.
    ASSERT_EQ(unlink(log.c_str()), 0);
    WriteFile(log, "{\"fn\":\"old\",\"args\":[]}\n");
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    // The old log must be kept and added to: two lines afterwards, not one.
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(lines(), 2);
    ASSERT_EQ(unlink(log.c_str()), 0);  // rotated away: the next record starts a new log
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(mode(), 0600u);
}

// A process killed in the middle of a record leaves a line without its end; the
// next process's first record still stands on a line of its own.
TEST_F(StandIn, AuditRecordAfterALineCutByAKillStartsALineOfItsOwn) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const std::string log = home / "audit.log";
    // Puts the library in the state of having a log open before the file is exchanged beneath it.
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);  // opens the log
    ASSERT_EQ(unlink(log.c_str()), 0);                              // the next record opens it afresh
    WriteFile(log, "{\"time\":\"2026-12-31T21:04:05+00:00\",\"fn\":\"CorvaneWriteLogW\",\"args\":[1,\"zj");
    chmod(log.c_str(), 0600);
    const time_t from = time(nullptr);
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    const time_t to = time(nullptr);
    const std::vector<std::string> lines = AuditLinesWithoutTime(ReadFile(log), from, to);
    ASSERT_EQ(lines.size(), 2u) << ReadFile(log);
    // Just the second line is compared. The first one is the planted fragment, for which
    // WithoutTime gives a complaint rather than a record.
    EXPECT_EQ(lines[1], "{\"fn\":\"CorvaneWriteLogW\",\"args\":[1,\"zjzt\",\"o\",\"m\",\"成功\",\"a\"]}");
}

TEST_F(StandIn, AuditRecordThatCannotBeStoredIsRefused) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const auto write3x1 = audit.Get<Write3x1Fn>("CorvaneWrite3x1LogW");
    // A directory in the log's place cannot be opened for writing by anyone, so the refusal comes
    // about for root too, where taking away permissions would not cause it.
    fs::create_directory(home / "audit.log");
    EXPECT_NE(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_NE(write3x1(4, u"wgcz", u"a", u"t", 1, nullptr, 0), 0);
}

// A file outside the home (0644) that a link in the home points at.
struct LinkVictim {
    explicit LinkVictim(const std::string& content) {
        WriteFile(path, content);
        chmod(path.c_str(), 0644);
    }
    // Its mode and bytes.
    std::string State() const {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // Mode and content in one text, so a single comparison covers both. The mode is printed in
        // decimal: 0644 appears as "420:" before the bytes.
        return std::to_string(st.st_mode & 07777) + ":" + ReadFile(path);
    }
    const char* c_str() const { return path.c_str(); }

    // Declared before path, which is built from it: members are constructed in this order.
    TempDir dir;
    const std::string path = dir / "victim.txt";
};

// A link in the log's place is never followed: the record is refused and what
// the link points at keeps its mode and bytes, also when the link comes later.
TEST_F(StandIn, AuditLogBehindALinkIsRefusedAndItsTargetLeftAlone) {
    static Library audit("libCvnAudit.so");
    const auto writeLog = audit.Get<WriteLogFn>("CorvaneWriteLogW");
    const LinkVictim victim("keep me\n");
    const std::string before = victim.State();
    const auto state = [&] { return victim.State(); };
    const std::string log = home / "audit.log";
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    EXPECT_NE(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_EQ(state(), before);

    // A log in use, replaced by a link: seen at the next record once removed, or within a second.
    ASSERT_EQ(unlink(log.c_str()), 0);
    // A normal record first, so the second half covers a log that was already in use, while the
    // first half had the link there from the start.
    ASSERT_EQ(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    EXPECT_NE(writeLog(1, u"zjzt", u"o", u"m", u"成功", u"a"), 0);
    EXPECT_EQ(state(), before);
}

// The AppInfo store behind a link is not read, narrowed or written through.
TEST_F(StandIn, AppInfoStoreBehindALinkIsLeftAlone) {
    const LinkVictim victim("Some/Key=value\n");
    const std::string before = victim.State();
    const auto state = [&] { return victim.State(); };
    ASSERT_EQ(symlink(victim.c_str(), (home / "appinfo.txt").c_str()), 0);
    // The file behind the link is readable and does hold this key, so finding nothing shows that
    // the link was not followed.
    EXPECT_EQ(Get(u"Some/Key"), std::nullopt);
    // The answer is not looked at here; what counts is that the file behind the link stays the
    // same.
    Set(u"Other/Key", u"x");
    EXPECT_EQ(state(), before);
}

// ---- XML library ----------------------------------------------------------------------

class Xml : public StandIn {
protected:
    void SetUp() override {
        StandIn::SetUp();
        static Library xml("libCvnXml.so");
        // The library's single export returns a table of untyped pointers. The constants from the
        // contract say which slot is which function, and each is cast to its own type, so a wrong
        // index would call a function with the wrong arguments.
        api = xml.Get<XmlApiFn>("CvnGetXmlApi")();
        ASSERT_NE(api, nullptr);
        release = reinterpret_cast<XmlReleaseFn>(api[kXmlRelease]);
        load = reinterpret_cast<XmlLoadFn>(api[kXmlLoad]);
        count = reinterpret_cast<XmlChildCountFn>(api[kXmlChildCount]);
        child = reinterpret_cast<XmlChildByNameFn>(api[kXmlChildByName]);
        path = reinterpret_cast<XmlNodeByPathFn>(api[kXmlNodeByPath]);
        text = reinterpret_cast<XmlNodeTextFn>(api[kXmlNodeText]);
    }
    void* const* api = nullptr;
    XmlReleaseFn release = nullptr;
    XmlLoadFn load = nullptr;
    XmlChildCountFn count = nullptr;
    XmlChildByNameFn child = nullptr;
    XmlNodeByPathFn path = nullptr;
    XmlNodeTextFn text = nullptr;
};

constexpr const char16_t* kPolicy =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    u"<Policy><HostResource>\n"
    u"  <StartupTime><Item>08:00-18:00</Item><Note>x</Note><Item>09:30-17:00</Item><Item>时段</Item></StartupTime>\n"
    u"  <ShutdownTime/>\n"
    u"</HostResource></Policy>";

TEST_F(Xml, OnlyTheUsedEntriesAreSet) {
    for (int i = 0; i < kXmlApiEntries; ++i) {
        const bool used = i == kXmlRelease || i == kXmlLoad || i == kXmlChildCount || i == kXmlChildByName ||
                          i == kXmlNodeByPath || i == kXmlNodeText;
        // One comparison for both directions: a used slot must be filled and an unused one must be
        // null.
        EXPECT_EQ(api[i] != nullptr, used) << i;
    }
}

TEST_F(Xml, PathChildrenAndTextsOfAPolicy) {
    void* doc = load(kPolicy, 0, 0);
    ASSERT_NE(doc, nullptr);
    void* startup = path(doc, u"HostResource/StartupTime", 0);
    ASSERT_NE(startup, nullptr);
    // The count takes in every child, the Note as well, but the index in a lookup by name counts
    // only children of that name. Item 1 is therefore the third child, after the Note.
    EXPECT_EQ(count(startup), 4);
    EXPECT_EQ(U16(text(child(startup, u"Item", 0))), u"08:00-18:00");
    EXPECT_EQ(U16(text(child(startup, u"Item", 1))), u"09:30-17:00");
    EXPECT_EQ(U16(text(child(startup, u"Item", 2))), u"时段");
    EXPECT_EQ(child(startup, u"Item", 3), nullptr);
    EXPECT_EQ(child(startup, u"Item", -1), nullptr);
    EXPECT_EQ(child(startup, u"item", 0), nullptr);  // names are compared exactly

    void* shutdown = path(doc, u"HostResource/ShutdownTime", 0);
    // An element that is there but empty has a handle, no children and no text, while a missing
    // one has no handle at all.
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(count(shutdown), 0);
    EXPECT_EQ(U16(text(shutdown)), u"");
    EXPECT_EQ(path(doc, u"HostResource/Missing", 0), nullptr);
    EXPECT_EQ(path(doc, u"Policy/HostResource", 0), nullptr);  // the path starts below the root

    // Handles and texts stay put while the document lives.
    const char16_t* first = text(child(startup, u"Item", 0));
    EXPECT_EQ(child(startup, u"Item", 0), child(startup, u"Item", 0));
    // The addresses are compared, so a text may be kept without a copy until the document is
    // released.
    EXPECT_EQ(text(child(startup, u"Item", 0)), first);
    release(doc);
}

TEST_F(Xml, TextsThatDoNotParseGiveNoDocument) {
    for (const char16_t* bad : {u"", u"   ", u"<Policy><a></Policy>", u"not xml", u"<a></a><b></b>"}) {
        void* doc = load(bad, 0, 0);
        EXPECT_EQ(doc, nullptr) << std::string(U16(bad).begin(), U16(bad).end());
        // Passing null is allowed, and if a text was loaded against expectation, its document is
        // still freed.
        release(doc);
    }
}

TEST_F(Xml, EveryEntryAcceptsNull) {
    release(nullptr);
    EXPECT_EQ(load(nullptr, 0, 0), nullptr);
    EXPECT_EQ(count(nullptr), 0);
    EXPECT_EQ(child(nullptr, u"Item", 0), nullptr);
    EXPECT_EQ(path(nullptr, u"HostResource", 0), nullptr);
    EXPECT_EQ(text(nullptr), nullptr);
    // The second half of the test needs a live document, so that the missing name is the only
    // thing wrong with the call.
    void* doc = load(u"<Policy><A>t</A></Policy>", 0, 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(path(doc, nullptr, 0), nullptr);
    EXPECT_EQ(child(doc, nullptr, 0), nullptr);
    release(doc);
}

// ---- message queue ----------------------------------------------------------------------

class Queue : public StandIn {
protected:
    // Only looks the functions up. Init is left to the tests, because some of them push without it
    // and expect the spool to work all the same.
    void SetUp() override {
        StandIn::SetUp();
        static Library mq("libCvnMQApi.so");
        init = mq.Get<VoidFn>("Init");
        uninit = mq.Get<VoidFn>("UnInit");
        push = mq.Get<PushFn>("MQPushMessage");
    }
    std::string Spool() const { return home / "mq"; }
    // The spool without its own state (the instance and the ledger of numbers): temporaries stay visible.
    std::vector<std::string> SpoolFiles() const {
        std::vector<std::string> names = ListDirectory(Spool());
        std::erase_if(names, [](const std::string& n) { return n == ".instance" || n == ".ledger"; });
        return names;
    }
    static std::string Bytes(const std::u16string& text) {
        // The units' memory as it stands, without a terminator, which is what a message file must
        // hold when the length passed covers just the text.
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    }
    VoidFn init = nullptr;
    VoidFn uninit = nullptr;
    PushFn push = nullptr;
};

constexpr const char16_t* kArpType = u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP";

TEST_F(Queue, EveryMessageIsOneFileWithItsExactBytes) {
    EXPECT_EQ(init(), 0);
    EXPECT_TRUE(fs::is_directory(Spool()));
    const std::u16string first = u"<Report>中文 &amp;</Report>";
    const std::u16string second = u"<Report>2</Report>";
    // The length is in bytes, hence twice the number of units.
    EXPECT_EQ(push(kArpType, first.c_str(), static_cast<uint32_t>(first.size() * 2)), 0);
    // The length is the caller's: here it takes the terminating NUL too.
    EXPECT_EQ(push(kArpType, second.c_str(), static_cast<uint32_t>((second.size() + 1) * 2)), 0);
    EXPECT_EQ(push(kArpType, first.c_str(), 3), 0);  // an odd length is kept as given
    EXPECT_EQ(uninit(), 0);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml",
                                                      "000002_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml",
                                                      "000003_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml"}));
    EXPECT_EQ(ReadFile(Spool() + "/000001_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml"), Bytes(first));
    // The text is followed by the two zero bytes of its terminator, since the length given
    // included it.
    EXPECT_EQ(ReadFile(Spool() + "/000002_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml"),
              Bytes(second) + std::string(2, '\0'));
    EXPECT_EQ(ReadFile(Spool() + "/000003_EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-ARP.xml"), Bytes(first).substr(0, 3));
}

// The number is read from the name of the file already there, whose type is a different one, so
// the types share one series. No Init comes first: the push has to find the highest number itself.
TEST_F(Queue, NumbersContinueAfterTheSpoolsHighest) {
    fs::create_directory(Spool());
    WriteFile(Spool() + "/000041_OLD.xml", "old");
    const std::u16string body = u"<r/>";
    EXPECT_EQ(push(u"NEW", body.c_str(), 8), 0);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"000041_OLD.xml", "000042_NEW.xml"}));
    EXPECT_EQ(ReadFile(Spool() + "/000041_OLD.xml"), "old");
}

TEST_F(Queue, NullPointersAreRefusedAndWriteNothing) {
    EXPECT_NE(push(kArpType, nullptr, 8), 0);
    EXPECT_NE(push(nullptr, u"<r/>", 8), 0);
    // Looks at the directory without the filter of SpoolFiles, so even the queue's own state files
    // would count as something written.
    EXPECT_TRUE(ListDirectory(Spool()).empty());
}

TEST_F(Queue, TheTypeCannotLeaveTheSpool) {
    EXPECT_EQ(push(u"../../evil/x y", u"<r/>", 8), 0);
    // Slashes and the blank become underscores while the dots stay: without a slash, ".." is just
    // part of a file name.
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"000001_.._.._evil_x_y.xml"});
    EXPECT_EQ(ListDirectory(home.str()), std::vector<std::string>{"mq"});
}

TEST_F(Queue, PushesFromManyThreadsGetDistinctNumbers) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 25; ++i) push(kArpType, u"<r/>", 8);
        });
    }
    for (auto& th : threads) th.join();
    const auto files = SpoolFiles();
    ASSERT_EQ(files.size(), 200u);  // no temporary left beside them
    // File i must carry the number i + 1, so the 200 names have to run from 000001 to 000200 with
    // neither a gap nor a number used twice. Seven characters are compared, the six digits and the
    // underscore.
    for (size_t i = 0; i < files.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%06zu_", i + 1);
        EXPECT_EQ(files[i].substr(0, 7), expected);
    }
}

// A process that has ended and been reaped: its pid names no process (until reused).
pid_t GonePid() {
    const pid_t pid = fork();
    // _exit leaves the child at once, without running the exit handlers and destructors it
    // inherited from the test process.
    if (pid == 0) _exit(0);
    int status = 0;
    // Until it is waited for, an ended child keeps its pid as a zombie and would still look like
    // an existing process.
    waitpid(pid, &status, 0);
    return pid;
}

TEST_F(Queue, InitRemovesOnlyTheTemporariesOfWritersThatAreGone) {
    const pid_t live = fork();  // another host writing into the same spool
    ASSERT_GE(live, 0);
    // The child does nothing but exist, so that its pid belongs to a live process while Init looks
    // at the temporaries.
    if (live == 0) {
        pause();
        _exit(0);
    }
    const std::string gone = std::to_string(GonePid());
    const std::string self = std::to_string(getpid());
    fs::create_directory(Spool());
    const struct {
        std::string name;
        bool kept;
    } files[] = {
        {".tmp." + gone + ".1", false},
        {".tmp." + gone + ".17", false},
        {".tmp." + self + ".2", false},  // an earlier process with this pid: nothing of ours is in progress yet
        {".tmp." + std::to_string(live) + ".1", true},
        {".tmp.x" + gone + ".1", true},  // not of the queue's pattern
        {".tmp." + gone, true},
        {"000007_OLD.xml", true},
    };
    for (const auto& f : files) WriteFile(Spool() + "/" + f.name, "part");
    // The result is kept and checked only after the child has been killed and reaped, so a failed
    // check cannot leave it running.
    const int32_t result = init();
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    EXPECT_EQ(result, 0);
    for (const auto& f : files) EXPECT_EQ(fs::exists(Spool() + "/" + f.name), f.kept) << f.name;
    // The numbered file survives the clean-up and still counts: after 000007 comes 000008.
    EXPECT_EQ(push(u"NEW", u"<r/>", 8), 0);
    EXPECT_TRUE(fs::exists(Spool() + "/000008_NEW.xml"));
}

TEST_F(Queue, ASpoolThatIsNotADirectoryRefusesAndCreatesNothing) {
    WriteFile(Spool(), "not a directory");
    EXPECT_NE(init(), 0);
    EXPECT_NE(push(kArpType, u"<r/>", 8), 0);
    // The name must still be the plain file, with nothing put beside it as a substitute.
    EXPECT_EQ(ListDirectory(home.str()), std::vector<std::string>{"mq"});
    EXPECT_EQ(ReadFile(Spool()), "not a directory");
}

// ---- collector ------------------------------------------------------------------------------

// Whatever this machine has, every getter either fails without a result or
// hands out a well-formed list or record that its destroy function frees (the
// sanitizer build checks the freeing); a null result address is refused.
TEST_F(StandIn, EveryCollectorGetterAnswersWellFormedOrFailsWithoutAResult) {
    static Library collector("libCvnHostResource.so");
    // Receives the getter's answer and its list together. A list that is handed out is also
    // destroyed here, so callers must not touch it afterwards. ASSERT leaves only this lambda, and
    // the loops go on with the next name.
    auto checkList = [&](const char* name, int32_t result, ResourceList* list) {
        if (result != 0) {
            EXPECT_EQ(list, nullptr) << name;
            return;
        }
        ASSERT_NE(list, nullptr) << name;
        EXPECT_GE(list->count, 0) << name;
        for (int64_t i = 0; i < list->count; ++i) EXPECT_NE(list->items[i], nullptr) << name;
        collector.Get<void (*)(ResourceList*)>("CvnDestroyResourceList")(list);
    };
    for (const char* name :
         {"CvnGetHostSoftwareList", "CvnGetHostDeviceInfo", "CvnGetHostAccountInfo", "CvnGetHostGroupInfo",
          "CvnGetHostPatchInstSuccess", "CvnGetHostPatchInstLeak", "CvnGetHostAutoStartInfo", "CvnGetHostDriverInfo",
          "CvnGetHostPlanInfo", "CvnGetHostIEPluginInfo", "CvnGetHostSPIInfo", "CvnGetHostLoginInfo",
          "CvnGetHostServiceInfo", "CvnGetHostNetshareInfo", "CvnGetHostArpInfo", "CvnGetHostUsbInfo"}) {
        ResourceList* list = nullptr;
        const int32_t result = collector.Get<ListGetterFn>(name)(&list);
        checkList(name, result, list);
        EXPECT_NE(collector.Get<ListGetterFn>(name)(nullptr), 0) << name;
    }
    for (const char* name : {"CvnGetHostSysLogList", "CvnGetHostAppLogList"}) {
        ResourceList* list = nullptr;
        const int32_t result = collector.Get<LogGetterFn>(name)(&list, 1);
        checkList(name, result, list);
    }
    // The names are looked up as text, so they must match the exported symbols letter for letter,
    // odd spellings included.
    const std::pair<const char*, const char*> records[] = {
        {"CvnGetHostHardwareInfo", "CvnDestroyHardwareInfo"},
        {"CvnGetHostBaseInfo", "CvnDestroyHostBaseInfo"},
        {"CvnGetHostSysResource", "CvnDestoryHostSysResource"},
        {"CvnGetHostSafeConfigInfo", "CvnDestroySafeConfigInfo"},
        {"CvnGetHostSafeStrategyInfo", "CvnDestroySafeStrategyInfo"},
    };
    for (const auto& [getter, destroy] : records) {
        void* record = nullptr;
        if (collector.Get<RecordGetterFn>(getter)(&record) != 0) {
            EXPECT_EQ(record, nullptr) << getter;
        }
        // Also called when the getter failed, with the null that was left; the line after it
        // repeats this with null on purpose, whatever the getter did.
        collector.Get<RecordDestroyFn>(destroy)(record);
        collector.Get<RecordDestroyFn>(destroy)(nullptr);
        EXPECT_NE(collector.Get<RecordGetterFn>(getter)(nullptr), 0) << getter;
    }
    collector.Get<void (*)(ResourceList*)>("CvnDestroyResourceList")(nullptr);
}

// A list kept whole has a generation, the same while nothing changed; the
// getters of lists made anew at every call (the event logs), unknown functions
// and null arguments have none.
TEST_F(StandIn, ListGenerationsStayWhileTheListIsKept) {
    static Library collector("libCvnHostResource.so");
    using GenerationFn = int32_t (*)(ListGetterFn, uint64_t*);
    const auto generation = collector.Get<GenerationFn>("CvnGetHostListGeneration");
    const auto software = collector.Get<ListGetterFn>("CvnGetHostSoftwareList");
    uint64_t first = 0, second = 0;
    // On a machine where the software list has no generation, only the refusals at the end are
    // checked.
    if (generation(software, &first) == 0) {
        ResourceList* list = nullptr;
        ASSERT_EQ(software(&list), 0);
        collector.Get<void (*)(ResourceList*)>("CvnDestroyResourceList")(list);
        // The list handed out has been destroyed by now, and the number must not change for that:
        // it belongs to the result the library keeps, not to a caller's list.
        ASSERT_EQ(generation(software, &second), 0);
        EXPECT_EQ(second, first);
        uint64_t full = 0;
        ASSERT_EQ(generation(collector.Get<ListGetterFn>("CvnGetHostSoftwareListFull"), &full), 0);
        EXPECT_EQ(full, first);  // both lists are made from one result
    }
    uint64_t none = 0;
    EXPECT_NE(generation(software, nullptr), 0);
    EXPECT_NE(generation(nullptr, &none), 0);
    EXPECT_NE(generation(collector.Get<ListGetterFn>("CvnGetHostSysLogList"), &none), 0);
}

// The software list in parts is the whole list, record for record, in any
// size of part; a number the library never told gives 2, nothing handed out.
TEST_F(StandIn, SoftwareListPartsAreTheWholeList) {
    static Library collector("libCvnHostResource.so");
    using GenerationFn = int32_t (*)(ListGetterFn, uint64_t*);
    using PartFn = int32_t (*)(uint64_t, int64_t, int64_t, ResourceList**, int64_t*);
    const auto generation = collector.Get<GenerationFn>("CvnGetHostListGeneration");
    const auto software = collector.Get<ListGetterFn>("CvnGetHostSoftwareList");
    const auto part = collector.Get<PartFn>("CvnGetHostSoftwareListPart");
    const auto destroy = collector.Get<void (*)(ResourceList*)>("CvnDestroyResourceList");
    uint64_t told = 0;
    if (generation(software, &told) != 0) GTEST_SKIP() << "no software list on this machine";
    ResourceList* whole = nullptr;
    ASSERT_EQ(software(&whole), 0);
    // One record at a time, a size that seldom divides the total evenly, and one that will usually
    // take everything in a single part.
    for (const int64_t size : {int64_t{1}, int64_t{97}, int64_t{100000}}) {
        SCOPED_TRACE(size);
        int64_t at = 0;
        for (;;) {
            ResourceList* got = nullptr;
            int64_t total = -1;
            ASSERT_EQ(part(told, at, size, &got, &total), 0);
            ASSERT_EQ(total, whole->count);
            // With 200 records and parts of 97 the counts are 97, 97 and 6, then 0 for the request
            // at 291.
            ASSERT_EQ(got->count, std::min(size, std::max<int64_t>(total - at, 0)));
            // Records are compared over their whole size, so bytes after a text's terminator have
            // to agree as well.
            for (int64_t i = 0; i < got->count; ++i)
                ASSERT_EQ(std::memcmp(got->items[i], whole->items[at + i], sizeof(_HostSoftware)), 0) << at + i;
            destroy(got);
            // Tested after the request and not before it, so each run also asks for one part at or
            // past the end, which must succeed and be empty. An empty list gets its one request in
            // the same way.
            if (at >= total) break;
            at += size;
        }
    }
    ResourceList* none = nullptr;
    int64_t total = 0;
    EXPECT_EQ(part(told + 1000000, 0, 10, &none, &total), 2);
    EXPECT_EQ(none, nullptr);
    // Bad arguments answer 1, so a caller can tell them from the 2 of an unknown number. A
    // negative position is refused even though the number is valid.
    EXPECT_EQ(part(told, -1, 10, &none, &total), 1);
    EXPECT_EQ(part(told, 0, 10, nullptr, &total), 1);
    EXPECT_EQ(part(told, 0, 10, &none, nullptr), 1);
    destroy(whole);
}

}  // namespace
}  // namespace clienttest
