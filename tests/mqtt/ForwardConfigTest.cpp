// Broker settings: URLs, broker.conf files (errors name the line), the rules that
// keep a configuration from sending in the clear, and which source wins.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cvnhost/BrokerOptions.h"
#include "mqtt/BrokerConfig.h"
#include "tests/fakes/TempDir.h"

namespace {

using cvnclient::mqtt::BrokerSettings;
using cvnclient::mqtt::BrokerValues;

// Follows broker settings from text to a merged result: a URL parsed into settings, a file read
// into values that remember their source, those values resolved into settings with warnings, and
// finally command line, home and system merged. Options taken from the command line stay in state
// shared by the whole process, so the tests that use them clear it before they start and when they
// end. Files are written here with mode 0600 unless a test asks for another; the chmod comes after
// the write because the umask, or a file already there, would otherwise decide the mode.
void Write(const std::string& path, const std::string& text, unsigned mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// One URL and its outcome. For a refused URL the host, port and tls columns are fillers that the
// loop does not compare.
struct UrlCase {
    const char* url;
    const char* error;  // a part of the error; "" when accepted
    const char* host;
    int port;
    bool tls;
};

TEST(ForwardConfig, BrokerUrls) {
    // The accepted rows fix the defaults and the tolerated spellings: port 1883 without TLS and
    // 8883 with it, a scheme in capitals, a single closing slash, and an IPv6 address whose
    // brackets are not part of the host. The port rows stand just outside the range at both ends,
    // 0 and 65536.
    const UrlCase cases[] = {
        {"mqtt://broker.example", "", "broker.example", 1883, false},
        {"mqtts://broker.example", "", "broker.example", 8883, true},
        {"MQTT://10.0.0.1:1884/", "", "10.0.0.1", 1884, false},
        {"mqtts://[::1]:9000", "", "::1", 9000, true},
        {"mqtts://[::1]", "", "::1", 8883, true},
        {"broker.example:1883", "expected mqtt://", "", 0, false},
        {"tcp://broker.example", "unknown scheme 'tcp'", "", 0, false},
        {"http://broker.example", "unknown scheme", "", 0, false},
        {"mqtt://", "no host", "", 0, false},
        {"mqtt://:1883", "no host", "", 0, false},
        {"mqtt://h:", "empty port", "", 0, false},
        {"mqtt://h:0", "not a number from 1 to 65535", "", 0, false},
        {"mqtt://h:65536", "not a number from 1 to 65535", "", 0, false},
        {"mqtt://h:12ab", "not a number", "", 0, false},
        {"mqtt://user:secret@h", "user information does not belong in the URL", "", 0, false},
        {"mqtt://h/topic", "path", "", 0, false},
        {"mqtt://h?x=1", "query", "", 0, false},
        {"mqtt://[::1", "unclosed", "", 0, false},
        {"mqtt://[zz]:1", "not an IPv6 address", "", 0, false},
        {"mqtt://h h", "' ' in the host name", "", 0, false},
    };
    for (const UrlCase& c : cases) {
        BrokerSettings s;
        const std::string error = cvnclient::mqtt::ParseBrokerUrl(c.url, s);
        SCOPED_TRACE(c.url);
        if (*c.error == 0) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(s.tls, c.tls);
            EXPECT_EQ(s.url, c.url);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The settings are new for each row, so this shows that a refused URL does not leave
            // them half filled and counted as configured.
            EXPECT_FALSE(s.Configured());
        }
    }
}

// The name serves both as the trace label and as the stem of the file written for the row, so it
// must be unique and fit for a file name.
struct FileCase {
    const char* name;
    const char* text;
    const char* error;  // "" when accepted; else a part of "PATH:LINE: ..."
};

TEST(ForwardConfig, ConfigFileErrorsNameTheLine) {
    // Comments and blank lines count as lines: in "Twice" the second user is reported at 3, with
    // the '#' line as 2. "Accepted" mixes indentation, a key without spaces around '=', and a
    // trailing blank before a carriage return. "NotUtf8" expects a message without a line number.
    const FileCase cases[] = {
        {"Accepted", "# broker\n\n  url = mqtt://h:1\nuser=alice \r\n", ""},
        {"NoEquals", "url = mqtt://h\nsecret\n", ":2: expected 'key = value'"},
        {"UnknownKey", "\n\nport = 1883\n", ":3: unknown key 'port' (known: url, ca, cert, key, user, password-file"},
        {"PasswordInline", "url = mqtt://h\npassword = secret\n", ":2: a password is not kept in broker.conf"},
        {"Empty", "url =\n", ":1: 'url' has no value"},
        {"NoKey", " = x\n", ":1: no key before '='"},
        {"Twice", "user = a\n#\nuser = b\n", ":3: 'user' is already set at "},
        {"BadUrl", "url = mqtt://h:99999\n", ":1: broker URL 'mqtt://h:99999': port"},
        {"BadProtocol", "protocol = 4\n", ":1: protocol '4': expected auto, 5 or 3.1.1"},
        {"NotUtf8", "user = \xff\n", ": not UTF-8 text"},
    };
    fakes::TempDir dir;
    for (const FileCase& c : cases) {
        const std::string path = dir.File(std::string(c.name) + ".conf");
        Write(path, c.text);
        BrokerValues values;
        const std::string error = cvnclient::mqtt::ReadBrokerConfigFile(path, values);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;  // never repeated in an error
        if (*c.error == 0) {
            EXPECT_EQ(error, "");
        } else {
            // rfind with position 0 can match only at the start, so the error must begin with the
            // path, not merely contain it.
            EXPECT_EQ(error.rfind(path, 0), 0u) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    BrokerValues values;
    // A file that does not exist is no error and gives no values, which lets a caller read an
    // optional file without looking for it first.
    EXPECT_EQ(cvnclient::mqtt::ReadBrokerConfigFile(dir.File("absent.conf"), values), "");
    EXPECT_TRUE(values.empty());
}

TEST(ForwardConfig, FileValuesKeepTheirPlaceAndPathsAreTheFilesDirectory) {
    fakes::TempDir dir;
    // The three bytes at the start are a UTF-8 byte order mark. It must be dropped before the
    // first key is read, or that key would not be "url".
    Write(dir.File("broker.conf"), "\xEF\xBB\xBFurl = mqtts://h\nca = certs/ca.pem\nkey=/abs/k.pem\n");
    BrokerValues values;
    ASSERT_EQ(cvnclient::mqtt::ReadBrokerConfigFile(dir.File("broker.conf"), values), "");
    EXPECT_EQ(values["url"].value, "mqtts://h");
    EXPECT_EQ(values["url"].source, dir.File("broker.conf") + ":1");
    // A relative path is joined to the directory of the file that names it, while the absolute one
    // below stays as written.
    EXPECT_EQ(values["ca"].value, dir.File("certs/ca.pem"));
    EXPECT_EQ(values["key"].value, "/abs/k.pem");
    EXPECT_EQ(values["key"].source, dir.File("broker.conf") + ":3");
}

// A set of values as they would stand after reading, and the error that resolving them must give,
// "" when they are accepted.
struct ResolveCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;  // key, value ("@" stands for the temp dir)
    const char* error;
};

TEST(ForwardConfig, SettingsThatWouldSendInTheClearOrCannotWorkAreRefused) {
    fakes::TempDir dir;
    Write(dir.File("ca.pem"), "x");
    Write(dir.File("pw"), "secret\n");
    // In "None" the CA file does not exist, yet no error is expected: with the URL "none" the
    // missing file does not matter. "CaIsADirectory" uses a bare "@", which becomes the temp
    // directory itself.
    const ResolveCase cases[] = {
        {"Plain", {{"url", "mqtt://h"}}, ""},
        {"None", {{"url", "none"}, {"ca", "@/missing"}}, ""},
        {"NoUrl", {{"user", "alice"}}, ""},
        {"TlsWithCa", {{"url", "mqtts://h"}, {"ca", "@/ca.pem"}}, ""},
        {"CaForPlain", {{"url", "mqtt://h"}, {"ca", "@/ca.pem"}}, "src-ca: TLS files need an mqtts:// broker URL"},
        {"CertForPlain", {{"url", "mqtt://h"}, {"cert", "@/ca.pem"}, {"key", "@/ca.pem"}}, "TLS files need"},
        {"CertWithoutKey", {{"url", "mqtts://h"}, {"cert", "@/ca.pem"}}, "src-cert: a client certificate needs both"},
        {"KeyWithoutCert", {{"url", "mqtts://h"}, {"key", "@/ca.pem"}}, "src-key: a client certificate needs both"},
        {"PasswordWithoutUser",
         {{"url", "mqtt://h"}, {"password-file", "@/pw"}},
         "src-password-file: a password file needs a user"},
        {"UserAndPassword", {{"url", "mqtt://h"}, {"user", "alice"}, {"password-file", "@/pw"}}, ""},
        {"MissingCa", {{"url", "mqtts://h"}, {"ca", "@/missing"}}, "src-ca: CA file @/missing: No such file"},
        {"CaIsADirectory", {{"url", "mqtts://h"}, {"ca", "@"}}, "not a regular file"},
        {"MissingPassword",
         {{"url", "mqtt://h"}, {"user", "a"}, {"password-file", "@/nope"}},
         "src-password-file: password file"},
    };
    for (const ResolveCase& c : cases) {
        BrokerValues values;
        for (const auto& [key, raw] : c.values) {
            std::string v = raw;
            if (v.rfind("@", 0) == 0) v = dir.path() + v.substr(1);
            // The made-up source "src-" plus the key lets a row check which value is blamed: a
            // certificate without a key must be reported at "src-cert", a key without a
            // certificate at "src-key".
            values[key] = {v, std::string("src-") + key};
        }
        BrokerSettings settings;
        std::vector<std::string> warnings;
        const std::string error = cvnclient::mqtt::ResolveBrokerSettings(values, settings, warnings);
        SCOPED_TRACE(c.name);
        std::string expected = c.error;
        // Just the first '@' is replaced, so an expected text may hold one. For "MissingCa" it
        // turns "CA file @/missing" into the real path that the error names.
        if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, dir.path());
        if (expected.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(expected), std::string::npos) << error;
            EXPECT_FALSE(settings.Configured());
        }
    }
}

TEST(ForwardConfig, CommandLineOverHomeOverSystem) {
    fakes::TempDir home, system;
    // The two files overlap in url and user only, so the merge must work key by key: ca and
    // protocol have to survive from this file although the home has a file of its own.
    Write(system.File("broker.conf"), "url = mqtts://system:1\nca = ca.pem\nuser = sys\nprotocol = 3.1.1\n");
    Write(system.File("ca.pem"), "x");
    Write(home.File("broker.conf"), "url = mqtts://home:2\nuser = homeuser\npassword-file = pw\n");
    // Mode 0644 lets group and others read the password file, which is meant to bring a warning
    // and not an error.
    Write(home.File("pw"), "secret\n", 0644);
    cvnclient::ClearBrokerOptions();
    std::string error;
    ASSERT_TRUE(cvnclient::ParseBrokerOption("--broker-user", "cli", error)) << error;

    BrokerSettings settings;
    std::vector<std::string> warnings;
    ASSERT_EQ(cvnclient::MergeBrokerSettings(home.path(), system.path(), settings, warnings), "");
    EXPECT_EQ(settings.host, "home");  // the home's file over the system's
    EXPECT_EQ(settings.port, 2);
    EXPECT_TRUE(settings.tls);
    EXPECT_EQ(settings.caFile, system.File("ca.pem"));  // kept from the system's file, relative to it
    EXPECT_EQ(settings.user, "cli");                    // the command line over both
    EXPECT_EQ(settings.passwordFile, home.File("pw"));
    EXPECT_EQ(settings.protocol, cvnclient::mqtt::ProtocolChoice::kV311);
    ASSERT_EQ(warnings.size(), 1u);  // a password others may read
    EXPECT_NE(warnings[0].find("mode 0644"), std::string::npos) << warnings[0];

    // "none" on the command line replaces the home's URL. The settings object still holds the
    // result of the first merge, so the check below also shows that a merge does not leave an
    // earlier broker in place.
    ASSERT_TRUE(cvnclient::ParseBrokerOption("--broker", "none", error)) << error;
    ASSERT_EQ(cvnclient::MergeBrokerSettings(home.path(), system.path(), settings, warnings), "");
    EXPECT_FALSE(settings.Configured());

    // No system directory (a cvnhost run from its build tree), no home file: nothing configured.
    cvnclient::ClearBrokerOptions();
    fakes::TempDir empty;
    ASSERT_EQ(cvnclient::MergeBrokerSettings(empty.path(), "", settings, warnings), "");
    EXPECT_FALSE(settings.Configured());
    // Clears the shared options again, so that a test running later in this process does not
    // inherit them.
    cvnclient::ClearBrokerOptions();
}

TEST(ForwardConfig, CommandLineOptions) {
    cvnclient::ClearBrokerOptions();
    std::string error;
    EXPECT_TRUE(cvnclient::IsBrokerOption("--broker-password-file"));
    // Only the option that names a password file exists; one that takes the password itself is
    // refused as unknown.
    EXPECT_FALSE(cvnclient::IsBrokerOption("--broker-password"));
    EXPECT_FALSE(cvnclient::ParseBrokerOption("--broker-password", "x", error));
    EXPECT_NE(error.find("unknown option"), std::string::npos) << error;
    EXPECT_FALSE(cvnclient::ParseBrokerOption("--broker", "mqtt://alice:pa55@h", error));
    EXPECT_NE(error.find("--broker: broker URL 'mqtt://...@h': user information"), std::string::npos) << error;
    EXPECT_EQ(error.find("pa55"), std::string::npos) << error;  // a password given there is not repeated
    EXPECT_FALSE(cvnclient::ParseBrokerOption("--broker-ca", "", error));
    EXPECT_EQ(error, "--broker-ca: empty value");

    // A relative file is the current directory's: the forwarder reads it later.
    fakes::TempDir home;
    Write(home.File("ca.pem"), "x");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process. The result is held in a variable and the
    // old directory restored before it is asserted, because a failing ASSERT returns at once and
    // would leave later tests in the temp directory.
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    const bool taken = cvnclient::ParseBrokerOption("--broker-ca", "ca.pem", error);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(taken) << error;
    // The URL must be mqtts here, since a CA file together with a plain mqtt URL is refused when
    // the settings are resolved.
    ASSERT_TRUE(cvnclient::ParseBrokerOption("--broker", "mqtts://127.0.0.1", error)) << error;
    BrokerSettings settings;
    std::vector<std::string> warnings;
    ASSERT_EQ(cvnclient::MergeBrokerSettings(home.path(), "", settings, warnings), "");
    // The directory was changed back before the merge, so this path can only match if the option
    // was made absolute when it was parsed.
    EXPECT_EQ(settings.caFile, home.File("ca.pem"));
    EXPECT_EQ(settings.url, "mqtts://127.0.0.1");
    // A home file's error stops the run, naming the file and line.
    Write(home.File("broker.conf"), "url = mqtt://h\nwrong\n");
    // The command line still gives a valid URL at this point, yet the bad second line of the
    // home's file is reported: a higher source does not hide an error in a lower one.
    EXPECT_NE(
        cvnclient::MergeBrokerSettings(home.path(), "", settings, warnings).find(home.File("broker.conf") + ":2:"),
        std::string::npos);
    cvnclient::ClearBrokerOptions();
}

}  // namespace
