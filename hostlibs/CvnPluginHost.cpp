// The host link of the stand-in host: the function table behind g_TelkinPluginLink,
// the registry of callbacks and the named host functions the plug-in calls.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/AppInfoFile.h"
#include "common/Files.h"
#include "common/HostControl.h"
#include "common/Text.h"
#include "contract/abi.h"

namespace {

// AppInfo keys that hold the answers of the device and level lists.
constexpr const char* kDeviceListKey = "Host/DeviceList";
constexpr const char* kLevelListKey = "Host/LevelList";

struct Registry {
    std::mutex mutex;
    std::map<std::string, HostCallback> callbacks;
    std::map<std::string, std::string> policySubscribers;  // policy path -> callback name
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static destructor that may still call in
    return *registry;
}

int32_t RegisterFunc(const char* name, HostCallback callback) {
    if (name == nullptr || *name == 0) return -1;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (callback == nullptr) {
        r.callbacks.erase(name);
    } else {
        r.callbacks[name] = callback;
    }
    return 0;
}

int32_t GetAppInfoW(intptr_t a1, intptr_t a2) {
    const auto* key = reinterpret_cast<const char16_t*>(a1);
    auto** out = reinterpret_cast<char16_t**>(a2);
    if (key == nullptr || out == nullptr) return -1;
    const auto value = cvnclient::ReadAppInfo(cvnclient::Utf16ToUtf8(cvnclient::U16View(key)));
    if (!value) return 1;
    const std::u16string wide = cvnclient::Utf8ToUtf16(*value);
    // Released by the caller with _KM3316_Free (free).
    auto* copy = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (copy == nullptr) return -1;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    *out = copy;
    return 0;
}

int32_t SetAppInfoW(intptr_t a1, intptr_t a2) {
    const auto* key = reinterpret_cast<const char16_t*>(a1);
    const auto* value = reinterpret_cast<const char16_t*>(a2);
    if (key == nullptr || *key == 0 || value == nullptr) return -1;
    const std::string error = cvnclient::WriteAppInfo(cvnclient::Utf16ToUtf8(cvnclient::U16View(key)),
                                                      cvnclient::Utf16ToUtf8(cvnclient::U16View(value)));
    // Said once while the same failure lasts: a broken store refuses every write of every pass.
    static std::mutex mutex;
    static std::string lastError;
    std::lock_guard<std::mutex> lock(mutex);
    if (!error.empty() && error != lastError) std::fprintf(stderr, "cvnhost: AppInfo not written: %s\n", error.c_str());
    lastError = error;
    return error.empty() ? 0 : -1;
}

// Fills the caller's buffer with at most capacity-1 units of the list and a NUL.
int32_t GetList(const char* key, intptr_t a1, intptr_t a2) {
    auto* buffer = reinterpret_cast<char16_t*>(a1);
    auto* capacity = reinterpret_cast<int32_t*>(a2);
    if (buffer == nullptr || capacity == nullptr || *capacity <= 0) return -1;
    const auto value = cvnclient::ReadAppInfo(key);
    if (!value) return 1;
    const std::u16string wide = cvnclient::Utf8ToUtf16(*value);
    size_t n = std::min(wide.size(), static_cast<size_t>(*capacity) - 1);
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;  // keep pairs whole
    std::memcpy(buffer, wide.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    return 0;
}

const char* OperationName(int32_t operation) {
    switch (operation) {
        case 0:
            return "added";
        case 1:
            return "changed";
        case 2:
            return "removed";
        default:
            return "unknown";
    }
}

const char* ItemKindName(int32_t kind) {
    switch (kind) {
        case 1:
            return "service";
        case 2:
            return "driver";
        case 3:
            return "autorun item";
        case 4:
            return "browser plug-in";
        case 5:
            return "network service provider";
        case 6:
            return "logon item";
        case 7:
            return "scheduled job";
        default:
            return "unknown";
    }
}

// A fixed-width ANSI field as a quoted UTF-8 text, read only within its width.
std::string FieldText(const char* field, size_t width) {
    const std::string ansi(field, strnlen(field, width));
    auto utf8 = cvnclient::Convert(cvnclient::AnsiCodePageName().c_str(), "UTF-8", ansi);
    const std::string& text = utf8 ? *utf8 : ansi;
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// The host does not take changes over; it only shows what it was handed.
int32_t ConfigChanged(intptr_t a1, intptr_t a2) {
    const auto* block = reinterpret_cast<const ConfigChangeBlock*>(a1);
    const auto* header = reinterpret_cast<const ConfigChangeHeader*>(a2);
    if (block == nullptr || header == nullptr) {
        cvnclient::WriteDebugLine("HostConfig/ConfigChanged: missing change block or header, not taken over");
        return -1;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "HostConfig/ConfigChanged: operation %" PRId32 " (%s), item kind %" PRId32 " (%s), %" PRIu32
                  " item(s)",
                  header->operation, OperationName(header->operation), header->itemKind, ItemKindName(header->itemKind),
                  block->countLow);
    std::string line = head;
    if (block->countHigh != 0) {
        line += ", count high word set: items not read";
    } else if (block->countLow > 0 && block->items == nullptr) {
        line += ", no item array";
    } else {
        for (uint32_t i = 0; i < block->countLow; ++i) {
            const ConfigChangeItem* item = block->items[i];
            line += "; [" + std::to_string(i) + "] ";
            if (item == nullptr) {
                line += "null";
                continue;
            }
            line += "kind " + std::to_string(item->itemKind) + " " + FieldText(item->text4, sizeof item->text4) + " " +
                    FieldText(item->text524, sizeof item->text524) + " " +
                    FieldText(item->text784, sizeof item->text784) + " " +
                    FieldText(item->text1304, sizeof item->text1304);
        }
    }
    line += "; answer 0 (not taken over)";
    cvnclient::WriteDebugLine(line);
    return 0;
}

// What the plug-in told so far, and an eventfd that a waiter polls beside its
// signals; written after every report.
struct ScanTracker {
    std::mutex mutex;
    cvnclient::ScanProgress progress;
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

ScanTracker& TheScanTracker() {
    static ScanTracker* tracker = new ScanTracker;  // the plug-in's thread may report during exit
    return *tracker;
}

// The plug-in's progress, for whoever watches the host (cvnhost --once and the
// tests wait for the end of the first inventory). The arguments are 32-bit
// values, not pointers.
int32_t ScanState(intptr_t a1, intptr_t a2) {
    const auto state = static_cast<int32_t>(a1);
    const auto pass = static_cast<int32_t>(a2);
    ScanTracker& tracker = TheScanTracker();
    bool changed;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        cvnclient::ScanProgress& p = tracker.progress;
        // A line when the state changes, not at every pass (a service would log
        // one every 10 s): the first pass, the first complete inventory, the
        // tables failing and working again.
        changed = state == 2   ? p.inventoryPass == 0
                  : state == 3 ? p.lastState != 3
                               : p.lastState == 0 || p.lastState == 3;
        p.lastState = state;
        p.lastPass = pass;
        if (state == 3) {
            ++p.failingInARow;
            ++p.failingReports;
        } else {
            p.failingInARow = 0;
        }
        if (state == 2 && p.inventoryPass == 0) p.inventoryPass = pass > 0 ? pass : 1;
    }
    if (changed) std::fprintf(stderr, "cvnhost: scan state %" PRId32 " pass %" PRId32 "\n", state, pass);
    if (tracker.event >= 0) {
        const uint64_t one = 1;
        while (write(tracker.event, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int32_t PlyRegisterInterface(intptr_t a1, intptr_t a2) {
    const auto* path = reinterpret_cast<const char*>(a1);
    const auto* callbackName = reinterpret_cast<const char*>(a2);
    if (path == nullptr || *path == 0 || callbackName == nullptr || *callbackName == 0) return -1;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.policySubscribers[path] = callbackName;
    return 0;
}

int32_t CallFunc(const char* name, intptr_t a1, intptr_t a2) {
    if (name == nullptr) return -1;
    if (std::strcmp(name, "Telkin_AppInfo/GetAppInfoW") == 0) return GetAppInfoW(a1, a2);
    if (std::strcmp(name, "Telkin_AppInfo/SetAppInfoW") == 0) return SetAppInfoW(a1, a2);
    if (std::strcmp(name, "Telkin_AppInfo/GetDeviceList") == 0) return GetList(kDeviceListKey, a1, a2);
    if (std::strcmp(name, "Telkin_AppInfo/GetLevelList") == 0) return GetList(kLevelListKey, a1, a2);
    if (std::strcmp(name, "HostConfig/ConfigChanged") == 0) return ConfigChanged(a1, a2);
    if (std::strcmp(name, "CvnTelkin/PlyRegisterInterface") == 0) return PlyRegisterInterface(a1, a2);
    if (std::strcmp(name, "HostRes/ScanState") == 0) return ScanState(a1, a2);
    return -1;
}

void* const* BuildTable() {
    static void* table[16] = {};
    table[kHostLinkRegisterFunc] = reinterpret_cast<void*>(static_cast<RegisterFuncFn>(&RegisterFunc));
    table[kHostLinkCallFunc] = reinterpret_cast<void*>(static_cast<CallFuncFn>(&CallFunc));
    return table;
}

}  // namespace

extern "C" {
CVN_EXPORT TelkinPluginLink g_TelkinPluginLink = {BuildTable()};
}

namespace cvnclient {

void SetHostHome(const std::string& dir) { setenv("CVN_HOST_HOME", dir.c_str(), 1); }

std::string SeedAppInfo(const std::string& key, const std::string& value) { return WriteAppInfo(key, value); }

std::optional<std::string> PolicySubscriber(const std::string& policyPath) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.policySubscribers.find(policyPath);
    if (it == r.policySubscribers.end()) return std::nullopt;
    return it->second;
}

ScanProgress CurrentScanProgress() {
    ScanTracker& tracker = TheScanTracker();
    std::lock_guard<std::mutex> lock(tracker.mutex);
    return tracker.progress;
}

InventoryWait WaitForInventory(double seconds, uint32_t failingTries, const sigset_t& stopSignals) {
    ScanTracker& tracker = TheScanTracker();
    const int64_t deadline = MonotonicMs() + static_cast<int64_t>(std::ceil(std::max(seconds, 0.0) * 1000));
    const int signalled = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    InventoryWait wait;
    for (;;) {
        wait.progress = CurrentScanProgress();
        if (wait.progress.inventoryPass > 0) {
            wait.end = InventoryWait::kInventoryComplete;
            break;
        }
        if (failingTries > 0 && wait.progress.failingInARow >= failingTries) {
            wait.end = InventoryWait::kTablesFailing;
            break;
        }
        if (signalled >= 0) {
            signalfd_siginfo info{};
            if (read(signalled, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                wait.end = InventoryWait::kSignalled;
                wait.signal = static_cast<int>(info.ssi_signo);
                break;
            }
        }
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            wait.end = InventoryWait::kTimedOut;
            break;
        }
        pollfd fds[2] = {{tracker.event, POLLIN, 0}, {signalled, POLLIN, 0}};
        // Without an eventfd or a signalfd, look again every 100 ms.
        const bool pollable = tracker.event >= 0 && signalled >= 0;
        const int timeout = static_cast<int>(std::min<int64_t>(left, pollable ? INT32_MAX : 100));
        if (poll(fds, pollable ? 2 : 0, timeout) < 0 && errno != EINTR) {
            wait.end = InventoryWait::kTimedOut;
            break;
        }
        if (tracker.event >= 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = read(tracker.event, &count, sizeof count);
        }
    }
    if (signalled >= 0) close(signalled);
    return wait;
}

std::optional<int32_t> InvokeRegistered(const std::string& name, intptr_t argument) {
    HostCallback callback = nullptr;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.callbacks.find(name);
        if (it != r.callbacks.end()) callback = it->second;
    }
    // Called without the lock: the callback may register further functions.
    if (callback == nullptr) return std::nullopt;
    return callback(argument);
}

}  // namespace cvnclient
