// The current test run again, alone, in a child process of this test
// executable: for what a process does once (a value read once per process) and
// for permission tests, which mean nothing as root, as an unprivileged user.
// The child gets $CVN_TEST_CHILD and does its part where the test asks
// InTestChild().
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fakes {

inline constexpr const char* kTestChildVariable = "CVN_TEST_CHILD";

inline bool InTestChild() {
    const char* value = std::getenv(kTestChildVariable);
    return value != nullptr && *value != 0;
}

// "Suite.Name" of the running test, as --gtest_filter takes it.
inline std::string CurrentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

inline std::string ThisExecutable() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// The variable that tells a child run as another user where its copy of the build tree is.
inline constexpr const char* kBuildCopyVariable = "CVN_TEST_BUILD_COPY";

// A path of the build tree (a program, a library) as this process reaches it:
// in a child given a copy of the tree, the same path inside the copy.
inline std::string BuiltPath(const std::string& path) {
#ifdef HOSTRES_BUILD_DIR
    const char* copy = std::getenv(kBuildCopyVariable);
    const std::string root = HOSTRES_BUILD_DIR;
    if (copy != nullptr && *copy != 0 && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/')) {
        return copy + path.substr(root.size());
    }
#endif
    return path;
}

// This executable (or `executable`) with the options that run the current test alone.
inline std::vector<std::string> ThisTestCommand(const std::string& executable = {}) {
    const std::string self = executable.empty() ? ThisExecutable() : executable;
    const std::string name = CurrentTestName();
    return {self, "--gtest_filter=" + name, "--gtest_color=no", "--gtest_output="};
}

// The child's variables: its mark, and no sharding of the runner that would
// leave the one test out.
inline std::map<std::string, std::string> TestChildEnvironment(std::map<std::string, std::string> extra = {}) {
    extra[kTestChildVariable] = "1";
    extra["GTEST_TOTAL_SHARDS"] = "1";
    extra["GTEST_SHARD_INDEX"] = "0";
    return extra;
}

struct TestChildResult {
    enum Outcome { kPassed, kFailed, kSkipped, kNotRun } outcome = kNotRun;
    int exitCode = -1;   // -1: it did not exit (killed, or it timed out)
    std::string output;  // standard output and error
};

// Runs `prefix` (e.g. setpriv and its options) + ThisTestCommand(executable) with
// TestChildEnvironment(env), killed after `timeoutSeconds`.
inline TestChildResult RunThisTestInChild(const std::map<std::string, std::string>& env = {},
                                          const std::vector<std::string>& prefix = {}, double timeoutSeconds = 120,
                                          const std::string& executable = {}) {
    std::vector<std::string> args = prefix;
    for (std::string& a : ThisTestCommand(executable)) args.push_back(std::move(a));
    const auto variables = TestChildEnvironment(env);
    TestChildResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        for (const auto& [key, value] : variables) setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    const std::string name = CurrentTestName();
    if (result.output.find("[  SKIPPED ] " + name) != std::string::npos) {
        result.outcome = TestChildResult::kSkipped;
    } else if (result.exitCode == 0 && result.output.find("[       OK ] " + name) != std::string::npos) {
        result.outcome = TestChildResult::kPassed;
    } else if (result.output.find("[ RUN      ] " + name) != std::string::npos) {
        result.outcome = TestChildResult::kFailed;
    }
    return result;
}

inline std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

inline constexpr uid_t kUnprivilegedId = 65534;  // nobody, nogroup

// Whether the unprivileged user can run `path` (every directory above it searchable).
inline bool UnprivilegedCanRun(const std::string& path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
        _exit(dropped && access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A checkout in a directory only root can enter (/root is 0700) holds a build
// tree the unprivileged user cannot reach. The child then runs a copy: this
// executable at its place in the tree, and the programs and libraries of bin/,
// lib/ and testlib/ (their RUNPATHs are $ORIGIN-relative), in `dir`. Returns
// the copy's executable, or empty where this is not a test of the build tree.
inline std::string CopyBuildTreeFor(const std::string& dir) {
#ifdef HOSTRES_BUILD_DIR
    namespace fs = std::filesystem;
    const fs::path root = HOSTRES_BUILD_DIR;
    const fs::path self = ThisExecutable();
    const fs::path relative = self.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return {};
    const fs::path copy = fs::path(dir) / "build";
    std::error_code error;
    fs::create_directories((copy / relative).parent_path(), error);
    fs::copy_file(self, copy / relative, error);
    if (error) return {};
    for (const char* part : {"bin", "lib", "testlib"}) {
        if (fs::is_directory(root / part)) fs::copy(root / part, copy / part, fs::copy_options::recursive, error);
    }
    if (error) return {};
    // Made by root under its umask: the copy becomes the user's own, whatever the modes.
    lchown(copy.c_str(), kUnprivilegedId, kUnprivilegedId);
    for (const auto& entry : fs::recursive_directory_iterator(copy, error)) {
        lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId);
    }
    return (copy / relative).string();
#else
    (void)dir;
    return {};
#endif
}

// For a test of file permissions, which root passes whatever the modes: as
// root it runs the test again in a child as uid and gid 65534 with no
// supplementary groups (util-linux setpriv), with $TMPDIR and $HOME in a
// directory of that user's, and passes, fails or skips as the child does; it
// skips only where setpriv is missing. Where that user cannot reach this
// executable, the child runs a copy of the build tree (CopyBuildTreeFor), and
// the test names what it runs with BuiltPath(). A test calls it first when geteuid() is 0:
//     if (geteuid() == 0) return fakes::RunThisTestUnprivileged();
inline void RunThisTestUnprivileged() {
    if (InTestChild()) {
        FAIL() << "the child of an unprivileged run is still root";
    }
    const std::string setpriv = FindProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "root passes every permission check, and setpriv (util-linux) is missing";
    std::string dir = (std::filesystem::temp_directory_path() / "cvn-unprivileged-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chown(dir.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    const std::string id = std::to_string(kUnprivilegedId);
    std::map<std::string, std::string> env{{"TMPDIR", dir}, {"HOME", dir}};
    std::string executable;
    if (!UnprivilegedCanRun(ThisExecutable())) {
        executable = CopyBuildTreeFor(dir);
        if (executable.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            GTEST_SKIP() << "root passes every permission check, and uid " << id << " cannot reach " << ThisExecutable()
                         << ": build in a directory that user can search";
        }
        env[kBuildCopyVariable] = dir + "/build";
    }
    const TestChildResult r =
        RunThisTestInChild(env, {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"}, 120, executable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    switch (r.outcome) {
        case TestChildResult::kPassed:
            return;
        case TestChildResult::kSkipped:
            GTEST_SKIP() << "skipped as uid " << id << ":\n" << r.output;
        case TestChildResult::kFailed:
            FAIL() << "failed as uid " << id << ":\n" << r.output;
        case TestChildResult::kNotRun:
            FAIL() << "did not run as uid " << id << " (exit " << r.exitCode
                   << "; can that user reach this executable?):\n"
                   << r.output;
    }
}

}  // namespace fakes
