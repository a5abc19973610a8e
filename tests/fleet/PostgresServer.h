// A PostgreSQL server of the test's own: initdb and postgres from Debian's
// postgresql package (/usr/lib/postgresql/*/bin), a data directory in a fresh
// temporary directory, 127.0.0.1 on a free port, trust logins for the user
// "fleet". As root the server runs as nobody (setpriv, as tests/fakes/ChildTest.h
// drops privileges), since PostgreSQL refuses to run as root. One server per test
// executable: see FleetPostgresTest.cpp. Used by bench/fleet too (no gtest here).
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fleettest {

class PostgresServer {
public:
    static constexpr uid_t kServerUser = 65534;  // nobody, nogroup, as the project's unprivileged runs

    static std::string FindProgram(const std::string& name) {
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            const std::string candidate = std::string(dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    // The directory of initdb and postgres, or "" when PostgreSQL is not installed.
    static std::string BinDirectory() {
        namespace fs = std::filesystem;
        std::error_code error;
        std::string best;
        for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
            const fs::path bin = entry.path() / "bin";
            if (access((bin / "initdb").c_str(), X_OK) == 0 && access((bin / "postgres").c_str(), X_OK) == 0 &&
                bin.string() > best)
                best = bin.string();
        }
        return best;
    }

    // Starts the server; false with why() set when it cannot.
    bool Start() {
        bin_ = BinDirectory();
        if (bin_.empty()) {
            why_ = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres; scripts/deps.sh installs it)";
            return false;
        }
        asRoot_ = geteuid() == 0;
        // As root $TMPDIR may be a directory the server's user cannot enter; /tmp it can.
        const std::filesystem::path base =
            asRoot_ ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
        dir_ = (base / "fleet-pg-XXXXXX").string();
        if (mkdtemp(dir_.data()) == nullptr) return Fail("mkdtemp failed");
        if (asRoot_) {
            if (FindProgram("setpriv").empty()) return Fail("as root the server needs setpriv (util-linux)");
            if (chown(dir_.c_str(), kServerUser, kServerUser) != 0) return Fail("chown failed");
        }
        const std::string data = dir_ + "/data";
        const int initdb = Wait(Spawn(
            {bin_ + "/initdb", "-D", data, "-U", "fleet", "-A", "trust", "--no-locale", "-E", "UTF8", "--no-sync"},
            dir_ + "/initdb.log"));
        if (initdb != 0) return Fail("initdb failed:\n" + Log("initdb.log"));
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            pid_ = Spawn({bin_ + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_, "-c",
                          "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                          "full_page_writes=off", "-c", "max_connections=20"},
                         dir_ + "/server.log");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                if (PQping(Url("postgres").c_str()) == PQPING_OK) return true;
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            Stop();
        }
        return Fail("postgres did not start:\n" + Log("server.log"));
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);  // a fast shutdown
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    ~PostgresServer() {
        Stop();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    std::string Url(const std::string& database) const {
        return "postgresql://fleet@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // A new empty database of the server, for one test.
    std::string NewDatabase() {
        const std::string name = "fleet_" + std::to_string(++databases_);
        PGconn* conn = PQconnectdb(Url("postgres").c_str());
        PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        PQfinish(conn);
        return ok ? Url(name) : std::string();
    }

    const std::string& why() const { return why_; }

private:
    bool Fail(const std::string& why) {
        why_ = why;
        return false;
    }

    std::string Log(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
        if (fd >= 0) close(fd);
        return port;
    }

    // The program as the server's user, its output in `log`; the server ends with this process.
    pid_t Spawn(std::vector<std::string> args, const std::string& log) {
        if (asRoot_) {
            const std::string id = std::to_string(kServerUser);
            args.insert(args.begin(), {FindProgram("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                       "--pdeathsig=INT", "--"});
        }
        const pid_t pid = fork();
        if (pid != 0) return pid;
        if (!asRoot_) prctl(PR_SET_PDEATHSIG, SIGINT);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (asRoot_ && fchown(out, kServerUser, kServerUser) != 0) _exit(126);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

    static int Wait(pid_t pid) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string bin_, dir_, why_;
    bool asRoot_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    int databases_ = 0;
};

}  // namespace fleettest
