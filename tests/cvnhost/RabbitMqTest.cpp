// cvnhost --once against RabbitMQ's MQTT plug-in (Debian's rabbitmq-server 3.10),
// which speaks MQTT 3.1.1 only and closes the connection on an MQTT 5 CONNECT: the
// forwarder falls back to 3.1.1 and the first inventory reaches a 3.1.1 subscriber.
// The broker runs as a process of its own, with its own Erlang port mapper, on free
// ports, as an unprivileged user when the test runs as root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/cvnhost/RunSupport.h"
#include "tests/fakes/MosquittoBroker.h"

namespace clienttest::tool {
namespace {

using fault::Tail;
using mqtttest::MosquittoBroker;

constexpr const char* kRabbitServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kSubscriber = "/usr/bin/mosquitto_sub";
constexpr const char* kPublisher = "/usr/bin/mosquitto_pub";
constexpr const char* kProbeTopic = "cvn/probe/PROBE/0";

// One child in a process group of its own, as `uid` when that is not this user;
// its output goes to `log`.
pid_t StartGroup(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, uid_t uid,
                 gid_t gid, const std::string& log, const std::string& cwd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    clearenv();
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

void EndGroup(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

class RabbitMq {
public:
    RabbitMq() {
        // Root's temporary directory may be closed to the broker's user: then one under /tmp.
        const bool root = geteuid() == 0;
        const passwd* user = root ? getpwnam("nobody") : nullptr;
        uid_ = user != nullptr ? user->pw_uid : geteuid();
        gid_ = user != nullptr ? user->pw_gid : getegid();
        std::string pattern =
            (root ? std::string("/tmp") : fs::temp_directory_path().string()) + "/cvn-rabbitmq-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        mqttPort_ = MosquittoBroker::FreePort();
        epmdPort_ = OtherFreePort({mqttPort_});
        distPort_ = OtherFreePort({mqttPort_, epmdPort_});
        std::ofstream(dir_ + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
        std::ofstream(dir_ + "/rabbitmq.conf") << "listeners.tcp = none\n"
                                               << "mqtt.listeners.tcp.default = " << mqttPort_ << "\n"
                                               << "mqtt.allow_anonymous = true\n"
                                               << "mqtt.default_user = guest\nmqtt.default_pass = guest\n";
        std::ofstream(dir_ + "/rabbitmq-env.conf");
        fs::create_directories(dir_ + "/mnesia");
        fs::create_directories(dir_ + "/log");
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            [[maybe_unused]] const int ignored = chown(entry.path().c_str(), uid_, gid_);
        [[maybe_unused]] const int ignored = chown(dir_.c_str(), uid_, gid_);
    }
    ~RabbitMq() {
        EndGroup(server_);
        EndGroup(epmd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // "" once the MQTT listener accepts connections, else why not.
    std::string Start(double seconds) {
        const std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
            {"HOME", dir_},  // the Erlang cookie
            {"LANG", "C.UTF-8"},
            {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
            {"RABBITMQ_NODENAME", "cvntest" + std::to_string(getpid()) + "@localhost"},
            {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
            {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
            {"RABBITMQ_LOG_BASE", dir_ + "/log"},
            {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq"},
            {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_ + "/advanced.config"},
            {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
            {"RABBITMQ_PID_FILE", dir_ + "/rabbitmq.pid"},
        };
        // A port mapper of this test's own, so that none is left behind as a daemon.
        epmd_ = StartGroup({kEpmd, "-port", std::to_string(epmdPort_)}, env, uid_, gid_, dir_ + "/epmd.txt", dir_);
        server_ = StartGroup({kRabbitServer}, env, uid_, gid_, dir_ + "/server.txt", dir_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                return "rabbitmq-server exited at start: " + Output();
            }
            if (MosquittoBroker::Accepts(mqttPort_)) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "rabbitmq-server did not listen on port " + std::to_string(mqttPort_) + " in time: " + Output();
    }

    int Port() const { return mqttPort_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(mqttPort_); }
    std::string Output() const {
        std::string out = MosquittoBroker::ReadFile(dir_ + "/server.txt");
        return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }

private:
    static int OtherFreePort(const std::set<int>& taken) {
        for (;;) {
            const int port = MosquittoBroker::FreePort();
            if (!taken.count(port)) return port;
        }
    }

    std::string dir_;
    uid_t uid_;
    gid_t gid_;
    int mqttPort_ = 0;
    int epmdPort_ = 0;
    int distPort_ = 0;
    pid_t epmd_ = -1;
    pid_t server_ = -1;
};

// The sequence numbers of the messages a 3.1.1 subscriber printed, from their
// topics "cvn/TERMINAL/TYPE/SEQ/INSTANCE"; a topic of another form counts as 0.
std::multiset<uint64_t> Sequences(const std::string& out) {
    std::multiset<uint64_t> seqs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("cvn/") || line == kProbeTopic) continue;
        std::vector<std::string> levels;
        std::istringstream parts(line);
        for (std::string level; std::getline(parts, level, '/');) levels.push_back(level);
        const bool numbered =
            levels.size() >= 4 && !levels[3].empty() && levels[3].find_first_not_of("0123456789") == std::string::npos;
        seqs.insert(numbered ? std::stoull(levels[3]) : 0);
    }
    return seqs;
}

TEST(RabbitMq, AFirstInventoryReachesA311SubscriberThroughRabbitMq) {
    for (const char* program : {kRabbitServer, kEpmd, kSubscriber, kPublisher}) {
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is missing: scripts/deps.sh installs rabbitmq-server and mosquitto-clients";
    }
    RabbitMq broker;
    ASSERT_EQ(broker.Start(120), "");  // an Erlang node starts slowly on a busy machine
    const std::string port = std::to_string(broker.Port());
    Process subscriber({kSubscriber, "-V", "mqttv311", "-h", "127.0.0.1", "-p", port, "-t", "cvn/#", "-q", "1", "-F",
                        "%t", "-i", "cvn-test-" + std::to_string(getpid())});
    // Subscribed once a probe comes back (the subscriber prints each message at once, its own log lines not).
    bool subscribed = false;
    for (int attempt = 0; attempt < 100 && !subscribed; ++attempt) {
        RunProcess(
            {kPublisher, "-V", "mqttv311", "-h", "127.0.0.1", "-p", port, "-t", kProbeTopic, "-q", "1", "-m", "probe"},
            {}, {}, 10);
        subscribed = subscriber.PollUntil([&] { return subscriber.Out().find(kProbeTopic) != std::string::npos; }, 0.2);
    }
    ASSERT_TRUE(subscribed) << subscriber.Out() << subscriber.Err() << broker.Output();

    TempDir tmp;
    const std::string collector = tmp / "collector";
    const std::string home = tmp / "home";
    fault::WriteCollector(collector, fault::FirstInventory());
    const ProcessResult r = RunProcess(Cvnhost(home, {"--once", "--broker", broker.Url()}),
                                       CollectorEnvironment(collector, tmp / "debug.txt"), {}, kRunSeconds);
    ASSERT_FALSE(r.timedOut) << Tail(r.err);
    EXPECT_EQ(r.exitCode, 0) << Tail(r.err, 40) << broker.Output();
    EXPECT_EQ(fault::CountSpoolFiles(home + "/mq"), 0) << Tail(r.err, 40);
    const std::string stored = SummaryValue(r.err, "messages stored");
    ASSERT_FALSE(stored.empty()) << r.err;
    const uint64_t n = std::stoull(stored);
    EXPECT_GT(n, 10u);
    EXPECT_EQ(SummaryValue(r.err, "messages broker took"), stored) << r.err;

    // Every message, by its sequence number 1..n, reached the subscriber.
    EXPECT_TRUE(subscriber.PollUntil([&] { return Sequences(subscriber.Out()).size() >= n; }, 20))
        << subscriber.Out().substr(0, 3000);
    const std::multiset<uint64_t> seqs = Sequences(subscriber.Out());
    std::multiset<uint64_t> expected;
    for (uint64_t seq = 1; seq <= n; ++seq) expected.insert(seq);
    EXPECT_EQ(std::set<uint64_t>(seqs.begin(), seqs.end()), std::set<uint64_t>(expected.begin(), expected.end()))
        << subscriber.Out().substr(0, 3000);
}

}  // namespace
}  // namespace clienttest::tool
