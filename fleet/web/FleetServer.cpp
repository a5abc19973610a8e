/*
 * Serves the fleet pages over HTTP or HTTPS. ParseListen and CheckServeOptions decide where and
 * under which conditions to listen; Start then reads the token, builds the plain or TLS server,
 * registers the routes, binds, and leaves the accept loop to a thread. A request first passes the
 * header and token check, then goes to a handler that hands its path and parameters to the pages
 * object or returns a built-in asset. Stop ends the loop and joins the thread.
 */
#include "fleet/web/FleetServer.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace cvnfleet::web {

// The stylesheet, the script and the icon, served by the program itself (FleetAssets.cpp).
extern const char* const kPageCss;
extern const char* const kPageJs;
extern const char* const kIconSvg;

namespace {

constexpr size_t kMaxBody = 4096;  // the page takes no body: GET only

bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    token = text.str();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    // Only line ends and spaces at the end were trimmed: "abc\n" gives "abc", while "abc def", a
    // tab anywhere or an empty file is refused. An empty token must not get through, because an
    // empty token_ turns the check off.
    if (token.empty() || token.size() > 4096 || token.find_first_of(" \t\r\n") != std::string::npos) {
        error = "the token file " + path + " must hold one token of 1 to 4096 characters without spaces";
        return false;
    }
    return true;
}

// Whatever the length, without stopping at the first difference.
bool SameSecret(const std::string& given, const std::string& token) {
    // A difference in length is recorded here, since the loop alone would accept a token repeated
    // twice. The index wraps round so that a longer text stays inside the token, which must not be
    // empty: the modulo would divide by zero.
    unsigned char differs = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) differs |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    return differs == 0;
}

void SecurityHeaders(httplib::Response& res) {
    // Inline scripts and styles are blocked by this policy, so the pages must load theirs from the
    // /static/ routes.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self';"
                   " form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Changes the options only on success; without a port, the port already in them stays.
// "[::1]:9000" has its bracket at 4, so the host is "::1" and the port "9000".
bool ParseListen(const std::string& text, ServeOptions& options) {
    std::string host = text, port;
    if (text.starts_with("[")) {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon) return false;  // IPv6 without brackets
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    // The second condition catches "host:", whose port is empty though a colon announced one.
    if (!port.empty() || text.ends_with(":")) {
        // At most five digits keeps the number within 99999, so stoi cannot overflow or throw.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const int n = std::stoi(port);
        if (n > 65535) return false;  // 0: any free port, as the line on standard error then says
        options.port = n;
    }
    options.host = host;
    return true;
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string CheckServeOptions(const ServeOptions& o) {
    // Once this holds, the certificate's name alone tells whether TLS is on, as tls() and the next
    // check assume.
    if (o.certFile.empty() != o.keyFile.empty()) return "--tls-cert and --tls-key go together";
    if (!IsLoopback(o.host) && (o.certFile.empty() || o.tokenFile.empty()))
        return "serving on " + o.host + " (not the loopback) needs --tls-cert, --tls-key and --token-file";
    return {};
}

FleetServer::FleetServer(FleetStore& store, ServeOptions options)
    : store_(store), options_(std::move(options)), pages_(store) {}

// A std::thread destroyed while joinable ends the program, and the thread uses the server that
// server_ owns.
FleetServer::~FleetServer() { Stop(); }

bool FleetServer::Start(std::string& error) {
    error = CheckServeOptions(options_);
    if (!error.empty()) return false;
    if (!options_.tokenFile.empty() && !ReadToken(options_.tokenFile, token_, error)) return false;
    if (tls()) {
        auto tlsServer = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
        // The constructor reports an unusable certificate or key only through this flag.
        if (!tlsServer->is_valid()) {
            error = "cannot use the certificate " + options_.certFile + " with the key " + options_.keyFile;
            return false;
        }
        server_ = std::move(tlsServer);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *server_;
    s.set_payload_max_length(kMaxBody);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_max_count(100);
    // Runs before a route is chosen, so static files and unknown paths need the token too.
    // Unhandled lets routing go on; Handled ends the request here.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        SecurityHeaders(res);
        if (token_.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string given = req.get_header_value("Authorization");
        if (given.starts_with("Bearer ") && SameSecret(given.substr(7), token_))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"cvnhost fleet\"");
        res.set_content("a bearer token is needed\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto page = [this](const httplib::Request& req, httplib::Response& res) {
        Parameters parameters(req.params.begin(), req.params.end());
        const Answer answer = pages_.Get(req.path, parameters);
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType.c_str());
    };
    // One handler takes all these paths; the pages object tells them apart by the path it is
    // given.
    for (const char* path : {"/machines", "/machine", "/software", "/changes", "/api/machines", "/api/machine",
                             "/api/history", "/api/software", "/api/changes"})
        s.Get(path, page);
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/machines"); });
    const auto asset = [&s](const char* path, const char* content, const char* type) {
        s.Get(path,
              [content, type](const httplib::Request&, httplib::Response& res) { res.set_content(content, type); });
    };
    asset("/static/page.css", kPageCss, "text/css; charset=utf-8");
    asset("/static/page.js", kPageJs, "text/javascript; charset=utf-8");
    asset("/static/icon.svg", kIconSvg, "image/svg+xml");
    asset("/favicon.ico", kIconSvg, "image/svg+xml");
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Keeps a text that is already there, such as that of the 401 above.
        if (!res.body.empty()) return;
        const char* why = res.status == 404   ? "no such page"
                          : res.status == 414 ? "the request's address is too long"
                          : res.status == 413 ? "the request is too large"
                          : res.status == 405 ? "only GET is served"
                                              : "the request was refused";
        res.set_content(std::to_string(res.status) + " " + why + "\n", "text/plain; charset=utf-8");
    });
    // Done before binding, so no client can connect while the history is still being read.
    pages_.Warm();
    if (options_.port == 0) {
        // The system picks the port here, and port() then returns the real one instead of 0.
        port_ = s.bind_to_any_port(options_.host);
        if (port_ <= 0) {
            error = "cannot listen on " + options_.host;
            return false;
        }
    } else if (!s.bind_to_port(options_.host, options_.port)) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        return false;
    } else {
        port_ = options_.port;
    }
    // The loop blocks until stop(), hence the thread. Binding came earlier so that a port in use
    // is reported by Start.
    thread_ = std::thread([&s] { s.listen_after_bind(); });
    // stop() only ends a server that is already listening.
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FleetServer::Wait() {
    // Not joinable before a successful Start or after an earlier join: the call then returns at
    // once.
    if (thread_.joinable()) thread_.join();
}

void FleetServer::Stop() {
    // There is no server if Start failed on the options, the token or the certificate.
    if (server_) server_->stop();
    Wait();
}

}  // namespace cvnfleet::web
