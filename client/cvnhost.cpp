// cvnhost: loads the host-resource plug-in on a plain Linux machine, with the
// stand-in libraries as its host, and runs it until a signal or --for ends it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/file.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/common/Files.h"
#include "client/common/HostControl.h"
#include "client/common/Text.h"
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
    "  --print           print every pushed message\n";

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

// mkdir -p: every missing directory of the path is created.
bool MakeDirectories(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Creates the home when missing and makes sure it can be listed and written.
std::string PrepareHome(const std::string& requested) {
    const std::string what = "home directory " + requested + ": ";
    struct stat existing {};
    if (stat(requested.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
        Fail(kExitUsage, what + "exists and is not a directory");
    if (!MakeDirectories(requested)) Fail(kExitUsage, what + "cannot be created: " + std::strerror(errno));
    char resolved[PATH_MAX];
    if (realpath(requested.c_str(), resolved) == nullptr) Fail(kExitUsage, what + std::strerror(errno));
    const std::string home = resolved;
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kExitUsage, what + "not a directory");
    DIR* dir = opendir(home.c_str());
    if (dir == nullptr) Fail(kExitUsage, what + "cannot be read: " + std::strerror(errno));
    closedir(dir);
    std::string probe = cvnclient::JoinPath(home, ".cvnhost-probe-XXXXXX");
    const int fd = mkstemp(probe.data());
    if (fd < 0) Fail(kExitUsage, what + "cannot be written: " + std::strerror(errno));
    close(fd);
    unlink(probe.c_str());
    return home;
}

std::u16string ReadPolicy(const std::string& path) {
    const auto content = cvnclient::ReadWholeFile(path);
    if (!content) Fail(kExitUsage, "cannot read policy file " + path + ": " + std::strerror(errno));
    std::string_view text = *content;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // the wide text carries no byte-order mark
    if (!cvnclient::IsValidUtf8(text)) Fail(kExitUsage, "policy file " + path + " is not UTF-8");
    return cvnclient::Utf8ToUtf16(text);
}

void ConfigureLogging(const std::string& home) {
    const std::string properties = cvnclient::JoinPath(home, "log4cxx.properties");
    if (access(properties.c_str(), F_OK) == 0) {
        log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
    } else {
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    }
}

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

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

    const std::string home = PrepareHome(options.home.empty() ? CurrentDirectory() + "/var" : options.home);
    std::optional<std::u16string> policy;
    if (options.policy) policy = ReadPolicy(*options.policy);
    cvnclient::SetHostHome(home);
    cvnclient::SetMessagePrinting(options.print);
    ConfigureLogging(home);

    const std::string pluginPath =
        options.plugin.empty() ? ExecutableDirectory() + "/../lib/libCvnHostResPlugin.so" : options.plugin;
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

    if (policy) {
        const auto subscriber = cvnclient::PolicySubscriber(cvnclient::kHostResourcePolicyPath);
        std::optional<int32_t> result;
        if (subscriber) result = cvnclient::InvokeRegistered(*subscriber, reinterpret_cast<intptr_t>(policy->c_str()));
        if (!subscriber) {
            std::fprintf(stderr, "cvnhost: no callback subscribed to %s; policy not delivered\n",
                         cvnclient::kHostResourcePolicyPath);
        } else if (!result) {
            std::fprintf(stderr, "cvnhost: callback %s is subscribed but not registered; policy not delivered\n",
                         subscriber->c_str());
        } else {
            std::printf("Policy delivered to %s: result %d\n", subscriber->c_str(), static_cast<int>(*result));
        }
    }

    WaitForStop(stopSignals, options.forSeconds);

    const int32_t unloaded = unload();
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
