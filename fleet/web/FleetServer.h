// `cvnhost-fleet serve`: the fleet page over HTTP on cpp-httplib. On the loopback
// by default; on any other address only with TLS and a bearer token, as the
// broker connection requires credentials from files, never from the command line.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "fleet/FleetStore.h"
#include "fleet/web/FleetPages.h"

namespace httplib {
class Server;
}

namespace cvnfleet::web {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port (tests)
    std::string certFile, keyFile, tokenFile;
};

// ADDRESS:PORT, [IPv6]:PORT or ADDRESS alone; false for anything else.
bool ParseListen(const std::string& text, ServeOptions& options);
bool IsLoopback(const std::string& host);
// "" when the options may be used; else why not.
std::string CheckServeOptions(const ServeOptions& options);

class FleetServer {
public:
    FleetServer(FleetStore& store, ServeOptions options);
    ~FleetServer();

    // Reads the token and the certificate, binds and serves on a thread of its own.
    bool Start(std::string& error);
    int port() const { return port_; }
    bool tls() const { return !options_.certFile.empty(); }
    // Until Stop, from another thread.
    void Wait();
    void Stop();

private:
    FleetStore& store_;
    ServeOptions options_;
    FleetPages pages_;
    std::string token_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace cvnfleet::web
