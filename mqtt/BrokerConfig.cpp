#include "mqtt/BrokerConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Files.h"
#include "common/Text.h"

namespace cvnclient::mqtt {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool KnownKey(std::string_view key) {
    for (const BrokerKey& k : kBrokerKeys) {
        if (key == k.key) return true;
    }
    return false;
}

std::string KnownKeyList() {
    std::string out;
    for (const BrokerKey& k : kBrokerKeys) out += (out.empty() ? "" : ", ") + std::string(k.key);
    return out;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A file the forwarder will open later: it must exist, be a regular file and be readable now.
std::string CheckReadable(const SourcedValue& v, const char* what) {
    struct stat st {};
    if (stat(v.value.c_str(), &st) != 0) return v.source + ": " + what + " " + v.value + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return v.source + ": " + what + " " + v.value + ": not a regular file";
    if (access(v.value.c_str(), R_OK) != 0) return v.source + ": " + what + " " + v.value + ": " + std::strerror(errno);
    return {};
}

}  // namespace

std::string ParseBrokerUrl(std::string_view url, BrokerSettings& out) {
    // A password put in the URL is not repeated in the error.
    std::string shown(url);
    if (const size_t at = shown.find('@'); at != std::string::npos) {
        const size_t start = shown.find("://");
        const size_t from = start == std::string::npos ? 0 : start + 3;
        if (from <= at) shown.replace(from, at - from, "...");
    }
    const std::string quoted = "'" + shown + "'";
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return "broker URL " + quoted + ": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    const std::string scheme = Lower(url.substr(0, sep));
    bool tls = false;
    if (scheme == "mqtts") {
        tls = true;
    } else if (scheme != "mqtt") {
        return "broker URL " + quoted + ": unknown scheme '" + std::string(url.substr(0, sep)) +
               "' (mqtt:// or mqtts://)";
    }
    std::string_view rest = url.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos)
        return "broker URL " + quoted +
               ": user information does not belong in the URL (--broker-user, --broker-password-file)";
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return "broker URL " + quoted + ": a path, query or fragment is not allowed";
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return "broker URL " + quoted + ": unclosed '[' of an IPv6 address";
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "broker URL " + quoted + ": unexpected text after ']'";
            port = after.substr(1);
            if (port.empty()) return "broker URL " + quoted + ": empty port";
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return "broker URL " + quoted + ": not an IPv6 address in '[...]'";
    } else {
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return "broker URL " + quoted + ": empty port";
        }
        for (char c : host) {
            const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
            if (!ok) return "broker URL " + quoted + ": '" + std::string(1, c) + "' in the host name";
        }
    }
    if (host.empty()) return "broker URL " + quoted + ": no host";
    int portNumber = tls ? 8883 : 1883;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return "broker URL " + quoted + ": port '" + std::string(port) + "' is not a number from 1 to 65535";
        portNumber = std::stoi(std::string(port));
        if (portNumber < 1 || portNumber > 65535)
            return "broker URL " + quoted + ": port '" + std::string(port) + "' is not a number from 1 to 65535";
    }
    out.url = std::string(url);
    out.host = std::string(host);
    out.port = portNumber;
    out.tls = tls;
    return {};
}

std::string ReadBrokerConfigFile(const std::string& path, BrokerValues& values) {
    const auto content = ReadWholeFile(path);
    if (!content) {
        if (errno == ENOENT) return {};
        return path + ": cannot be read: " + std::strerror(errno);
    }
    std::string_view text = *content;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!IsValidUtf8(text)) return path + ": not UTF-8 text";
    const std::string base = DirectoryOf(path);
    BrokerValues found;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string where = path + ":" + std::to_string(lineNumber);
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        // The line itself is not repeated: it may be a password put in the wrong place.
        if (eq == std::string_view::npos) return where + ": expected 'key = value'";
        const std::string key = Lower(Trim(line.substr(0, eq)));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty()) return where + ": no key before '='";
        if (key == "password")
            return where +
                   ": a password is not kept in broker.conf: put it in a file of its own (0600) and name "
                   "that file with password-file";
        if (!KnownKey(key)) return where + ": unknown key '" + key + "' (known: " + KnownKeyList() + ")";
        if (value.empty()) return where + ": '" + key + "' has no value";
        if (found.count(key) != 0) return where + ": '" + key + "' is already set at " + found[key].source;
        std::string v(value);
        const bool isPath = key == "ca" || key == "cert" || key == "key" || key == "password-file";
        if (isPath && v.front() != '/') v = JoinPath(base, v);
        if (key == "url") {
            BrokerSettings probe;
            if (Lower(v) != "none") {
                if (std::string error = ParseBrokerUrl(v, probe); !error.empty()) return where + ": " + error;
            }
        } else if (key == "protocol" && v != "auto" && v != "5" && v != "3.1.1") {
            return where + ": protocol '" + v + "': expected auto, 5 or 3.1.1";
        }
        found[key] = SourcedValue{std::move(v), where};
    }
    for (auto& [key, value] : found) values[key] = std::move(value);
    return {};
}

std::string ResolveBrokerSettings(const BrokerValues& values, BrokerSettings& out, std::vector<std::string>& warnings) {
    out = BrokerSettings{};
    const auto get = [&](const char* key) -> const SourcedValue* {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    const SourcedValue* url = get("url");
    if (url == nullptr || Lower(url->value) == "none") return {};
    BrokerSettings settings;
    if (std::string error = ParseBrokerUrl(url->value, settings); !error.empty()) return url->source + ": " + error;
    const SourcedValue* ca = get("ca");
    const SourcedValue* cert = get("cert");
    const SourcedValue* key = get("key");
    const SourcedValue* user = get("user");
    const SourcedValue* password = get("password-file");
    const SourcedValue* protocol = get("protocol");
    for (const SourcedValue* v : {ca, cert, key}) {
        // A certificate named for a plain connection is a mistake that would send in the clear.
        if (v != nullptr && !settings.tls)
            return v->source + ": TLS files need an mqtts:// broker URL, but the broker is " + url->value + " (" +
                   url->source + ")";
    }
    if ((cert == nullptr) != (key == nullptr)) {
        const SourcedValue* given = cert != nullptr ? cert : key;
        return given->source + ": a client certificate needs both cert and key (--broker-cert, --broker-key)";
    }
    if (password != nullptr && user == nullptr)
        return password->source + ": a password file needs a user name (--broker-user, user =)";
    for (const auto& [v, what] : {std::pair{ca, "CA file"}, std::pair{cert, "certificate file"},
                                  std::pair{key, "key file"}, std::pair{password, "password file"}}) {
        if (v == nullptr) continue;
        if (std::string error = CheckReadable(*v, what); !error.empty()) return error;
    }
    if (password != nullptr) {
        struct stat st {};
        if (stat(password->value.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            warnings.push_back("password file " + password->value + " may be read by other users (mode " + mode +
                               "): make it 0600");
        }
    }
    if (ca != nullptr) settings.caFile = ca->value;
    if (cert != nullptr) settings.certFile = cert->value;
    if (key != nullptr) settings.keyFile = key->value;
    if (user != nullptr) settings.user = user->value;
    if (password != nullptr) settings.passwordFile = password->value;
    if (protocol != nullptr) {
        settings.protocol = protocol->value == "5"       ? ProtocolChoice::kV5
                            : protocol->value == "3.1.1" ? ProtocolChoice::kV311
                                                         : ProtocolChoice::kAuto;
    }
    out = std::move(settings);
    return {};
}

}  // namespace cvnclient::mqtt
