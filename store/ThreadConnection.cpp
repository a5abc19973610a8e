/*
 * Hands each thread its own open connection per path, kept in a thread-local list that needs no
 * lock. A lookup compares the device and inode recorded at opening with those now at the path, and
 * a mismatch drops the connection and opens another. The settings and the replacement count are
 * atomics shared by all threads.
 */
#include "store/ThreadConnection.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <vector>

namespace hostres {
namespace {

std::atomic<bool (*)()> g_stopCheck{nullptr};
std::atomic<int> g_busyTimeoutMs{60000};
std::atomic<uint64_t> g_replacements{0};

// Connections get this one function, which reads g_stopCheck on each call, so a check set later
// also reaches connections already open.
bool StopCheck() { return StopRequested(); }

struct Kept {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::unique_ptr<HostResDB> db;
};

thread_local std::vector<Kept> t_connections;

bool SameFile(const Kept& kept) {
    struct stat st;
    return stat(kept.path.c_str(), &st) == 0 && st.st_dev == kept.device && st.st_ino == kept.inode;
}

}  // namespace

HostResDB& ThreadConnection(const std::string& path) {
    for (auto it = t_connections.begin(); it != t_connections.end(); ++it) {
        if (it->path != path) continue;
        // Within a transaction the file cannot be swapped under it unnoticed
        // (the commit would fail), so only a connection between transactions
        // looks at the path again.
        if (it->db->inTransaction() || SameFile(*it)) return *it->db;
        // References handed out earlier for this path die here, and so does the iterator, hence
        // the break.
        t_connections.erase(it);
        g_replacements.fetch_add(1);
        break;
    }
    auto db = std::make_unique<HostResDB>();
    db->setStopCheck(&StopCheck);
    db->setBusyTimeout(g_busyTimeoutMs.load());
    db->open(path.c_str());
    HostResQuery mode = db->execQuery("PRAGMA journal_mode=WAL;");
    mode.finalize();
    db->execDML("PRAGMA synchronous=NORMAL;");
    Kept kept;
    kept.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        kept.device = st.st_dev;
        kept.inode = st.st_ino;
    }
    kept.db = std::move(db);
    // Growing the list moves the entries but not the HostResDB behind each unique_ptr, so returned
    // references stay valid.
    t_connections.push_back(std::move(kept));
    return *t_connections.back().db;
}

void CloseThreadConnections() noexcept { t_connections.clear(); }

uint64_t DatabaseReplacements() noexcept { return g_replacements.load(); }

bool StopRequested() noexcept {
    bool (*check)() = g_stopCheck.load(std::memory_order_acquire);
    return check != nullptr && check();
}

void SetConnectionBusyTimeout(int milliseconds) noexcept { g_busyTimeoutMs.store(milliseconds); }

void SetConnectionStopCheck(bool (*stopRequested)()) noexcept {
    g_stopCheck.store(stopRequested, std::memory_order_release);
}

}  // namespace hostres
