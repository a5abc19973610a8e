// Helpers of the stand-in host's tests: temporary homes, child processes with
// captured output, and the stand-in libraries opened with dlopen.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/ChildTest.h"

namespace clienttest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "cvnclient-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

// A child process with its standard output and error captured through pipes.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
            const std::string& cwd = {}) {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        start_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
            for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads output until stdout contains `text` or `seconds` pass; true when it appeared.
    bool WaitForOutput(const std::string& text, double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        while (result_.out.find(text) == std::string::npos) {
            if (!Pump(deadline)) return result_.out.find(text) != std::string::npos;
        }
        return true;
    }

    void Signal(int sig) { kill(pid_, sig); }

    // What the child wrote so far.
    const std::string& Out() const { return result_.out; }
    const std::string& Err() const { return result_.err; }
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    // Both pipes are closed: the child (and whatever inherited them) has ended.
    bool OutputClosed() const { return out_ < 0 && err_ < 0; }

    // Reads output while it waits until done() holds, checked at least every
    // `intervalMs`; false when `seconds` passed first.
    template <class Done>
    bool PollUntil(Done done, double seconds, int intervalMs = 2) {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            if (done()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto step = std::min(deadline, now + std::chrono::milliseconds(intervalMs));
            if (!Pump(step) && OutputClosed()) std::this_thread::sleep_until(step);
        }
    }

    // Waits for the end (killing the child after `seconds`) and returns what it did.
    ProcessResult Wait(double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        while (Pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0) {  // still open at the deadline
            result_.timedOut = true;
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
        result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        return result_;
    }

private:
    // One round of reading; false when both pipes are closed or the deadline passed.
    bool Pump(std::chrono::steady_clock::time_point deadline) {
        if (out_ < 0 && err_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n <= 0) return n < 0 && errno == EINTR;
        ReadFrom(fds[0], out_, result_.out);
        ReadFrom(fds[1], err_, result_.err);
        return true;
    }

    static void ReadFrom(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
    ProcessResult result_;
    std::chrono::steady_clock::time_point start_;
};

inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}, const std::string& cwd = {},
                                double timeoutSeconds = 60) {
    Process p(args, env, cwd);
    return p.Wait(timeoutSeconds);
}

// One stand-in library from the build, opened once for the whole test process.
class Library {
public:
    explicit Library(const std::string& fileName) {
        const std::string path = std::string(CLIENT_LIB_DIR) + "/" + fileName;
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    }
    template <class Fn>
    Fn Get(const char* name) const {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<Fn>(symbol);
    }
    void* Symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_ = nullptr;
};

}  // namespace clienttest
