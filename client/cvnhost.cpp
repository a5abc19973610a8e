// cvnhost: loads the host-resource plug-in on a plain Linux machine, with the
// stand-in libraries as its host, and runs it until a signal or --for ends it.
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

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/file.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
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

#include "client/common/AppInfoFile.h"
#include "client/common/Files.h"
#include "client/common/HostControl.h"
#include "client/common/Text.h"
#include "client/common/XmlTable.h"
#include "client/InstallLayout.h"
#include "platform/ThreadNames.h"
#include "platform/abi.h"

namespace {

constexpr int kExitRuntime = 1;  // the plug-in could not be loaded or run
constexpr int kExitUsage = 2;    // bad command line, home directory or input file
constexpr int kExitThreads = 3;  // the plug-in left threads running after Unload

using InfoFn = const void* (*)();
using InterfacesFn = const uint8_t* (*)();
using LoadFn = int32_t (*)(intptr_t);
using UnloadFn = int32_t (*)();

struct Options {
    std::string home;
    std::string plugin;
    std::optional<double> forSeconds;
    std::vector<std::pair<std::string, std::string>> sets;
    std::optional<std::string> policy;
    bool print = false;
};

const char kUsage[] =
    "usage: cvnhost [--home DIR] [--plugin PATH] [--for SECONDS] [--set KEY=VALUE]... [--policy FILE] [--print]\n"
    "  --home DIR        home directory (default: ./var/), created when missing\n"
    "  --plugin PATH     plug-in to load (default: ../lib/libCvnHostResPlugin.so beside this program)\n"
    "  --for SECONDS     unload after this time (default: run until SIGINT or SIGTERM)\n"
    "  --set KEY=VALUE   store an AppInfo value before Load (repeatable)\n"
    "  --policy FILE     deliver this policy document (UTF-8) after Load\n"
    "  --print           print every pushed message\n"
    "A running cvnhost locks its home (file cvnhost.lock in it): a second one on that home exits with code 2.\n";

constexpr const char* kLockFileName = "cvnhost.lock";

[[noreturn]] void Fail(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s\n", message.c_str());
    std::exit(code);
}

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s (cvnhost --help lists the options)\n", message.c_str());
    std::exit(kExitUsage);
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
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--print") {
            options.print = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--home" && name != "--plugin" && name != "--for" && name != "--set" && name != "--policy") {
            UsageError("unknown option '" + arg + "'");
        }
        if (!value) {
            if (i + 1 >= argc) UsageError(name + " needs a value");
            value = argv[++i];
        }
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
        } else {
            const size_t sep = value->find('=');
            if (sep == std::string::npos) UsageError("--set: expected KEY=VALUE, got '" + *value + "'");
            if (sep == 0) UsageError("--set: empty key in '" + *value + "'");
            if (!cvnclient::IsValidUtf8(*value)) UsageError("--set: not UTF-8: '" + *value + "'");
            options.sets.emplace_back(value->substr(0, sep), value->substr(sep + 1));
        }
    }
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
                           name == "log4cxx.properties" || name == "CvnHostSysPatch.ini" ||
                           name.starts_with(cvnclient::kAppInfoFileName) || name.starts_with("HostResource.db") ||
                           name.starts_with(".cvnhost-probe-");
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
            std::printf("Policy delivery to %s interrupted by %s: result %d\n", subscriber_.c_str(),
                        signal == SIGINT ? "SIGINT" : "SIGTERM", static_cast<int>(*result_));
        } else {
            std::printf("Policy delivered to %s: result %d\n", subscriber_.c_str(), static_cast<int>(*result_));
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

void ConfigureLogging(const std::string& home) {
    const std::string properties = cvnclient::JoinPath(home, "log4cxx.properties");
    if (access(properties.c_str(), F_OK) == 0) {
        log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
    } else {
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    }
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

template <class Fn>
Fn Export(void* handle, const std::string& path, const char* name) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        dlclose(handle);
        Fail(kExitRuntime, "plug-in " + path + " does not export " + name);
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const Options options = ParseOptions(argc, argv);

    // Blocked before any other thread exists, so every thread inherits the mask
    // and the signals wait for WaitForStop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string home = PrepareHome(options.home.empty() ? cvnclient::DefaultHomeDirectory(ExecutableDirectory(), CurrentDirectory())
                                                           : options.home);
    cvnclient::SetHostHome(home);
    // A store that is not one ends the run before anything reads or seeds it.
    if (const std::string error = cvnclient::CheckAppInfoStore(); !error.empty()) Fail(kExitUsage, error);
    std::optional<std::u16string> policy;
    if (options.policy) policy = ReadPolicy(*options.policy);
    cvnclient::SetMessagePrinting(options.print);
    ConfigureLogging(home);

    const std::string pluginPath =
        options.plugin.empty() ? cvnclient::DefaultPluginPath(ExecutableDirectory()) : options.plugin;
    struct stat st {};
    if (stat(pluginPath.c_str(), &st) != 0)
        Fail(kExitRuntime, "plug-in not found: " + pluginPath + ": " + std::strerror(errno));
    void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Fail(kExitRuntime, "cannot load plug-in " + pluginPath + ": " + dlerror());
    const auto info = Export<InfoFn>(handle, pluginPath, "TLKTerminalPluginInfoEx");
    Export<InterfacesFn>(handle, pluginPath, "TLKTerminalPluginInterfaces");
    const auto load = Export<LoadFn>(handle, pluginPath, "Load");
    const auto unload = Export<UnloadFn>(handle, pluginPath, "Unload");

    const auto* record = static_cast<const PluginInfoRecord*>(info());
    if (record == nullptr) Fail(kExitRuntime, "plug-in " + pluginPath + " returned no information record");
    if (record->size != sizeof(PluginInfoRecord)) {
        Fail(kExitRuntime, "plug-in " + pluginPath + ": information record of " + std::to_string(record->size) +
                               " bytes, expected " + std::to_string(sizeof(PluginInfoRecord)));
    }
    const std::string name =
        record->name == nullptr ? std::string("(no name)") : std::string(record->name, strnlen(record->name, 256));

    for (const auto& [key, value] : options.sets) {
        const std::string error = cvnclient::SeedAppInfo(key, value);
        if (!error.empty()) Fail(kExitRuntime, "--set " + key + ": " + error);
    }

    const int threadsBefore = ThreadCount();
    const int32_t loaded = load(0);
    std::printf("Loaded %s version 0x%08X\n", name.c_str(), static_cast<unsigned>(record->version));
    if (loaded != 0) std::fprintf(stderr, "cvnhost: Load returned %d\n", static_cast<int>(loaded));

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

    if (stopSignal == 0) WaitForStop(stopSignals, options.forSeconds);

    const int32_t unloaded = unload();
    if (delivery) delivery->Finish(stopSignal);  // Unload made the callback return and waited for it
    std::printf("Unloaded\n");
    if (unloaded != 0) std::fprintf(stderr, "cvnhost: Unload returned %d\n", static_cast<int>(unloaded));
    const int threadsAfter = ThreadCount();
    if (threadsAfter > threadsBefore) {
        // Unloading the code of running threads would crash them: leave at once.
        std::fprintf(stderr, "cvnhost: %d thread(s) of the plug-in still running after Unload\n",
                     threadsAfter - threadsBefore);
        std::fflush(stdout);
        _exit(kExitThreads);
    }
    dlclose(handle);
    log4cxx::LogManager::shutdown();
    return 0;
}
