// Every thread the plug-in starts carries a name beginning "hostres-": operators
// see which thread is which (`top -H`, `ps -T`), and a host can count the
// plug-in's threads without counting its own or a runtime's (a sanitizer keeps a
// thread of its own, started when the first thread is).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hostres {

inline constexpr char kThreadNamePrefix[] = "hostres-";

// Starts `fn` on a thread named kThreadNamePrefix + `name`. The starter names
// it before returning, so it is counted as soon as its start returns; the
// threads it starts in turn inherit its name until they are given their own.
template <size_t N, class Fn>
std::thread StartNamedThread(const char (&name)[N], Fn&& fn) {
    static_assert(sizeof kThreadNamePrefix - 1 + N - 1 <= 15, "Linux keeps 15 bytes of a thread's name");
    std::thread thread(std::forward<Fn>(fn));
    char full[sizeof kThreadNamePrefix - 1 + N];
    std::memcpy(full, kThreadNamePrefix, sizeof kThreadNamePrefix - 1);
    std::memcpy(full + sizeof kThreadNamePrefix - 1, name, N);
    // A thread that has already ended cannot be named; it is not counted either.
    pthread_setname_np(thread.native_handle(), full);
    return thread;
}

// The names of this process's threads that begin with kThreadNamePrefix; a
// thread that ends while they are read is left out.
inline std::vector<std::string> NamedThreads() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char comm[32];
        const ssize_t got = read(fd, comm, sizeof comm);
        close(fd);
        if (got <= 0) continue;
        std::string name(comm, static_cast<size_t>(got));
        if (name.back() == '\n') name.pop_back();
        if (name.compare(0, sizeof kThreadNamePrefix - 1, kThreadNamePrefix) == 0) names.push_back(std::move(name));
    }
    closedir(tasks);
    return names;
}

inline size_t CountNamedThreads() { return NamedThreads().size(); }

}  // namespace hostres
