// Where the spool's messages are forwarded: the broker's address, its TLS and login
// settings, read from a URL, from command-line options and from broker.conf files.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvnclient::mqtt {

enum class ProtocolChoice { kAuto, kV5, kV311 };  // auto: MQTT 5, 3.1.1 when the broker refuses 5

// The settings the queue library forwards with. Paths are absolute; the password
// itself is never held here, only the file it is read from at each connection.
struct BrokerSettings {
    std::string url;  // as configured, for messages ("mqtts://host:8883")
    std::string host;
    int port = 0;
    bool tls = false;
    std::string caFile;    // empty with TLS: the system's trusted certificates
    std::string certFile;  // client certificate and its key, both or neither
    std::string keyFile;
    std::string user;
    std::string passwordFile;
    ProtocolChoice protocol = ProtocolChoice::kAuto;
    // Reconnection delays: doubled after each failure from `retryInitial` up to
    // `retryMax`, each with jitter. Not configurable by users; tests make them short.
    std::chrono::milliseconds retryInitial{1000};
    std::chrono::milliseconds retryMax{60000};
    // No CONNACK within this time after the connection was opened: a failure.
    std::chrono::milliseconds connectTimeout{10000};

    bool Configured() const { return !host.empty(); }
};

// Parses "mqtt://HOST[:PORT]" (default port 1883) or "mqtts://HOST[:PORT]" (8883);
// HOST may be a name, an IPv4 address or a bracketed IPv6 address; a trailing "/"
// is allowed, user information, paths and queries are not. Sets url, host, port, tls.
// Returns an empty string on success, else why the URL is refused.
std::string ParseBrokerUrl(std::string_view url, BrokerSettings& out);

// The keys of broker.conf and their command-line options.
struct BrokerKey {
    const char* key;     // in broker.conf
    const char* option;  // on the command line
};
inline constexpr BrokerKey kBrokerKeys[] = {
    {"url", "--broker"},     {"ca", "--broker-ca"},     {"cert", "--broker-cert"},
    {"key", "--broker-key"}, {"user", "--broker-user"}, {"password-file", "--broker-password-file"},
    {"protocol", nullptr},  // "auto", "5" or "3.1.1"; broker.conf only
};

// One configured value and where it came from ("broker.conf:3", "--broker-ca"),
// so that errors name the place to fix.
struct SourcedValue {
    std::string value;
    std::string source;
};
using BrokerValues = std::map<std::string, SourcedValue>;  // by broker.conf key

// Reads a broker.conf: "key = value" lines, blank lines and lines starting with "#"
// (after blanks) ignored, blanks around key and value dropped, a UTF-8 byte-order
// mark allowed. Relative paths are taken relative to the file's directory. Values
// found are added to (and replace those in) `values`. A missing file is no error.
// Returns an empty string, else "PATH:LINE: what is wrong".
std::string ReadBrokerConfigFile(const std::string& path, BrokerValues& values);

// Turns merged values into settings: no "url" (or "none") gives unconfigured
// settings. Checks that TLS files come with an mqtts:// URL, that cert and key come
// together, that a password file comes with a user, and that the files named can be
// read. `warnings` collects what is allowed but unwise (a password file that others
// may read). Returns an empty string on success, else the error, naming the source.
std::string ResolveBrokerSettings(const BrokerValues& values, BrokerSettings& out, std::vector<std::string>& warnings);

}  // namespace cvnclient::mqtt
