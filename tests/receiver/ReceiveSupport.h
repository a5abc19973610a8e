// Helpers of the receiver's tests: cvnhost-receive as a child process, reads of
// its database file, and the plain publisher of TestPublisher.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef CLIENT_LIB_DIR
#define CLIENT_LIB_DIR ""
#endif
#include "tests/fakes/ProcessSupport.h"
#include "tests/fakes/SqliteRows.h"
#include "tests/fakes/TestPublisher.h"

namespace mqtttest {

inline std::string ReceiverPath() { return CVNHOST_RECEIVE_PATH; }

// cvnhost-receive on `url` storing into `db`, with more arguments after.
inline std::vector<std::string> ReceiverArgs(const std::string& url, const std::string& db,
                                             std::vector<std::string> more = {}) {
    std::vector<std::string> args = {ReceiverPath(), "--broker", url, "--db", db};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Waits until the receiver says it takes messages (its subscription stands).
inline bool WaitReceiving(clienttest::Process& receiver, double seconds = 20) {
    return receiver.PollUntil([&] { return receiver.Err().find("receiving cvn/#") != std::string::npos; }, seconds);
}

// Runs SQL on the receiver's file, waiting for its write lock (the receiver
// takes it at each read from the broker).
inline void ExecWaiting(const std::string& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    sqlite3_busy_timeout(handle, 20000);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The peak resident memory (VmHWM, kB) of the running cvnhost-receive whose
// command line names `db`; -1 when there is none.
inline long PeakRssKb(const std::string& db) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(ReceiverPath()) != 0 || args.find(std::string(1, '\0') + db + '\0') == std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

inline long long CountRows(const std::string& db, const std::string& sql) {
    const std::vector<std::string> rows = fakes::Rows(db, sql);
    return rows.empty() ? -1 : std::stoll(rows[0]);
}

}  // namespace mqtttest
