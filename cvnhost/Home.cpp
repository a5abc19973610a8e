#include "cvnhost/Home.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/AppInfoFile.h"
#include "common/Files.h"
#include "cvnhost/InstallLayout.h"
#include "cvnhost/RunLog.h"

namespace cvnclient {
namespace {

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

}  // namespace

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

std::string HomeOrDefault(const std::string& requested) {
    return requested.empty() ? DefaultHomeDirectory(ExecutableDirectory(), CurrentDirectory()) : requested;
}

namespace {

// The names cvnhost, the libraries and the plug-in keep in a home.
bool IsHomeFile(std::string_view name) {
    return name == kLockFileName || name == "mq" || name == "audit.log" || name == "collector-cache" ||
           name == "broker.conf" || name == "log4cxx.properties" || name == "CvnHostSysPatch.ini" ||
           name.starts_with(kAppInfoFileName) || name.starts_with("HostResource.db") ||
           name.starts_with(".cvnhost-probe-") || name.starts_with("terminal-id");
}

std::string OwnerName(uid_t uid) {
    const passwd* user = getpwuid(uid);
    return (user != nullptr ? std::string(user->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

// What makes an entry of the home unsafe to use; "" when it is not. A link is
// never followed (it could point the files of a run anywhere), and as root an
// entry of another user's is not used (its content could point there too).
std::string UnsafeEntry(int dir, const std::string& shown, const char* name, bool asRoot) {
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dir, name, target, sizeof target - 1);
        return shown + " is a symbolic link" +
               (n > 0 ? " (to " + std::string(target, static_cast<size_t>(n)) + ")" : "") +
               ", which cvnhost does not follow: put the file itself there, or remove the link";
    }
    if (asRoot && st.st_uid != 0)
        return shown + " belongs to " + OwnerName(st.st_uid) +
               ", not to root: as root, cvnhost uses no file of another user's; remove it or give it to root";
    return {};
}

// The entries of the directory `path` (named `shown` in messages, "" for the
// home) that cvnhost would use (all of them when `all`): the first unsafe one,
// else "". `ours` tells whether it holds nothing else.
std::string CheckEntries(const std::string& path, const std::string& shown, bool all, bool& ours) {
    ours = true;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return {};
    std::string problem;
    std::vector<std::string> folders;
    const bool asRoot = geteuid() == 0;  // asked once: a spool holds many files
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!all && !IsHomeFile(name)) {
            ours = false;
            continue;
        }
        const std::string named = shown.empty() ? std::string(name) : shown + "/" + std::string(name);
        problem = UnsafeEntry(dirfd(dir), named, entry->d_name, asRoot);
        if (!problem.empty()) break;
        // The spool with its refused/ and the collector's cache: their files are
        // opened and moved by name too.
        if (name == "mq" || name == "collector-cache" || name == "refused") folders.push_back(named);
    }
    closedir(dir);
    for (const std::string& folder : folders) {
        if (!problem.empty()) break;
        const std::string full = path + "/" + folder.substr(folder.rfind('/') + 1);
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool ignored = true;
        problem = CheckEntries(full, folder, true, ignored);
    }
    return problem;
}

}  // namespace

std::string PrepareHome(const std::string& requested) {
    const std::string what = "home directory " + requested + ": ";
    struct stat existing {};
    const bool existed = stat(requested.c_str(), &existing) == 0;
    if (existed && !S_ISDIR(existing.st_mode)) Fail(kExitUsage, what + "exists and is not a directory");
    // As root, a home that another user controls could point root's writes
    // anywhere (links, or a spool with links inside): it is not used at all.
    if (existed && geteuid() == 0 && existing.st_uid != 0)
        Fail(kExitUsage, what + "belongs to " + OwnerName(existing.st_uid) +
                             ": as root, cvnhost does not use a home that another user controls; give root a home of "
                             "its own (--home), or run cvnhost as that user");
    bool created = false;
    if (!MakeDirectories(requested, created)) Fail(kExitUsage, what + "cannot be created: " + std::strerror(errno));
    char resolved[PATH_MAX];
    if (realpath(requested.c_str(), resolved) == nullptr) Fail(kExitUsage, what + std::strerror(errno));
    const std::string home = resolved;
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kExitUsage, what + "not a directory");
    if (DIR* dir = opendir(home.c_str())) {
        closedir(dir);
    } else {
        Fail(kExitUsage, what + "cannot be read: " + std::strerror(errno));
    }
    // Before anything in it is touched: nothing of a run goes through a link.
    bool ours = true;
    if (const std::string problem = CheckEntries(home, "", false, ours); !problem.empty())
        Fail(kExitUsage, "home directory " + home + ": " + problem);
    // An existing directory is made private only when it holds nothing but what
    // cvnhost and the plug-in keep there: one that is also used for other things
    // (a user's home, /var, ...) keeps its mode.
    ours = ours || created;
    const unsigned mode = st.st_mode & 07777;
    const bool othersWrite = (mode & 022) != 0;
    if (geteuid() == 0 && othersWrite && !ours) {
        char text[32];
        std::snprintf(text, sizeof text, "%04o", mode);
        Fail(kExitUsage, "home directory " + home + " is mode " + text +
                             " and holds files that are not cvnhost's: as root, cvnhost does not use a home that "
                             "others may write to; give root a home of its own (--home), or make this one 0700");
    }

    // Held until the process ends: the kernel drops it then, also after kill -9.
    static FileLock lock;
    const std::string lockPath = JoinPath(home, kLockFileName);
    lock = LockExclusively(lockPath);
    if (lock.outcome == FileLock::kBusy) {
        Fail(kExitUsage,
             "home directory " + home + " is in use by " +
                 (lock.holder > 0 ? "cvnhost process " + std::to_string(lock.holder) : std::string("another process")) +
                 " (it holds the lock of " + lockPath + "); one cvnhost per home");
    }
    if (lock.outcome != FileLock::kTaken) Fail(kExitUsage, what + "cannot be locked: " + lock.error);

    std::string probe = JoinPath(home, ".cvnhost-probe-XXXXXX");
    const int fd = mkstemp(probe.data());
    if (fd < 0) Fail(kExitUsage, what + "cannot be written: " + std::strerror(errno));
    close(fd);
    unlink(probe.c_str());

    if ((mode & 077) != 0) {
        char text[160];
        if (ours && st.st_uid == geteuid() && chmod(home.c_str(), 0700) == 0) {
            std::snprintf(text, sizeof text, "was mode %04o, made 0700 (it holds private data)", mode);
        } else {
            std::snprintf(text, sizeof text, "is mode %04o and %s: left as it is", mode,
                          st.st_uid != geteuid() ? "owned by another user" : "holds files that are not cvnhost's");
        }
        std::fprintf(stderr, "cvnhost: home directory %s %s\n", home.c_str(), text);
        // Others could write to it until now: what they may have put there is looked at again.
        if (othersWrite) {
            if (const std::string problem = CheckEntries(home, "", false, ours); !problem.empty())
                Fail(kExitUsage, "home directory " + home + ": " + problem);
        }
    }
    return home;
}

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

}  // namespace cvnclient
