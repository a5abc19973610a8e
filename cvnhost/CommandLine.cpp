#include "cvnhost/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/Text.h"
#include "cvnhost/BrokerOptions.h"
#include "cvnhost/Home.h"
#include "cvnhost/InstallLayout.h"
#include "cvnhost/RunLog.h"
#include "cvnhost/SpoolDelivery.h"

namespace cvnclient {
namespace {

double ParseSeconds(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != 0 || errno != 0 || !std::isfinite(value) || value < 0 ||
        value > 1e9) {
        UsageError(option + ": not a number of seconds: '" + text + "'");
    }
    return value;
}

std::vector<std::string> SplitFields(const std::string& list) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        std::string field = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!field.empty() && field.front() == ' ') field.erase(field.begin());
        while (!field.empty() && field.back() == ' ') field.pop_back();
        if (field.empty()) UsageError("--columns: an empty field name in '" + list + "'");
        fields.push_back(std::move(field));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

void ParseShowOption(const std::string& name, const std::string& value, ShowOptions& show) {
    if (name == "--columns") {
        for (std::string& field : SplitFields(value)) show.columns.push_back(std::move(field));
    } else if (name == "--where") {
        const size_t at = value.find_first_of("=~");
        if (at == std::string::npos || at == 0)
            UsageError("--where: expected FIELD=VALUE or FIELD~VALUE, got '" + value + "'");
        show.filters.push_back({value.substr(0, at), value.substr(at + 1), value[at] == '~'});
    } else {
        show.descending = value.starts_with("-");
        show.sort = show.descending ? value.substr(1) : value;
        if (show.sort.empty()) UsageError("--sort: expected a FIELD, got '" + value + "'");
    }
}

}  // namespace

void PrintUsage() {
    const std::string exe = ExecutableDirectory();
    std::printf(
        "usage: cvnhost [--home DIR] [--plugin PATH] [--once] [--for SECONDS] [--drain SECONDS] [--set KEY=VALUE]...\n"
        "               [--policy FILE] [--print] [--broker URL [--broker-ca FILE]\n"
        "               [--broker-cert FILE --broker-key FILE]\n"
        "               [--broker-user NAME --broker-password-file FILE]]\n"
        "       cvnhost show [TYPE] [--json] [--home DIR] [--wide] [--columns A,B] [--where FIELD=VALUE]...\n"
        "                    [--sort [-]FIELD]\n"
        "       cvnhost show --all [--json] [--home DIR]\n"
        "       cvnhost --version | --help\n"
        "Runs the host-resource plug-in until SIGINT or SIGTERM, --for SECONDS, or with --once its first\n"
        "complete inventory.\n"
        "  --home DIR        home directory (default: %s), created when missing\n"
        "  --plugin PATH     plug-in to load (default: %s)\n"
        "  --once            inventory now: wait for the first complete inventory, unload and exit\n"
        "                    (at most %.0f s, or --for SECONDS)\n"
        "  --for SECONDS     unload after this time (default: run until SIGINT or SIGTERM)\n"
        "  --drain SECONDS   --once with a broker: after the inventory, wait at most this long (default\n"
        "                    %.0f s, beside --for) until the broker has taken every message of mq/\n"
        "  --set KEY=VALUE   store an AppInfo value before Load (repeatable)\n"
        "  --policy FILE     deliver this policy document (UTF-8) after Load\n"
        "  --print           print every pushed message, decoded and indented, on standard output\n"
        "                    (cvnhost's own lines then go to standard error)\n"
        "  --broker URL      forward mq/ to an MQTT broker: mqtt://HOST[:PORT], or mqtts://HOST[:PORT]\n"
        "                    for TLS; a message file goes once the broker has it (\"none\": keep all)\n"
        "  --broker-ca FILE  mqtts: the CA certificates (PEM) for the broker's (default: the system's)\n"
        "  --broker-cert FILE --broker-key FILE             mqtts: a client certificate (PEM), its key\n"
        "  --broker-user NAME --broker-password-file FILE   login; the password is FILE's first line\n"
        "                    The same keys (url, ca, cert, key, user, password-file) as \"key = value\"\n"
        "                    lines in broker.conf of the home and of the configuration directory\n"
        "                    (%s); options first\n"
        "  --version         print the versions of cvnhost and of the plug-in\n"
        "  show [TYPE]       print the stored snapshot of TYPE (without TYPE: the types and their rows);\n"
        "                    --json for JSON; reads the database only, also while cvnhost runs\n"
        "    --all           every type's rows (with --json: the whole inventory as one document)\n"
        "    --wide          whole texts (else the columns fit the terminal, long texts cut with \"\u2026\")\n"
        "    --columns A,B   these fields, in this order (as the header names them, or as stored)\n"
        "    --where F=V     only the rows whose field F is V (F~V: contains V), letter case aside;\n"
        "                    repeatable\n"
        "    --sort [-]F     the rows sorted by field F (-F: the largest first)\n"
        "The home holds mq/ (the pushed messages, UTF-16LE), audit.log (audit records, JSON lines),\n"
        "HostResource.db (the snapshot), appinfo.txt (AppInfo settings), cvnhost.lock (held by the\n"
        "cvnhost running there: one per home), collector-cache/ (what the collector parsed) and\n"
        "log4cxx.properties (logging, optional: else plug-in errors go to standard error).\n"
        "Every run ends with a summary on standard error.\n"
        "Exit status: 0 ok; 1 plug-in not loadable; 2 usage, home or input file; 3 plug-in threads left\n"
        "after Unload; 4 the run had errors (messages or audit records not stored, plug-in error log\n"
        "lines, tables failing, messages refused by the broker); 5 --once: the tables cannot be\n"
        "initialised; 6 --once: no complete inventory in time; 7 --once: messages still wait for the\n"
        "broker; 130, 143 --once stopped by SIGINT, SIGTERM. See cvnhost(1).\n",
        DefaultHomeDirectory(exe, CurrentDirectory()).c_str(), DefaultPluginPath(exe).c_str(), kOnceSeconds,
        kDrainSeconds, SystemConfigDirectory(exe).empty() ? "none: not installed" : SystemConfigDirectory(exe).c_str());
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> runOnly;  // options that "show" does not take
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--print" || arg == "--once") {
            (arg == "--print" ? options.print : options.once) = true;
            runOnly.push_back(arg);
            continue;
        }
        if (arg == "--json" || arg == "--all" || arg == "--wide") {
            if (!options.show) UsageError(arg + " belongs to the show command");
            (arg == "--json"  ? options.showOptions.json
             : arg == "--all" ? options.showOptions.all
                              : options.showOptions.wide) = true;
            continue;
        }
        if (arg == "show" && !options.show) {
            options.show = true;
            continue;
        }
        if (options.show && !arg.empty() && arg[0] != '-') {
            if (!options.showOptions.type.empty()) UsageError("show: one TYPE at most, got '" + arg + "' too");
            options.showOptions.type = arg;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool showOnly = name == "--columns" || name == "--where" || name == "--sort";
        if (name != "--home" && name != "--plugin" && name != "--for" && name != "--drain" && name != "--set" &&
            name != "--policy" && !showOnly && !IsBrokerOption(name)) {
            UsageError("unknown option '" + arg + "'");
        }
        if (showOnly && !options.show) UsageError(name + " belongs to the show command");
        if (!value) {
            if (i + 1 >= argc) UsageError(name + " needs a value");
            value = argv[++i];
        }
        if (showOnly) {
            ParseShowOption(name, *value, options.showOptions);
            continue;
        }
        if (name != "--home") runOnly.push_back(name);
        if (name == "--home") {
            if (value->empty()) UsageError("--home: empty directory name");
            options.home = *value;
        } else if (name == "--plugin") {
            if (value->empty()) UsageError("--plugin: empty path");
            options.plugin = *value;
        } else if (name == "--for") {
            options.forSeconds = ParseSeconds(name, *value);
        } else if (name == "--drain") {
            options.drainSeconds = ParseSeconds(name, *value);
        } else if (name == "--policy") {
            options.policy = *value;
        } else if (IsBrokerOption(name)) {
            std::string error;
            if (!ParseBrokerOption(name, *value, error)) UsageError(error);
        } else {
            const size_t sep = value->find('=');
            if (sep == std::string::npos) UsageError("--set: expected KEY=VALUE, got '" + *value + "'");
            if (sep == 0) UsageError("--set: empty key in '" + *value + "'");
            if (!IsValidUtf8(*value)) UsageError("--set: not UTF-8: '" + *value + "'");
            options.sets.emplace_back(value->substr(0, sep), value->substr(sep + 1));
        }
    }
    if (options.show && !runOnly.empty() && !options.help)
        UsageError("show takes a TYPE or --all, --json, --wide, --columns, --where, --sort and --home DIR only, not " +
                   runOnly.front());
    const ShowOptions& show = options.showOptions;
    const bool chooses = !show.columns.empty() || !show.filters.empty() || !show.sort.empty();
    if (show.all && !show.type.empty()) UsageError("show: a TYPE or --all, not both");
    if (chooses && show.type.empty() && !options.help)
        UsageError("show: --columns, --where and --sort go with one TYPE");
    options.showOptions.home = options.home;
    return options;
}

}  // namespace cvnclient
