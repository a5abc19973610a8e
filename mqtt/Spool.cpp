#include "mqtt/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Files.h"
#include "mqtt/Protocol.h"

namespace cvnclient::mqtt {

bool ParseSpoolName(const std::string& name, uint64_t& seq, std::string& type) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 20 || digits >= name.size() || name[digits] != '_') return false;
    if (name.size() < digits + 1 + 1 + 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint64_t d = static_cast<uint64_t>(name[i] - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    if (value == 0 || value > kMaxSequence) return false;
    seq = value;
    type = name.substr(digits + 1, name.size() - digits - 1 - 4);
    return true;
}

std::string SpoolQueue::PathOf(const std::string& name) const { return JoinPath(directory_, name); }

void SpoolQueue::Scan() {
    lastScan_ = std::chrono::steady_clock::now();
    std::map<uint64_t, std::string> found;
    if (DIR* dir = opendir(directory_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            uint64_t seq = 0;
            std::string type;
            if (ParseSpoolName(entry->d_name, seq, type)) found.emplace(seq, entry->d_name);
        }
        closedir(dir);
    }
    std::lock_guard lock(mutex_);
    waiting_.merge(found);
}

void SpoolQueue::Add(uint64_t seq, const std::string& name) {
    std::lock_guard lock(mutex_);
    waiting_.emplace(seq, name);
}

bool SpoolQueue::Oldest(const std::function<bool(uint64_t)>& passOver, uint64_t& seq, std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [s, n] : waiting_) {
        if (passOver(s)) continue;
        seq = s;
        name = n;
        return true;
    }
    return false;
}

void SpoolQueue::Forget(uint64_t seq) {
    std::lock_guard lock(mutex_);
    waiting_.erase(seq);
}

std::optional<std::string> SpoolQueue::Read(const std::string& name) const { return ReadWholeFile(PathOf(name)); }

std::string SpoolQueue::Remove(const std::string& name) const {
    if (unlink(PathOf(name).c_str()) == 0 || errno == ENOENT) return {};
    return std::strerror(errno);
}

std::optional<std::string> SpoolQueue::SetAside(const std::string& name, const std::string& reason,
                                                std::string& error) const {
    const std::string folder = PathOf(kRefusedFolder);
    if (!EnsurePrivateDirectory(folder)) {
        error = "cannot make " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A name refused before (a spool whose numbering started again) keeps its file: the new one gets a suffix.
    std::string target = name;
    struct stat st {};
    for (int n = 1; n < 1000 && lstat(JoinPath(folder, target).c_str(), &st) == 0; ++n)
        target = name + "." + std::to_string(n);
    const std::string to = JoinPath(folder, target);
    // The reason first: a crash between the two leaves the message in line, to be refused again.
    if (std::string problem = ReplaceFileAtomically(to + ".reason", reason, 0600); !problem.empty()) {
        error = problem;
        return std::nullopt;
    }
    if (rename(PathOf(name).c_str(), to.c_str()) != 0) {
        error = "cannot move it to " + folder + ": " + std::strerror(errno);
        unlink((to + ".reason").c_str());
        return std::nullopt;
    }
    chmod(to.c_str(), 0600);
    SyncDirectory(folder);
    SyncDirectory(directory_);
    return std::string(kRefusedFolder) + "/" + target;
}

}  // namespace cvnclient::mqtt
