// cvnhost-receive: the server end of the broker hop. Subscribes to every
// terminal's reports with a persistent session and stores each report once in
// an SQLite file or a PostgreSQL database, with the fleet's current state beside
// the reports, acknowledging a message only after its rows are committed.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Database.h"
#include "mqtt/BrokerConfig.h"
#include "receiver/Receiver.h"
#include "receiver/ReportStore.h"

namespace {

// Runs in one of two modes: listing what a database holds, or receiving until Receiver::Run
// returns. ParseOptions ends the process on a bad option, so main works only with options that
// passed its checks. main opens the store first, because both modes need it, then either walks its
// reports and gaps or fills ReceiverOptions, attaches the callbacks and signal handlers, and runs.
// Reports, gaps and the help text go to stdout; errors, log lines and totals go to stderr, so the
// output can be piped. g_receiver is the one piece of shared state, linking the signal handler to
// the running receiver.
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: cvnhost-receive --broker URL --db DB [--print] [--client-id ID] [--share GROUP] [--broker-ca FILE]\n"
    "                       [--broker-cert FILE --broker-key FILE] [--broker-user NAME [--broker-password-file FILE]]\n"
    "                       [--for SECONDS] [--count N] [--max-size BYTES]\n"
    "       cvnhost-receive --db DB --list\n"
    "  --broker URL                mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)\n"
    "  --db DB                     SQLite file of the received reports and the fleet's state, created when\n"
    "                              missing, or a postgresql:// URL (several receivers may share one)\n"
    "  --share GROUP               take turns with the other receivers of GROUP ($share/GROUP/cvn/#)\n"
    "  --print                     print every new report once it is stored\n"
    "  --list                      print every stored report and exit\n"
    "  --client-id ID              MQTT client id, the name of the broker's session (default cvnhost-receive)\n"
    "  --broker-ca FILE            CA certificate of the broker (mqtts; default: the system's)\n"
    "  --broker-cert FILE, --broker-key FILE  client certificate and its key (mqtts)\n"
    "  --broker-user NAME          user name at the broker\n"
    "  --broker-password-file FILE its password: the file's first line\n"
    "  --for SECONDS               stop after this time (default: until SIGINT or SIGTERM)\n"
    "  --count N                   stop after N new reports\n"
    "  --max-size BYTES            refuse larger messages (default 16777216; the broker is asked not to send them)\n"
    "Messages published while it is away wait at the broker in its session (same --client-id).\n";

// The optional fields keep "not given" apart from a given value: --for 0 is accepted and differs
// from leaving --for out.
struct Options {
    std::string db;
    bool print = false;
    bool list = false;
    // The broker finds a persistent session by this id, so another default would leave the
    // messages waiting under the old one undelivered.
    std::string clientId = "cvnhost-receive";
    std::string shareGroup;
    cvnclient::mqtt::BrokerValues broker_values;  // by broker.conf key, as the forwarder reads them
    std::optional<double> forSeconds;
    std::optional<long long> count;
    long long maxSize = cvnreceive::ReceiverOptions::kDefaultMaxSize;
};

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "cvnhost-receive: %s (cvnhost-receive --help lists the options)\n", message.c_str());
    std::exit(kExitUsage);
}

[[noreturn]] void Fail(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost-receive: %s\n", message.c_str());
    std::exit(code);
}

// Walks the arguments from left to right, taking a value as "--name value" or "--name=value". A
// repeated option keeps its last value. --help takes effect when it is reached, so an error in an
// earlier argument is reported instead.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // The flags are compared before the split at '=', so "--print=1" does not match here and
        // ends below as an unknown option.
        if (arg == "--print") {
            o.print = true;
            continue;
        }
        if (arg == "--list") {
            o.list = true;
            continue;
        }
        std::optional<std::string> value;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        static const char* const kWithValue[] = {"--db", "--client-id", "--share", "--for", "--count", "--max-size"};
        bool known = false;
        for (const char* name : kWithValue) known = known || arg == name;
        const char* brokerKey = nullptr;
        // The broker options come from the shared key table, so a key added there with an option
        // name is accepted here without another branch. A key with a null option cannot be given
        // on the command line.
        for (const cvnclient::mqtt::BrokerKey& k : cvnclient::mqtt::kBrokerKeys) {
            if (k.option != nullptr && arg == k.option) brokerKey = k.key;
        }
        known = known || brokerKey != nullptr;
        if (!known) UsageError("unknown option '" + arg + "'");
        if (!value) {
            if (i + 1 >= argc) UsageError(arg + " needs a value");
            // The increment also keeps the loop from reading the value as an option. The value is
            // taken as it stands, even when it starts with a dash.
            value = argv[++i];
        }
        // The number branches below rely on this: strtod and strtoll on an empty text would stop
        // at its terminator and pass the *end test with 0.
        if (value->empty()) UsageError(arg + ": empty value");
        if (brokerKey != nullptr) {
            o.broker_values[brokerKey] = cvnclient::mqtt::SourcedValue{*value, arg};
        } else if (arg == "--db") {
            o.db = *value;
        } else if (arg == "--client-id") {
            o.clientId = *value;
        } else if (arg == "--share") {
            // The group becomes one level of the topic filter $share/GROUP/cvn/#, where '/' would
            // start another level and '+' and '#' are wildcards.
            if (!cvnreceive::ValidShareGroup(*value))
                UsageError("--share: a group name without '/', '+' or '#': '" + *value + "'");
            o.shareGroup = *value;
        } else if (arg == "--for") {
            char* end = nullptr;
            const double s = std::strtod(value->c_str(), &end);
            // strtod also reads "inf" and "nan" and turns 1e999 into infinity; isfinite refuses
            // all three. Fractions such as 0.5 pass.
            if (*end != '\0' || !std::isfinite(s) || s < 0)
                UsageError("--for: not a number of seconds: '" + *value + "'");
            o.forSeconds = s;
        } else if (arg == "--max-size") {
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would refuse a good number.
            errno = 0;
            const long long n = std::strtoll(value->c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || n < cvnreceive::ReceiverOptions::kMinMaxSize ||
                n > cvnreceive::ReceiverOptions::kMaxMaxSize) {
                UsageError("--max-size: not a number of bytes from " +
                           std::to_string(cvnreceive::ReceiverOptions::kMinMaxSize) + " to " +
                           std::to_string(cvnreceive::ReceiverOptions::kMaxMaxSize) + ": '" + *value + "'");
            }
            o.maxSize = n;
        } else {
            // Whatever kWithValue name has no branch of its own lands here, so a new option needs
            // its branch above or it would be read as --count. The errno test matters here:
            // 99999999999999999999 is clamped to the largest long long, which would pass n < 1.
            char* end = nullptr;
            errno = 0;
            const long long n = std::strtoll(value->c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || n < 1) UsageError("--count: not a positive number: '" + *value + "'");
            o.count = n;
        }
    }
    if (o.db.empty()) UsageError("--db FILE is required");
    // Returns before the check for --broker, which a listing does not need.
    if (o.list) {
        if (!o.broker_values.empty() || o.print || !o.shareGroup.empty())
            UsageError("--list reads the database only: no --broker, no --print, no --share");
        return o;
    }
    if (o.broker_values.count("url") == 0) UsageError("--broker URL is required (or --list)");
    return o;
}

// A gap of one number prints as "5", a longer one from 5 to 8 as "5-8", both ends included.
void PrintGap(const cvnreceive::Gap& g) {
    const std::string range =
        g.first == g.last ? std::to_string(g.first) : std::to_string(g.first) + "-" + std::to_string(g.last);
    std::printf("[gap] %s instance=%s %s missing=%lld seen=%s\n", g.terminal.c_str(), g.instance.c_str(), range.c_str(),
                static_cast<long long>(g.missing), g.seen.c_str());
}

// Builds the whole record first and writes it by length, so a NUL byte inside the text does not
// cut it short. It does not flush; the callers in main do.
void PrintReport(const cvnreceive::StoredReport& r) {
    std::string line = "[report] " + r.terminal + " #" + std::to_string(r.sequence) + " " + r.messageType +
                       " instance=" + r.instance + " action=" + r.action + " received=" + r.received;
    if (r.duplicates > 0) line += " duplicates=" + std::to_string(r.duplicates);
    if (!r.problem.empty()) line += " problem: " + r.problem;
    line += "\n" + r.text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// A signal handler receives no context pointer, hence the global. It is null except while main has
// a receiver to stop.
cvnreceive::Receiver* g_receiver = nullptr;

// Runs in signal context, so Stop may do only what is async-signal-safe: no locks, no allocation,
// no stdio.
void OnSignal(int) {
    if (g_receiver != nullptr) g_receiver->Stop();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    // Opening creates a missing SQLite file, so without this test a mistyped name would list an
    // empty new database. A PostgreSQL URL names no file to test.
    if (options.list && !cvnfleet::IsPostgresUrl(options.db) && access(options.db.c_str(), F_OK) != 0) {
        Fail(kExitRuntime, options.db + ": " + std::strerror(errno));
    }
    // Large bodies come and go one at a time: each from and back to the system, so
    // that the process does not keep the high-water mark of glibc's heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::string error;
    bool migrated = false;
    // Opened before the modes part, so a --list run can migrate an older database too.
    std::unique_ptr<cvnreceive::ReportStore> store = cvnreceive::ReportStore::Open(options.db, error, &migrated);
    if (!store) Fail(kExitRuntime, error);
    if (migrated) {
        std::fprintf(stderr,
                     "cvnhost-receive: %s: migrated to schema %d (reports keyed by terminal, instance and "
                     "sequence; the rows before have the instance \"\")\n",
                     options.db.c_str(), cvnreceive::ReportStore::kSchemaVersion);
    }
    if (store->caughtUp() > 0) {
        std::fprintf(stderr, "cvnhost-receive: %s: the fleet tables were added; %lld reports stored before applied\n",
                     options.db.c_str(), static_cast<long long>(store->caughtUp()));
    }

    if (options.list) {
        // The gaps follow only when the walk over the reports succeeded; a failure in either walk
        // ends the run with the store's error.
        if (!store->ForEachReport(PrintReport) || !store->ForEachOpenGap(PrintGap))
            Fail(kExitRuntime, options.db + ": " + store->error());
        // stdout is buffered and stderr is not; the flush keeps the totals after the listing when
        // both go to the same place.
        std::fflush(stdout);
        if (const auto c = store->Counts()) {
            std::string problems;
            if (c->problems > 0) problems = ", " + std::to_string(c->problems) + " not well-formed";
            std::fprintf(stderr,
                         "cvnhost-receive: %lld reports from %lld terminals, %lld instances (%lld duplicates "
                         "received%s, %lld anomalies, %lld gaps open)\n",
                         static_cast<long long>(c->reports), static_cast<long long>(c->terminals),
                         static_cast<long long>(c->instances), static_cast<long long>(c->duplicates), problems.c_str(),
                         static_cast<long long>(c->anomalies), static_cast<long long>(c->openGaps));
        }
        return 0;
    }

    cvnreceive::ReceiverOptions ro;
    std::vector<std::string> warnings;
    // An empty text means success. A problem here counts as a usage error, exit code 2, since the
    // settings come from the options.
    if (std::string problem = cvnclient::mqtt::ResolveBrokerSettings(options.broker_values, ro.broker, warnings);
        !problem.empty()) {
        UsageError(problem);
    }
    for (const std::string& w : warnings) std::fprintf(stderr, "cvnhost-receive: warning: %s\n", w.c_str());
    ro.clientId = options.clientId;
    ro.shareGroup = options.shareGroup;
    ro.forSeconds = options.forSeconds;
    // Without --count the default in ReceiverOptions stays in force.
    if (options.count) ro.count = *options.count;
    ro.maxSize = options.maxSize;

    cvnreceive::Receiver receiver(*store, ro);
    receiver.onLog = [](const std::string& line) { std::fprintf(stderr, "cvnhost-receive: %s\n", line.c_str()); };
    if (options.print) {
        receiver.onStored = [](const cvnreceive::StoredReport& r) {
            PrintReport(r);
            // Into a pipe or file stdout is buffered in blocks; the flush lets a reader see each
            // report as soon as it is stored.
            std::fflush(stdout);
        };
    }
    // Set before the handlers are installed, so that a signal they catch finds the receiver and is
    // not lost.
    g_receiver = &receiver;
    // The zeroed flags leave out SA_RESTART, so a signal can break a blocking call with EINTR
    // instead of having it resumed.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a closed connection or pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    const auto start = std::chrono::steady_clock::now();
    const int rc = receiver.Run();
    // The handlers stay installed, so a signal arriving during the summary finds null and does
    // nothing.
    g_receiver = nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const cvnreceive::ReceiverStats& s = receiver.stats();
    std::fprintf(stderr,
                 "cvnhost-receive: %lld new reports (%lld duplicates, %lld anomalies of which %lld refused, "
                 "%lld gaps opened, %lld closed) in %.1f s\n",
                 static_cast<long long>(s.stored), static_cast<long long>(s.duplicates),
                 static_cast<long long>(s.anomalies), static_cast<long long>(s.refused),
                 static_cast<long long>(s.gapsOpened), static_cast<long long>(s.gapsClosed), seconds);
    // Any failure of Run becomes 1, keeping 2 for usage errors; the totals above are printed
    // either way.
    return rc == 0 ? 0 : kExitRuntime;
}
