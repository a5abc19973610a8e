// cvnhost: loads the host-resource plug-in on a plain Linux machine, with the
// stand-in libraries as its host, and runs it until a signal or --for ends it,
// or (--once) until its first complete inventory; "cvnhost show" prints what the
// home's snapshot database holds.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/file.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/AppInfoFile.h"
#include "common/Files.h"
#include "common/HostControl.h"
#include "common/Text.h"
#include "common/XmlTable.h"
#include "cvnhost/HostShow.h"
#include "cvnhost/BrokerOptions.h"
#include "cvnhost/InstallLayout.h"
#include "cvnhost/MessageFormat.h"
#include "platform/ThreadNames.h"
#include "contract/abi.h"

namespace {

#ifndef CVNHOST_VERSION
#define CVNHOST_VERSION "unknown"
#endif

// Exit statuses (also in --help and cvnhost(1)).
constexpr int kExitRuntime = 1;       // the plug-in could not be loaded or run
constexpr int kExitUsage = 2;         // bad command line, home directory or input file
constexpr int kExitThreads = 3;       // the plug-in left threads running after Unload
constexpr int kExitFailures = 4;      // the run ended, but not everything was stored (see RunReport::Failures)
constexpr int kExitScanStopped = 5;   // --once: the tables cannot be initialised, nothing is scanned
constexpr int kExitNoInventory = 6;   // --once: no complete inventory within the bound
constexpr int kExitSignalBase = 128;  // --once stopped by a signal: 128 + its number (130, 143)

// --once waits this long for the first complete inventory unless --for says otherwise.
constexpr double kOnceSeconds = 120;
// --once gives up after this many state-3 reports in a row: the plug-in tries
// the tables again once a pass (10 s), so the second failing try ends it.
constexpr uint32_t kOnceFailingTries = 2;

constexpr const char* kInventoryNowKey = "Runtime/HostResInventoryNow";

using InfoFn = const void* (*)();
using LoadFn = int32_t (*)(intptr_t);
using UnloadFn = int32_t (*)();

struct Options {
    std::string home;
    std::string plugin;
    std::optional<double> forSeconds;
    std::vector<std::pair<std::string, std::string>> sets;
    std::optional<std::string> policy;
    bool print = false;
    bool once = false;
    bool version = false;
    bool help = false;
    bool show = false;
    cvnclient::ShowOptions showOptions;
};

std::string ExecutableDirectory();
std::string CurrentDirectory();

void PrintUsage() {
    const std::string exe = ExecutableDirectory();
    std::printf(
        "usage: cvnhost [--home DIR] [--plugin PATH] [--once] [--for SECONDS] [--set KEY=VALUE]... [--policy FILE]\n"
        "               [--print] [--broker URL [--broker-ca FILE] [--broker-cert FILE --broker-key FILE]\n"
        "               [--broker-user NAME --broker-password-file FILE]]\n"
        "       cvnhost show [TYPE] [--json] [--home DIR]\n"
        "       cvnhost --version | --help\n"
        "Runs the host-resource plug-in until SIGINT or SIGTERM, --for SECONDS, or with --once its first\n"
        "complete inventory.\n"
        "  --home DIR        home directory (default: %s), created when missing\n"
        "  --plugin PATH     plug-in to load (default: %s)\n"
        "  --once            inventory now: wait for the first complete inventory, unload and exit\n"
        "                    (at most %.0f s, or --for SECONDS)\n"
        "  --for SECONDS     unload after this time (default: run until SIGINT or SIGTERM)\n"
        "  --set KEY=VALUE   store an AppInfo value before Load (repeatable)\n"
        "  --policy FILE     deliver this policy document (UTF-8) after Load\n"
        "  --print           print every pushed message, decoded and indented, on standard output\n"
        "                    (cvnhost's own lines then go to standard error)\n"
        "  --broker URL      forward mq/ to an MQTT broker: mqtt://HOST[:PORT], or mqtts://HOST[:PORT]\n"
        "                    for TLS; a message file goes once the broker has it (\"none\": keep all)\n"
        "  --broker-ca FILE  mqtts: the CA certificates (PEM) for the broker's (default: the system's)\n"
        "  --broker-cert FILE --broker-key FILE             mqtts: a client certificate (PEM), its key\n"
        "  --broker-user NAME --broker-password-file FILE   login; the password is FILE's first line\n"
        "                    The same keys (url, ca, cert, key, user, password-file) as \"key = value\"\n"
        "                    lines in broker.conf of the home and of the configuration directory\n"
        "                    (%s); options first\n"
        "  --version         print the versions of cvnhost and of the plug-in\n"
        "  show [TYPE]       print the stored snapshot of TYPE (without TYPE: the types and their rows);\n"
        "                    --json for JSON; reads the database only, also while cvnhost runs\n"
        "The home holds mq/ (the pushed messages, UTF-16LE), audit.log (audit records, JSON lines),\n"
        "HostResource.db (the snapshot), appinfo.txt (AppInfo settings), cvnhost.lock (held by the\n"
        "cvnhost running there: one per home), collector-cache/ (what the collector parsed) and\n"
        "log4cxx.properties (logging, optional: else plug-in errors go to standard error).\n"
        "Every run ends with a summary on standard error.\n"
        "Exit status: 0 ok; 1 plug-in not loadable; 2 usage, home or input file; 3 plug-in threads left\n"
        "after Unload; 4 the run had errors (messages or audit records not stored, plug-in error log\n"
        "lines, tables failing); 5 --once: the tables cannot be initialised; 6 --once: no complete\n"
        "inventory in time; 130, 143 --once stopped by SIGINT, SIGTERM. See cvnhost(1).\n",
        cvnclient::DefaultHomeDirectory(exe, CurrentDirectory()).c_str(), cvnclient::DefaultPluginPath(exe).c_str(),
        kOnceSeconds,
        cvnclient::SystemConfigDirectory(exe).empty() ? "none: not installed"
                                                      : cvnclient::SystemConfigDirectory(exe).c_str());
}

constexpr const char* kLockFileName = "cvnhost.lock";

[[noreturn]] void Fail(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s\n", message.c_str());
    std::exit(code);
}

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s (cvnhost --help lists the options)\n", message.c_str());
    std::exit(kExitUsage);
}

// cvnhost's own lines ("Loaded ...", "Unloaded"): on standard output, or on
// standard error while --print keeps standard output for the messages.
bool g_statusToStderr = false;

__attribute__((format(printf, 1, 2))) void Status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (g_statusToStderr) {
        std::string line = "cvnhost: ";
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        line += buffer;
        std::fputs(line.c_str(), stderr);
    } else {
        std::vprintf(format, args);
    }
    va_end(args);
}

std::string ExecutableDirectory() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string CurrentDirectory() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        Fail(kExitUsage, std::string("cannot read the current directory: ") + std::strerror(errno));
    return cwd;
}

double ParseSeconds(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != 0 || errno != 0 || !std::isfinite(value) || value < 0 ||
        value > 1e9) {
        UsageError("--for: not a number of seconds: '" + text + "'");
    }
    return value;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> runOnly;  // options that "show" does not take
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--print" || arg == "--once" || arg == "--json") {
            if (arg == "--json" && !options.show) UsageError("--json belongs to the show command");
            if (arg == "--print") options.print = true;
            if (arg == "--once") options.once = true;
            if (arg == "--json") options.showOptions.json = true;
            if (arg != "--json") runOnly.push_back(arg);
            continue;
        }
        if (arg == "show" && !options.show) {
            options.show = true;
            continue;
        }
        if (options.show && !arg.empty() && arg[0] != '-') {
            if (!options.showOptions.type.empty()) UsageError("show: one TYPE at most, got '" + arg + "' too");
            options.showOptions.type = arg;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--home" && name != "--plugin" && name != "--for" && name != "--set" && name != "--policy" &&
            !cvnclient::IsBrokerOption(name)) {
            UsageError("unknown option '" + arg + "'");
        }
        if (!value) {
            if (i + 1 >= argc) UsageError(name + " needs a value");
            value = argv[++i];
        }
        if (name != "--home") runOnly.push_back(name);
        if (name == "--home") {
            if (value->empty()) UsageError("--home: empty directory name");
            options.home = *value;
        } else if (name == "--plugin") {
            if (value->empty()) UsageError("--plugin: empty path");
            options.plugin = *value;
        } else if (name == "--for") {
            options.forSeconds = ParseSeconds(*value);
        } else if (name == "--policy") {
            options.policy = *value;
        } else if (cvnclient::IsBrokerOption(name)) {
            std::string error;
            if (!cvnclient::ParseBrokerOption(name, *value, error)) UsageError(error);
        } else {
            const size_t sep = value->find('=');
            if (sep == std::string::npos) UsageError("--set: expected KEY=VALUE, got '" + *value + "'");
            if (sep == 0) UsageError("--set: empty key in '" + *value + "'");
            if (!cvnclient::IsValidUtf8(*value)) UsageError("--set: not UTF-8: '" + *value + "'");
            options.sets.emplace_back(value->substr(0, sep), value->substr(sep + 1));
        }
    }
    if (options.show && !runOnly.empty() && !options.help)
        UsageError("show takes a TYPE, --json and --home DIR only, not " + runOnly.front());
    options.showOptions.home = options.home;
    return options;
}

// mkdir -p: every missing directory of the path is created, the last one 0700
// whatever the umask (it is the home: it holds private data). `created` tells
// whether this call made the last one.
bool MakeDirectories(const std::string& path, bool& created) {
    created = false;
    size_t last = path.size();
    while (last > 1 && path[last - 1] == '/') --last;
    for (size_t pos = 1; pos <= last; ++pos) {
        if (pos < last && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (pos < last) {
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        } else if (mkdir(part.c_str(), 0700) == 0) {
            created = true;
            if (chmod(part.c_str(), 0700) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Creates the home when missing and takes its lock before anything in it is
// touched, so that a second cvnhost on a home in use changes nothing there; then
// makes sure the home can be written and, when it is cvnhost's, private (0700).
std::string PrepareHome(const std::string& requested) {
    const std::string what = "home directory " + requested + ": ";
    struct stat existing {};
    if (stat(requested.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
        Fail(kExitUsage, what + "exists and is not a directory");
    bool created = false;
    if (!MakeDirectories(requested, created)) Fail(kExitUsage, what + "cannot be created: " + std::strerror(errno));
    char resolved[PATH_MAX];
    if (realpath(requested.c_str(), resolved) == nullptr) Fail(kExitUsage, what + std::strerror(errno));
    const std::string home = resolved;
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kExitUsage, what + "not a directory");
    DIR* dir = opendir(home.c_str());
    if (dir == nullptr) Fail(kExitUsage, what + "cannot be read: " + std::strerror(errno));
    // An existing directory is made private only when it holds nothing but what
    // cvnhost and the plug-in keep there: one that is also used for other things
    // (a user's home, /var, ...) keeps its mode.
    bool ours = true;
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool known = name == kLockFileName || name == "mq" || name == "audit.log" || name == "collector-cache" ||
                           name == "broker.conf" ||
                           name == "log4cxx.properties" || name == "CvnHostSysPatch.ini" ||
                           name.starts_with(cvnclient::kAppInfoFileName) || name.starts_with("HostResource.db") ||
                           name.starts_with(".cvnhost-probe-") || name.starts_with("terminal-id");
        if (!known) {
            ours = created;
            break;
        }
    }
    closedir(dir);

    // Held until the process ends: the kernel drops it then, also after kill -9.
    static cvnclient::FileLock lock;
    const std::string lockPath = cvnclient::JoinPath(home, kLockFileName);
    lock = cvnclient::LockExclusively(lockPath);
    if (lock.outcome == cvnclient::FileLock::kBusy) {
        Fail(kExitUsage, "home directory " + home + " is in use by " +
                             (lock.holder > 0 ? "cvnhost process " + std::to_string(lock.holder)
                                              : std::string("another process")) +
                             " (it holds the lock of " + lockPath + "); one cvnhost per home");
    }
    if (lock.outcome != cvnclient::FileLock::kTaken) Fail(kExitUsage, what + "cannot be locked: " + lock.error);

    std::string probe = cvnclient::JoinPath(home, ".cvnhost-probe-XXXXXX");
    const int fd = mkstemp(probe.data());
    if (fd < 0) Fail(kExitUsage, what + "cannot be written: " + std::strerror(errno));
    close(fd);
    unlink(probe.c_str());

    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) != 0) {
        char text[160];
        if (ours && st.st_uid == geteuid() && chmod(home.c_str(), 0700) == 0) {
            std::snprintf(text, sizeof text, "was mode %04o, made 0700 (it holds private data)", mode);
        } else {
            std::snprintf(text, sizeof text, "is mode %04o and %s: left as it is", mode,
                          st.st_uid != geteuid() ? "owned by another user" : "holds files that are not cvnhost's");
        }
        std::fprintf(stderr, "cvnhost: home directory %s %s\n", home.c_str(), text);
    }
    return home;
}

// Where `offset` lies in `text`, for an error message: "line L, column C" (column in bytes).
std::string LineAndColumn(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t lineStart = before.rfind('\n');
    const size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads the policy file once and refuses, before Load, what the plug-in could not
// load: the host would otherwise deliver a document that the XML library rejects.
std::u16string ReadPolicy(const std::string& path) {
    const auto content = cvnclient::ReadWholeFile(path);
    if (!content) Fail(kExitUsage, "cannot read policy file " + path + ": " + std::strerror(errno));
    std::string_view text = *content;
    size_t bom = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") bom = 3;  // the wide text carries no byte-order mark
    text.remove_prefix(bom);
    if (!cvnclient::IsValidUtf8(text)) Fail(kExitUsage, "policy file " + path + " is not UTF-8");
    if (const auto refusal = cvnclient::CheckXmlDocument(text)) {
        Fail(kExitUsage, "policy file " + path + " is not well-formed XML: " + refusal->reason + " at byte " +
                             std::to_string(bom + refusal->offset) + " (" +
                             LineAndColumn(*content, bom + refusal->offset) + ")");
    }
    return cvnclient::Utf8ToUtf16(text);
}

// Hands the policy to the plug-in's callback on a thread of its own while the
// main thread goes on waiting for SIGINT and SIGTERM: a large policy must not
// hold off a stop. On a signal the host calls Unload, which makes the callback
// return early; the thread is joined after that.
class PolicyDelivery {
public:
    PolicyDelivery(std::string subscriber, std::u16string text)
        : subscriber_(std::move(subscriber)), text_(std::move(text)) {
        ended_ = eventfd(0, EFD_CLOEXEC);
        if (ended_ >= 0) {
            try {
                thread_ = std::thread([this] {
                    Deliver();
                    const uint64_t one = 1;
                    while (write(ended_, &one, sizeof one) < 0 && errno == EINTR) {
                    }
                });
                return;
            } catch (const std::system_error&) {
            }
        }
        Deliver();  // no thread: here, and a stop waits for its end as it always did
    }
    PolicyDelivery(const PolicyDelivery&) = delete;
    PolicyDelivery& operator=(const PolicyDelivery&) = delete;

    ~PolicyDelivery() {
        if (thread_.joinable()) thread_.join();
        if (ended_ >= 0) close(ended_);
    }

    // Waits until the callback has returned (0) or one of `signals` came first:
    // that signal, taken from the pending ones.
    int WaitForEndOrSignal(const sigset_t& signals) {
        if (!thread_.joinable()) return 0;
        const int signalled = signalfd(-1, &signals, SFD_CLOEXEC);
        if (signalled < 0) {
            thread_.join();
            return 0;
        }
        int signal = 0;
        for (;;) {
            pollfd fds[2] = {{ended_, POLLIN, 0}, {signalled, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                thread_.join();
                break;
            }
            // An ended delivery first: a signal left pending is then the ordinary stop.
            if (fds[0].revents & POLLIN) break;
            signalfd_siginfo info{};
            if ((fds[1].revents & POLLIN) && read(signalled, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signal = static_cast<int>(info.ssi_signo);
                break;
            }
        }
        close(signalled);
        return signal;
    }

    // Joins the thread and says how the delivery ended; `signal` is the one that
    // cut it short (0 when none did).
    void Finish(int signal) {
        if (thread_.joinable()) thread_.join();
        std::u16string().swap(text_);  // the plug-in keeps no pointer into it
        if (!result_) {
            std::fprintf(stderr, "cvnhost: callback %s is subscribed but not registered; policy not delivered\n",
                         subscriber_.c_str());
        } else if (signal != 0) {
            Status("Policy delivery to %s interrupted by %s: result %d\n", subscriber_.c_str(),
                        signal == SIGINT ? "SIGINT" : "SIGTERM", static_cast<int>(*result_));
        } else {
            Status("Policy delivered to %s: result %d\n", subscriber_.c_str(), static_cast<int>(*result_));
        }
    }

private:
    void Deliver() { result_ = cvnclient::InvokeRegistered(subscriber_, reinterpret_cast<intptr_t>(text_.c_str())); }

    const std::string subscriber_;
    std::u16string text_;
    std::optional<int32_t> result_;
    std::thread thread_;
    int ended_ = -1;
};

// Counts the error lines of the plug-in's log for the summary, wherever the
// configuration sends them. Made here, never by name from a configuration, so
// it keeps the class identity of its base.
class ErrorCounter : public log4cxx::AppenderSkeleton {
public:
    explicit ErrorCounter(cvnclient::RunReport* report) : report_(report) {}
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        if (report_ != nullptr && event->getLevel()->isGreaterOrEqual(log4cxx::Level::getError()))
            report_->OnPluginError(event->getMessage());
    }

private:
    cvnclient::RunReport* report_ = nullptr;
};

// The home's log4cxx.properties, else the system's, else the console: standard
// error (standard output is for --print), errors and warnings, with level and logger.
void ConfigureLogging(const std::string& home, cvnclient::RunReport& report) {
    std::string properties = cvnclient::JoinPath(home, "log4cxx.properties");
    if (access(properties.c_str(), F_OK) != 0) {
        const std::string system = cvnclient::SystemConfigDirectory(ExecutableDirectory());
        properties = system.empty() ? std::string() : cvnclient::JoinPath(system, "log4cxx.properties");
        if (!properties.empty() && access(properties.c_str(), F_OK) != 0) properties.clear();
    }
    if (!properties.empty()) {
        log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
    } else {
        auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c: %m%n"));
        auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
        log4cxx::helpers::Pool pool;
        console->activateOptions(pool);
        log4cxx::BasicConfigurator::configure(console);
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    }
    log4cxx::Logger::getRootLogger()->addAppender(std::make_shared<ErrorCounter>(&report));
}

// The plug-in's threads only: a runtime's own threads, such as a sanitizer's, are not taken for them.
int ThreadCount() { return static_cast<int>(hostres::CountNamedThreads()); }

// Waits for SIGINT or SIGTERM (blocked in every thread), or until `seconds` have passed.
void WaitForStop(const sigset_t& signals, std::optional<double> seconds) {
    if (!seconds) {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = std::floor(*seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((*seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return;
        if (sigtimedwait(&signals, nullptr, &left) >= 0) return;
        if (errno != EINTR) return;  // EAGAIN: the time is up
    }
}

// The plug-in, opened and checked before anything is made in the home.
struct Plugin {
    void* handle = nullptr;
    LoadFn load = nullptr;
    UnloadFn unload = nullptr;
    const PluginInfoRecord* record = nullptr;
    std::string name;
};

// nullopt, with the reason in `error`, when `path` is not a usable plug-in.
std::optional<Plugin> OpenPlugin(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "plug-in not found: " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Plugin plugin;
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle == nullptr) {
        error = "cannot load plug-in " + path + ": " + dlerror();
        return std::nullopt;
    }
    void* symbols[4] = {};
    const char* names[4] = {"TLKTerminalPluginInfoEx", "TLKTerminalPluginInterfaces", "Load", "Unload"};
    for (int i = 0; i < 4; ++i) {
        dlerror();
        symbols[i] = dlsym(plugin.handle, names[i]);
        if (symbols[i] == nullptr) {
            dlclose(plugin.handle);
            error = "plug-in " + path + " does not export " + names[i];
            return std::nullopt;
        }
    }
    plugin.load = reinterpret_cast<LoadFn>(symbols[2]);
    plugin.unload = reinterpret_cast<UnloadFn>(symbols[3]);
    plugin.record = static_cast<const PluginInfoRecord*>(reinterpret_cast<InfoFn>(symbols[0])());
    if (plugin.record == nullptr) {
        error = "plug-in " + path + " returned no information record";
    } else if (plugin.record->size != sizeof(PluginInfoRecord)) {
        error = "plug-in " + path + ": information record of " + std::to_string(plugin.record->size) +
                " bytes, expected " + std::to_string(sizeof(PluginInfoRecord));
    } else {
        plugin.name = plugin.record->name == nullptr ? std::string("(no name)")
                                                     : std::string(plugin.record->name, strnlen(plugin.record->name, 256));
        return plugin;
    }
    dlclose(plugin.handle);
    return std::nullopt;
}

std::string RecordText(const char* text) { return text == nullptr ? std::string() : std::string(text, strnlen(text, 256)); }

// "cvnhost 1.0.0", then what the plug-in's information record says (or why it cannot be read).
int PrintVersion(const std::string& pluginPath) {
    std::printf("cvnhost %s\n", CVNHOST_VERSION);
    std::string error;
    const auto plugin = OpenPlugin(pluginPath, error);
    if (!plugin) {
        std::printf("plug-in: %s\n", error.c_str());
        return 0;
    }
    const uint32_t v = plugin->record->version;
    std::printf("plug-in %s version %u.%u.%u.%u (0x%08X)", plugin->name.c_str(), v >> 24, (v >> 16) & 0xFF,
                (v >> 8) & 0xFF, v & 0xFF, static_cast<unsigned>(v));
    for (const char* text : {plugin->record->author, plugin->record->copyright}) {
        if (const std::string t = RecordText(text); !t.empty()) std::printf(", %s", t.c_str());
    }
    std::printf("\n  %s\n", pluginPath.c_str());
    dlclose(plugin->handle);
    return 0;
}

// The damaged databases that the plug-in moved aside so far ("HostResource.db.corrupt-<time>").
std::vector<std::string> DamagedDatabases(const std::string& home) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(home.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with("HostResource.db.corrupt-") && name.find('-', 24) == std::string_view::npos)
                names.emplace_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

double SecondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const Options options = ParseOptions(argc, argv);
    if (options.help) {
        PrintUsage();
        return 0;
    }
    if (options.show) {
        cvnclient::ShowOptions show = options.showOptions;
        if (show.home.empty()) show.home = cvnclient::DefaultHomeDirectory(ExecutableDirectory(), CurrentDirectory());
        return cvnclient::RunShow(show);
    }
    const std::string pluginPath =
        options.plugin.empty() ? cvnclient::DefaultPluginPath(ExecutableDirectory()) : options.plugin;
    if (options.version) return PrintVersion(pluginPath);

    // Blocked before any other thread exists, so every thread inherits the mask
    // and the signals wait for WaitForStop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // What cannot run fails before the home is made or touched.
    std::string pluginError;
    const std::optional<Plugin> plugin = OpenPlugin(pluginPath, pluginError);
    if (!plugin) Fail(kExitRuntime, pluginError);
    std::optional<std::u16string> policy;
    if (options.policy) policy = ReadPolicy(*options.policy);

    const std::string home = PrepareHome(options.home.empty() ? cvnclient::DefaultHomeDirectory(ExecutableDirectory(), CurrentDirectory())
                                                           : options.home);
    cvnclient::SetHostHome(home);
    // A store that is not one ends the run before anything reads or seeds it.
    if (const std::string error = cvnclient::CheckAppInfoStore(); !error.empty()) Fail(kExitUsage, error);
    g_statusToStderr = options.print;
    static cvnclient::RunReport report(options.print);  // the plug-in's threads may still log at exit
    report.Observe();
    ConfigureLogging(home, report);
    // Before Load, whose Init starts the forwarder: the options over the home's broker.conf over the system's.
    if (const std::string error =
            cvnclient::ApplyBrokerSettings(home, cvnclient::SystemConfigDirectory(ExecutableDirectory()));
        !error.empty())
        Fail(kExitUsage, error);

    for (const auto& [key, value] : options.sets) {
        const std::string error = cvnclient::SeedAppInfo(key, value);
        if (!error.empty()) Fail(kExitRuntime, "--set " + key + ": " + error);
    }
    // --once starts the first pass at once and makes it complete; the key is
    // read at Load only, so what the home held is put back right after it.
    std::optional<std::optional<std::string>> inventoryNowBefore;
    if (options.once) {
        inventoryNowBefore = cvnclient::ReadAppInfo(kInventoryNowKey);
        const std::string error = cvnclient::SeedAppInfo(kInventoryNowKey, "1");
        if (!error.empty()) Fail(kExitRuntime, std::string("--once: ") + kInventoryNowKey + ": " + error);
    }

    const std::vector<std::string> damagedBefore = DamagedDatabases(home);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int threadsBefore = ThreadCount();
    const int32_t loaded = plugin->load(0);
    Status("Loaded %s version 0x%08X\n", plugin->name.c_str(), static_cast<unsigned>(plugin->record->version));
    if (loaded != 0) std::fprintf(stderr, "cvnhost: Load returned %d\n", static_cast<int>(loaded));
    if (inventoryNowBefore && inventoryNowBefore->value_or("") != "1") {
        // An absent key cannot be removed from the store: empty reads as "not now".
        const std::string error = cvnclient::SeedAppInfo(kInventoryNowKey, inventoryNowBefore->value_or(""));
        if (!error.empty()) std::fprintf(stderr, "cvnhost: %s not put back: %s\n", kInventoryNowKey, error.c_str());
    }

    std::unique_ptr<PolicyDelivery> delivery;
    int stopSignal = 0;  // a stop signal that came during the delivery
    if (policy) {
        const auto subscriber = cvnclient::PolicySubscriber(cvnclient::kHostResourcePolicyPath);
        if (!subscriber) {
            std::fprintf(stderr, "cvnhost: no callback subscribed to %s; policy not delivered\n",
                         cvnclient::kHostResourcePolicyPath);
        } else {
            delivery = std::make_unique<PolicyDelivery>(*subscriber, std::move(*policy));
            stopSignal = delivery->WaitForEndOrSignal(stopSignals);
            if (stopSignal == 0) {
                delivery->Finish(0);
                delivery.reset();
            }
        }
    }

    int exitCode = 0;
    std::string outcome;  // what ended a --once run early
    if (options.once) {
        const double bound = options.forSeconds.value_or(kOnceSeconds);
        cvnclient::InventoryWait wait;
        if (stopSignal != 0) {
            wait.end = cvnclient::InventoryWait::kSignalled;
            wait.signal = stopSignal;
        } else {
            wait = cvnclient::WaitForInventory(bound, kOnceFailingTries, stopSignals);
        }
        char text[160];
        switch (wait.end) {
            case cvnclient::InventoryWait::kInventoryComplete:
                break;
            case cvnclient::InventoryWait::kTablesFailing:
                exitCode = kExitScanStopped;
                std::snprintf(text, sizeof text,
                              "scanning stopped: the tables of HostResource.db cannot be initialised "
                              "(scan state 3 at %u tries in a row)",
                              wait.progress.failingInARow);
                outcome = text;
                break;
            case cvnclient::InventoryWait::kTimedOut:
                exitCode = kExitNoInventory;
                std::snprintf(text, sizeof text, "no complete inventory within %g s (last scan state %d pass %d)",
                              bound, static_cast<int>(wait.progress.lastState), static_cast<int>(wait.progress.lastPass));
                outcome = text;
                break;
            case cvnclient::InventoryWait::kSignalled:
                exitCode = kExitSignalBase + wait.signal;
                outcome = std::string("stopped by ") + SignalName(wait.signal) + " before the inventory was complete";
                break;
        }
        if (!outcome.empty()) {
            const auto counts = report.Snapshot();
            std::string reason;
            if (exitCode == kExitScanStopped && !counts.lastPluginError.empty())
                reason = "; the plug-in says: " + counts.lastPluginError;
            std::fprintf(stderr, "cvnhost: --once: %s%s\n", outcome.c_str(), reason.c_str());
        }
    } else if (stopSignal == 0) {
        WaitForStop(stopSignals, options.forSeconds);
    }

    const int32_t unloaded = plugin->unload();
    if (delivery) delivery->Finish(stopSignal);  // Unload made the callback return and waited for it
    Status("Unloaded\n");
    if (unloaded != 0) std::fprintf(stderr, "cvnhost: Unload returned %d\n", static_cast<int>(unloaded));
    const int threadsAfter = ThreadCount();
    cvnclient::RunReport::Counts counts = report.Snapshot();
    for (const std::string& name : DamagedDatabases(home)) {
        if (!std::binary_search(damagedBefore.begin(), damagedBefore.end(), name)) counts.movedAside.push_back(name);
    }
    const cvnclient::ScanProgress scan = cvnclient::CurrentScanProgress();
    const std::string failures = cvnclient::RunReport::Failures(counts, scan);
    if (threadsAfter > threadsBefore) {
        exitCode = kExitThreads;
        outcome = std::to_string(threadsAfter - threadsBefore) + " thread(s) of the plug-in still running after Unload";
    } else if (exitCode == 0 && !failures.empty()) {
        exitCode = kExitFailures;
    }
    std::string result = exitCode == 0 ? std::string("ok") : outcome.empty() ? failures : outcome;
    if (exitCode == 0 && counts.pluginErrors > 0)
        result += ", with " + std::to_string(counts.pluginErrors) + " plug-in error log line" +
                  (counts.pluginErrors == 1 ? "" : "s");
    if (exitCode != 0) result += " (exit " + std::to_string(exitCode) + ")";
    const std::string summary = cvnclient::RunReport::Summary(counts, scan, SecondsSince(start), result);
    std::fflush(stdout);
    std::fputs(summary.c_str(), stderr);
    if (exitCode == kExitThreads) {
        // Unloading the code of running threads would crash them: leave at once.
        std::fprintf(stderr, "cvnhost: %d thread(s) of the plug-in still running after Unload\n",
                     threadsAfter - threadsBefore);
        std::fflush(stdout);
        _exit(kExitThreads);
    }
    report.StopObserving();
    dlclose(plugin->handle);
    log4cxx::LogManager::shutdown();
    return exitCode;
}
