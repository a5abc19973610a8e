// A real mosquitto broker for tests, on 127.0.0.1 and a free port, in a temporary
// directory of its own (removed at the end). Header only; needs /usr/sbin/mosquitto,
// mosquitto_passwd and openssl (scripts/deps.sh installs them). Shared by the tests
// of the forwarder and of the receiver: keep this API small and stable.
//
//   MosquittoBroker::Options options;    // defaults: plain listener, anonymous clients allowed
//   options.tls = true;                  // TLS listener; CA and server certificate made by openssl
//   options.requireClientCertificate = true;   // TLS clients must show a certificate of CaFile()
//   options.users = {{"alice", "secret"}};     // a password file; anonymous clients refused
//   MosquittoBroker broker(options);     // writes the files; does not start
//   ASSERT_EQ(broker.Start(), "");       // "" once the port accepts connections, else why not
//   broker.Stop();                       // SIGTERM and wait: sessions and queues are saved
//   broker.Start();                      // again, same port, same saved state
//   broker.Kill();                       // SIGKILL: what was not saved is lost
//   broker.Pause(); broker.Resume();     // SIGSTOP, SIGCONT: connections stay open, nothing is answered
//   broker.Port(); broker.Url();         // "mqtt://127.0.0.1:P" or "mqtts://127.0.0.1:P"
//   broker.CaFile(); broker.OtherCaFile();     // the CA of the broker's certificate; one that did not sign it
//   broker.ClientCertFile(); broker.ClientKeyFile();  // a client certificate signed by CaFile()
//   broker.Log();                        // the broker's log so far (log_type all)
//   broker.Dir();                        // the broker's directory (config, certificates, log, database)
//   MosquittoBroker::FreePort();         // a port of 127.0.0.1 that nobody listens on now
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mqtttest {

class MosquittoBroker {
public:
    struct Options {
        bool tls = false;
        bool requireClientCertificate = false;
        std::vector<std::pair<std::string, std::string>> users;  // name, password
    };

    MosquittoBroker() : MosquittoBroker(Options()) {}
    explicit MosquittoBroker(Options options) : options_(std::move(options)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvn-mosquitto-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        port_ = FreePort();
        if (options_.tls) MakeCertificates();
        if (!options_.users.empty()) MakePasswordFile();
        WriteConfig();
    }
    ~MosquittoBroker() {
        Kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    std::string Start() {
        std::string error = StartOnce();
        // Another process may have taken the port since FreePort: a first start moves to a new one.
        for (int retry = 0; retry < 3 && !started_ && error.find("in use") != std::string::npos; ++retry) {
            port_ = FreePort();
            WriteConfig();
            error = StartOnce();
        }
        return error;
    }

    void Stop() { End(SIGTERM); }
    void Kill() { End(SIGKILL); }
    void Pause() const {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void Resume() const {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    bool Running() const { return pid_ > 0; }

    int Port() const { return port_; }
    std::string Url() const {
        return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
    }
    const std::string& Dir() const { return dir_; }
    std::string CaFile() const { return dir_ + "/ca.crt"; }
    std::string OtherCaFile() const { return dir_ + "/other-ca.crt"; }
    std::string ClientCertFile() const { return dir_ + "/client.crt"; }
    std::string ClientKeyFile() const { return dir_ + "/client.key"; }
    std::string Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

    // Below the range of ephemeral ports, so that no client connection of another test
    // takes the port of a stopped broker before it starts again.
    static int FreePort() {
        int low = 32768, high = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        static std::atomic<unsigned> salt{static_cast<unsigned>(getpid()) * 2654435761u};
        if (low > 11000) {
            for (int attempt = 0; attempt < 200; ++attempt) {
                const int port =
                    10000 + static_cast<int>((salt.fetch_add(7919) * 2654435761u) % static_cast<unsigned>(low - 10000));
                if (Bindable(port)) return port;
            }
        }
        return EphemeralPort();
    }

    // 127.0.0.1:port (0: any port).
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    static bool Bindable(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as mosquitto binds
        sockaddr_in addr = Loopback(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    static int EphemeralPort() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t length = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("no free port");
        }
        close(fd);
        return ntohs(addr.sin_port);
    }

    static bool Accepts(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr = Loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string StartOnce() {
        if (pid_ > 0) return "already running";
        const std::string conf = dir_ + "/mosquitto.conf";
        const std::string out = dir_ + "/stderr.txt";
        const size_t runsBefore = Count(Log(), " running");  // before the fork: the child may write at once
        const pid_t pid = fork();
        if (pid < 0) return "fork failed";
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "mosquitto exited at start: " + ReadFile(out) + ReadFile(dir_ + "/mosquitto.log");
            }
            // Its own listener, not another process's on the same port: the log says it runs.
            if (Count(Log(), " running") > runsBefore && Accepts(port_)) {
                started_ = true;
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Kill();
        const std::string log = Log();
        return "mosquitto did not listen on port " + std::to_string(port_) + " within 10 s: " + ReadFile(out) +
               log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }

    static size_t Count(const std::string& text, const std::string& word) {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    }

    void End(int signal) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        kill(pid_, SIGCONT);  // a paused broker takes its SIGTERM
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    void Run(const std::string& command) const {
        const std::string full = "cd '" + dir_ + "' && " + command + " >>openssl.txt 2>&1";
        if (std::system(full.c_str()) != 0) {
            throw std::runtime_error("failed: " + command + "\n" + ReadFile(dir_ + "/openssl.txt"));
        }
    }

    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }

    // Elliptic-curve keys: made in milliseconds.
    void MakeCertificates() const {
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Run("openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 3 -subj /CN=cvn-test-ca");
        Run("openssl req -x509 " + key + " -keyout other-ca.key -out other-ca.crt -days 3 -subj /CN=cvn-other-ca");
        Write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        Run("openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost");
        Run("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days 3 -extfile server.ext "
            "-out server.crt");
        Run("openssl req " + key + " -keyout client.key -out client.csr -subj /CN=cvn-test-client");
        Run("openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -set_serial 3 -days 3 -out client.crt");
        chmod((dir_ + "/client.key").c_str(), 0600);
    }

    void MakePasswordFile() const {
        bool first = true;
        for (const auto& [user, password] : options_.users) {
            Run("mosquitto_passwd -b " + std::string(first ? "-c " : "") + "passwd '" + user + "' '" + password + "'");
            first = false;
        }
        chmod((dir_ + "/passwd").c_str(), 0600);
    }

    void WriteConfig() const {
        const passwd* me = getpwuid(geteuid());
        std::ostringstream conf;
        // Started as root, mosquitto would become the user "mosquitto", who cannot read this directory.
        if (me != nullptr) conf << "user " << me->pw_name << "\n";
        conf << "listener " << port_ << " 127.0.0.1\n";
        if (options_.users.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            conf << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n";
        }
        if (options_.tls) {
            conf << "cafile " << dir_ << "/ca.crt\ncertfile " << dir_ << "/server.crt\nkeyfile " << dir_
                 << "/server.key\n";
            conf << "require_certificate " << (options_.requireClientCertificate ? "true" : "false") << "\n";
        }
        conf << "persistence true\npersistence_location " << dir_ << "/\n";
        conf << "max_queued_messages 0\nmax_queued_bytes 0\n";
        conf << "log_dest file " << dir_ << "/mosquitto.log\nlog_type all\nconnection_messages true\n";
        Write("mosquitto.conf", conf.str());
    }

    Options options_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;  // once: later starts keep the port
};

}  // namespace mqtttest
